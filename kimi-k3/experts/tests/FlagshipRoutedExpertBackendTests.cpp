/*
 * Tests the flagship routed-expert backend and its tile locator on a generated artifact with one
 * dense layer and two expert layers. Tests that just read share one artifact, while the failure
 * tests take their own copy of the file they damage. Most tests pair a backend with its own read
 * pipeline, run gathers through a projection helper, and then compare the backend's counters with
 * the pipeline's. Together they cover the computed values, read and byte counts, refusals at
 * creation and at a gather, failures during a gather, reads submitted ahead, and where the tiles
 * are located.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/TileProjection.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/experts/testing/ExpertPhaseMetricsChecks.hpp"
#include "kimi-k3/experts/testing/FlagshipTestArtifact.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using Backend = FlagshipRoutedExpertBackend;
using Configuration = FlagshipRoutedExpertBackend::Configuration;

// Start of the refusal sentences of both the backend and the tile locator; the tests compare most
// of them as whole strings, so a change of wording has to be made here too.
const std::string flagshipBackendPrefix = "config.json cannot be used as a tiny-K3 configuration: ";

// Layer 0 dense, layers 1 and 2 with `experts` experts; with 12, slot 2 holds expert 10. The artifact
// is generated once per build tree; `damageable` names files the test changes, which it then gets as
// copies of its own in a folder linking the others.
struct FlagshipBackendArtifact {
    // Stays unused unless files are to be damaged; then it holds the links and the private copies.
    TemporaryFolder folder{"corvane-flagship-"};
    testing::FlagshipTestArtifact artifact;
    std::vector<FlagshipLayerStreams> layers;
    // Takes the artifact from the cache and, if files are to be damaged, moves over to a private
    // folder before loading the layers.
    explicit FlagshipBackendArtifact(std::int64_t experts = 12, const std::vector<std::string>& damageable = {}) {
        testing::FlagshipTestArtifactOptions options;
        options.layers = 3;
        options.denseLayers = {0};
        options.experts = experts;
        artifact = testing::FlagshipTestArtifact::cached(options);
        if (!damageable.empty()) {
            testing_support::linkTestArtifact(artifact.folder, folder.path(), damageable);
            // Must happen before the load: the streams carry container paths, and with paths into
            // the cache a damaging test would cut or delete the file that other tests share.
            artifact.folder = folder.path();
        }
        layers = artifact.load();
    }
};

// One artifact for every test that only reads.
const FlagshipBackendArtifact& flagshipBackendShared() {
    static const FlagshipBackendArtifact artifact;
    return artifact;
}

// Common settings of these tests; a test that needs another value changes the returned copy.
Configuration flagshipBackendConfiguration(ExpertFetchGranularity granularity) {
    Configuration c;
    c.granularity = granularity;
    c.readAhead = 2;
    c.expertsPerDispatch = 4;
    return c;
}

// A backend over a pipeline of its own.
struct PipelinedBackend {
    // Builds the pipeline for the same granularity as the backend, so that the two agree on the
    // reads. The last argument asks the pipeline for uncached reads.
    PipelinedBackend(const std::vector<FlagshipLayerStreams>& layers, Configuration c,
                     Backend::SuccessfulReadObserver observer = {}, bool noCache = false)
        : pipeline(testing::expertReadPipeline(layers, c.granularity, noCache)),
          backend(layers, c, pipeline, nullptr, std::move(observer)) {}
    // Declared before the backend because the backend's constructor receives it. Tests also read
    // its counters, to check the backend's own figures against those of the pipeline.
    std::shared_ptr<ReadPipeline> pipeline;
    Backend backend;
};

// The same seed and sizes give the same values, which lets separate backends be compared on equal
// input.
std::vector<float> randomInput(std::int64_t tokens, std::int64_t width, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> values(static_cast<std::size_t>(tokens * width));
    for (float& v : values) v = value(random);
    return values;
}

// The values must hold at least tokens * width floats, as the shape alone says how many are read
// from the pointer.
tensor::array inputArray(const std::vector<float>& values, std::int64_t tokens, std::int64_t width) {
    return tensor::array(values.data(), {static_cast<int>(tokens), static_cast<int>(width)}, tensor::float32);
}

// Returns a fixed text when nothing was thrown, so a missing refusal shows up as a wrong message.
// Exceptions not derived from std::exception pass through.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// The artifact has twelve experts, and in text order their numbers begin "0", "1", "10". The tests
// below rely on expert 10 to tell slot and expert number apart.
TEST(FlagshipRoutedExpertBackend, SlotTwoHoldsExpertTen) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    EXPECT_EQ(a.layers[1].slot(10), 2);
}

// Compares the two granularities exactly, then checks one of them against the float64 product;
// equality carries that check over to the other.
TEST(FlagshipRoutedExpertBackend, ProjectionsEqualTheFloat64ProductAndBothGranularitiesGiveTheSameBits) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    // Each backend has its own pipeline, so the held bytes of one cannot hide behind the other at
    // the end.
    PipelinedBackend expertReads(a.layers, flagshipBackendConfiguration(ExpertFetchGranularity::perExpert));
    PipelinedBackend tileReads(a.layers, flagshipBackendConfiguration(ExpertFetchGranularity::perTile));
    Backend& perExpert = expertReads.backend;
    Backend& perTile = tileReads.backend;
    // Repeated experts within a token and across tokens, expert 10 (slot 2) among them.
    const ExpertSelection selection{{10, 3, 10}, {0, 11, 5}, {3, 3, 7}, {10, 1, 2}};
    const std::int64_t tokens = 4;
    for (const ExpertProjection projection : {ExpertProjection::w1, ExpertProjection::w2, ExpertProjection::w3}) {
        const auto& container = a.layers[2].container(projection);
        const std::vector<float> input = randomInput(tokens, container.inFeatures, 11);
        const tensor::array x = inputArray(input, tokens, container.inFeatures);
        const tensor::array fromExperts = testing::projectionFromTiles(perExpert, x, 2, projection, selection);
        const tensor::array fromTiles = testing::projectionFromTiles(perTile, x, 2, projection, selection);
        const int out = static_cast<int>(container.outFeaturesPerExpert);
        // Four tokens, three choices each, a single row, and the outputs of one expert.
        EXPECT_EQ(fromExperts.shape(), (tensor::Shape{4, 3, 1, out}));
        const std::vector<float> expertValues = testing::floatValues(fromExperts);
        // Exact comparison, so the read granularity must not influence even the last bit.
        EXPECT_EQ(expertValues, testing::floatValues(fromTiles)) << text(projection);

        for (std::int64_t t = 0; t < tokens; ++t) {
            const std::vector<double> row(input.begin() + t * container.inFeatures,
                                          input.begin() + (t + 1) * container.inFeatures);
            for (std::size_t j = 0; j < 3; ++j) {
                const std::int64_t expert = selection[static_cast<std::size_t>(t)][j];
                // The reference reads by slot and not by expert number: for expert 10 it takes
                // slot 2 of the container.
                const testing::ReferenceRow reference =
                    testing::referenceExpertRow(container, a.layers[2].slot(expert), row);
                for (int o = 0; o < out; ++o) {
                    // Flat position of one output: token 2, choice 1 starts at (2 * 3 + 1) * out,
                    // which is 7 * out.
                    const double got = expertValues[static_cast<std::size_t>((t * 3 + j) * out + o)];
                    // The rounding allowance grows with the summed magnitudes and the input width;
                    // the tiny constant keeps it above zero where the magnitude is zero.
                    const double bound =
                        reference.magnitudes[o] * container.inFeatures * std::numeric_limits<float>::epsilon() + 1e-30;
                    EXPECT_NEAR(got, reference.values[o], bound) << "token " << t << " slot " << j << " row " << o;
                }
            }
        }
    }
    EXPECT_EQ(expertReads.pipeline->counters().heldBytes, 0);
    EXPECT_EQ(tileReads.pipeline->counters().heldBytes, 0);
}

// One gather's reads, dispatches and bytes at each granularity (4 tiles per expert). A dispatch is
// one group of reads that had landed when the products were computed: how many groups there are
// depends on how the reads land.
struct CountCase {
    // One granularity with the number of reads that two experts need there.
    std::string name;
    ExpertFetchGranularity granularity;
    std::int64_t reads;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the case; the other case types below have one for the same reason.
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class GatherCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(GatherCounts, OneTokenWithTwoExperts) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    PipelinedBackend pipelined(a.layers, flagshipBackendConfiguration(GetParam().granularity));
    Backend& backend = pipelined.backend;
    const auto& container = a.layers[1].container(ExpertProjection::w1);
    // The expected read counts are written for four tiles per expert, so another tile size has to
    // stop the test here.
    ASSERT_EQ(container.tilesPerExpert, 4);
    const std::vector<float> input = randomInput(1, container.inFeatures, 3);
    (void)testing::projectionFromTiles(backend, inputArray(input, 1, container.inFeatures), 1, ExpertProjection::w1,
                                       {{4, 9}});
    // Two distinct experts take 2 * 4 = 8 reads per tile, or 2 reads per expert.
    EXPECT_EQ(backend.expertReadCount(), GetParam().reads);
    EXPECT_GE(backend.dispatchCount(), 1);
    EXPECT_LE(backend.dispatchCount(), GetParam().reads);
    // Two experts of four tiles are 8 tile strides at either granularity: per-expert reads are
    // fewer but longer, so the bytes do not change.
    EXPECT_EQ(backend.expertBytesRequested(), 8 * static_cast<std::uint64_t>(container.layout.tileStride));
    EXPECT_EQ(backend.gatherCount(), 1);
    // One request per read, each landed in the pipeline's arena.
    EXPECT_EQ(pipelined.pipeline->counters().kind(ReadKind::expert).landed,
              static_cast<std::uint64_t>(GetParam().reads));
}

INSTANTIATE_TEST_SUITE_P(FlagshipRoutedExpertBackend, GatherCounts,
                         ::testing::Values(CountCase{"PerTile", ExpertFetchGranularity::perTile, 8},
                                           CountCase{"PerExpert", ExpertFetchGranularity::perExpert, 2}),
                         [](const auto& info) { return info.param.name; });

// Runs nine gathers over two layers and checks that totals, per-layer figures, times, the observer
// and the pipeline tell the same story.
TEST(FlagshipRoutedExpertBackend, TheAccountsBalanceAndEveryBufferGoesBack) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    // The observer below keeps a reference to this counter, so it is declared before the backend
    // and outlives it.
    std::atomic<std::uint64_t> observed{0};
    PipelinedBackend pipelined(a.layers, flagshipBackendConfiguration(ExpertFetchGranularity::perExpert),
                               [&](std::uint64_t bytes) { observed += bytes; });
    Backend& backend = pipelined.backend;
    // Layer 1 comes up twice, so its second visit must be added to its existing entry and not open
    // a third one.
    for (const std::int64_t layer : {1, 2, 1}) {
        for (const ExpertProjection projection : {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}) {
            const auto& container = a.layers[static_cast<std::size_t>(layer)].container(projection);
            const std::vector<float> input = randomInput(2, container.inFeatures, 5);
            (void)testing::projectionFromTiles(backend, inputArray(input, 2, container.inFeatures), layer, projection,
                                               {{1, 2, 3}, {3, 4, 4}});
        }
    }
    const ExpertPhaseMetrics m = backend.phaseMetrics();
    // Three layer visits times three projections.
    EXPECT_EQ(m.gatherCallCount, 9);
    // Each gather reads each distinct expert of the selection once: 1, 2, 3 and 4.
    EXPECT_EQ(m.expertReadCount, 36);
    EXPECT_TRUE(byteAccountingBalances(m));
    EXPECT_TRUE(perLayerMatchesTotals(m));
    EXPECT_TRUE(timingIsConsistent(m));
    // The times a layer's telemetry reads without the whole account are the account's.
    const Backend::PhaseTimes times = backend.phaseTimes();
    // Keeps the equalities below from passing on two untouched zeros.
    EXPECT_GT(times.phaseSeconds, 0);
    EXPECT_EQ(times.phaseSeconds, m.phaseSeconds);
    EXPECT_EQ(times.ioWaitSeconds, m.ioWaitSeconds);
    EXPECT_EQ(times.gatherComputeSeconds, m.gatherComputeSeconds);
    EXPECT_EQ(times.overflowed, m.timingAccountingOverflowed);
    // The observer's sum is built outside the backend's account, so a read reported twice or left
    // out would show here.
    EXPECT_EQ(m.expertBytesRead, observed.load());
    // Two entries for three visits, listed by layer number.
    ASSERT_EQ(m.perLayer.size(), 2u);
    EXPECT_EQ(m.perLayer[0].layer, 1);
    EXPECT_EQ(m.perLayer[1].layer, 2);
    EXPECT_EQ(m.granularity, "per-expert-contiguous");
    // The pool's budget is the whole arena of the pipeline, and its slot size is the length the
    // backend reports for a read.
    EXPECT_EQ(m.poolBudgetBytes, pipelined.pipeline->counters().arenaBytes);
    EXPECT_EQ(m.poolSlotBytes, backend.readBytes());
    EXPECT_EQ(m.prefetchExpertsAhead, 2);
    EXPECT_GT(m.fetchBusySeconds, 0);
    // This pipeline was opened without the uncached option, so the account must leave the field
    // absent and not report zeros.
    EXPECT_FALSE(m.uncachedReads.has_value());
    EXPECT_EQ(pipelined.pipeline->counters().kind(ReadKind::expert).landed, 36u);
    EXPECT_EQ(pipelined.pipeline->counters().heldBytes, 0);
}

// Opens the pipeline for uncached reads and checks that the metrics say how the reads were done.
TEST(FlagshipRoutedExpertBackend, UncachedReadsStateTheRouteTheyTook) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    PipelinedBackend pipelined(a.layers, flagshipBackendConfiguration(ExpertFetchGranularity::perTile), {}, true);
    Backend& backend = pipelined.backend;
    const auto& container = a.layers[1].container(ExpertProjection::w2);
    const std::vector<float> input = randomInput(1, container.inFeatures, 5);
    (void)testing::projectionFromTiles(backend, inputArray(input, 1, container.inFeatures), 1, ExpertProjection::w2,
                                       {{0, 1}});
    const ExpertPhaseMetrics metrics = backend.phaseMetrics();
    ASSERT_TRUE(metrics.uncachedReads.has_value());
    // Two experts of four tiles make 8 reads. The split between the two routes is left open; the
    // test asks that each read is counted under one of them.
    EXPECT_EQ(metrics.uncachedReads->directReadCount + metrics.uncachedReads->cacheDroppedReadCount, 8);
    EXPECT_EQ(metrics.uncachedReads->directBytes + metrics.uncachedReads->cacheDroppedBytes, metrics.expertBytesRead);
    // The JSON key differs from the name of the field, so a consumer of the metrics has to look
    // for this one.
    EXPECT_TRUE(nlohmann::json(metrics).contains("uncachedReadPath"));
}

// A creation that must be refused, with the sentence it must give.
struct InitRefusal {
    // Each flag spoils one argument of an otherwise valid creation; with the flags left at false
    // nothing is altered.
    std::string name;
    std::string message;
    bool denseOnly = false;
    bool misordered = false;
    bool withoutPipeline = false;
};
void PrintTo(const InitRefusal& r, std::ostream* out) { *out << r.name; }

class InitRefusals : public ::testing::TestWithParam<InitRefusal> {};

TEST_P(InitRefusals, RefuseWithTheirSentence) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    // A copy, since the next lines may shorten or reorder it while other tests use the shared one.
    std::vector<FlagshipLayerStreams> layers = a.layers;
    // Layer 0 stays at position 0, so the list is in order and the refusal can come from the
    // missing containers alone.
    if (GetParam().denseOnly) layers = {a.layers[0]};
    // Position 1 now holds layer 2, the first mismatch and the one the expected sentence names.
    if (GetParam().misordered) std::swap(layers[1], layers[2]);
    const Configuration c = flagshipBackendConfiguration(ExpertFetchGranularity::perExpert);
    // Built from the unaltered layers, so an error can come from the backend's constructor and not
    // from setting up the pipeline.
    const std::shared_ptr<ReadPipeline> pipeline =
        GetParam().withoutPipeline ? nullptr : testing::expertReadPipeline(a.layers, c.granularity);
    EXPECT_EQ(messageOf([&] { Backend backend(layers, c, pipeline); }), GetParam().message);
}

// The trailing booleans are positional: dense only, out of order, without pipeline.
INSTANTIATE_TEST_SUITE_P(
    FlagshipRoutedExpertBackend, InitRefusals,
    ::testing::Values(
        InitRefusal{"B1AllLayersDense", flagshipBackendPrefix + "no layer in this artifact has expert containers",
                    true},
        InitRefusal{"LayersOutOfOrder",
                    flagshipBackendPrefix +
                        "the layers must be listed by layer number, 0 to 2 each once; position 1 holds layer 2",
                    false, true},
        InitRefusal{"NoReadPipeline", flagshipBackendPrefix + "the routed-expert backend needs the run's read pipeline",
                    false, false, true}),
    [](const auto& info) { return info.param.name; });

// A setting of zero is raised to one when the backend is created, and the backend reports the
// raised value.
TEST(FlagshipRoutedExpertBackend, ADispatchOfNoExpertsCountsAsOne) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    Configuration c = flagshipBackendConfiguration(ExpertFetchGranularity::perExpert);
    c.expertsPerDispatch = 0;
    const Backend backend(a.layers, c, testing::expertReadPipeline(a.layers, c.granularity));
    EXPECT_EQ(backend.configuration().expertsPerDispatch, 1);
    // The read size equals the longest per-expert read of layer 1.
    EXPECT_EQ(backend.readBytes(),
              static_cast<std::int64_t>(a.layers[1].maximumReadBytes(ExpertFetchGranularity::perExpert)));
}

// A gather refused before anything is counted.
struct GatherRefusal {
    // The message is stored without the common start, which the test puts in front.
    std::string name;
    std::int64_t layer;
    std::string message;
};
void PrintTo(const GatherRefusal& r, std::ostream* out) { *out << r.name; }

class GatherRefusals : public ::testing::TestWithParam<GatherRefusal> {};

// A layer that cannot serve the gather must be refused before the counters or the pipeline are
// touched.
TEST_P(GatherRefusals, CountNothing) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    PipelinedBackend pipelined(a.layers, flagshipBackendConfiguration(ExpertFetchGranularity::perExpert));
    Backend& backend = pipelined.backend;
    // The width of 64 need not fit a container, as the expected refusals are about the layer.
    const std::vector<float> input = randomInput(1, 64, 1);
    EXPECT_EQ(messageOf([&] {
                  (void)testing::projectionFromTiles(backend, inputArray(input, 1, 64), GetParam().layer,
                                                     ExpertProjection::w1, {{1}});
              }),
              flagshipBackendPrefix + GetParam().message);
    // Unlike the failures further below, which leave a gather count of 1, a refused call leaves no
    // trace in the account.
    EXPECT_EQ(backend.gatherCount(), 0);
    EXPECT_EQ(backend.expertReadCount(), 0);
    EXPECT_EQ(backend.expertBytesRequested(), 0u);
    EXPECT_TRUE(backend.phaseMetrics().perLayer.empty());
    EXPECT_EQ(pipelined.pipeline->counters().requests(), 0u);
}

// The artifact has layers 0 to 2, so -1 and 3 lie just outside on either side, while layer 0
// exists but is dense.
INSTANTIATE_TEST_SUITE_P(FlagshipRoutedExpertBackend, GatherRefusals,
                         ::testing::Values(GatherRefusal{"BelowZero", -1, "layer -1 is outside this artifact"},
                                           GatherRefusal{"TheLayerCount", 3, "layer 3 is outside this artifact"},
                                           GatherRefusal{"DenseLayer", 0, "layer 0 has no w1 container"}),
                         [](const auto& info) { return info.param.name; });

// A gather that fails after it was counted; no read may stay at the device and every buffer must be back.
struct GatherFailure {
    // The damage is applied to the test's own artifact, and the message is a part to be found in
    // the error; an empty one accepts whatever error text comes.
    std::string name;
    ExpertFetchGranularity granularity;
    bool prefetch;
    ExpertSelection selection;
    std::function<void(const FlagshipBackendArtifact&)> damage;
    std::string message;
};
void PrintTo(const GatherFailure& f, std::ostream* out) { *out << f.name; }

class GatherFailures : public ::testing::TestWithParam<GatherFailure> {};

// Provokes an error inside a counted gather, then checks that the call is in the account of layer
// 1 and that the pipeline has settled its requests.
TEST_P(GatherFailures, AccountTheCallAndReturnEveryBuffer) {
    // Only layer 1's w2 container is cut short or removed.
    const FlagshipBackendArtifact a(4, {"layer01-w2.tile"});
    Configuration c = flagshipBackendConfiguration(GetParam().granularity);
    c.prefetchExpertReads = GetParam().prefetch;
    PipelinedBackend pipelined(a.layers, c);
    Backend& backend = pipelined.backend;
    // Comes after the backend was created, so the error arises in the gather and not in the
    // constructor or the load.
    GetParam().damage(a);
    const auto& container = a.layers[1].container(ExpertProjection::w2);
    const auto tokens = static_cast<int>(GetParam().selection.size());
    const std::vector<float> input = randomInput(tokens, container.inFeatures, 1);
    const std::string message = messageOf([&] {
        (void)testing::projectionFromTiles(backend, inputArray(input, tokens, container.inFeatures), 1,
                                           ExpertProjection::w2, GetParam().selection);
    });
    // Needed beside the next check: an empty expected part is found in any text, even in the one
    // that reports no error.
    EXPECT_NE(message, "(no error)");
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    // The failed call still counts as a gather, and the per-layer entry below must agree with the
    // totals.
    EXPECT_EQ(backend.gatherCount(), 1);
    const ExpertPhaseMetrics metrics = backend.phaseMetrics();
    ASSERT_EQ(metrics.perLayer.size(), 1u);
    EXPECT_EQ(metrics.perLayer[0].layer, 1);
    EXPECT_TRUE(perLayerMatchesTotals(metrics));
    const ReadPipelineCounters reads = pipelined.pipeline->counters();
    // A request ends as landed, failed or cancelled; a smaller sum would mean a read that is still
    // under way when the error reaches the caller.
    EXPECT_EQ(reads.kind(ReadKind::expert).landed + reads.failed + reads.cancelled, reads.requests());
    EXPECT_EQ(reads.heldBytes, 0);
}

// Cuts the file where tile 2 begins, so tiles 0 and 1 remain and reads beyond them come up short.
// It changes the file itself, so a descriptor opened earlier sees the new end as well.
void truncateW2(const FlagshipBackendArtifact& a) {
    const auto& container = a.layers[1].container(ExpertProjection::w2);
    ASSERT_EQ(::truncate(container.path.c_str(), static_cast<off_t>(container.layout.tileOffset(2))), 0);
}

// The unknown expert is in the second token, behind valid choices. The cut container gives no
// message, as the wording of a short read is left open. The removed container must fail with
// "open" in its text; a file already held open would stay readable after the unlink, so this case
// also relies on the container being opened at the gather.
INSTANTIATE_TEST_SUITE_P(
    FlagshipRoutedExpertBackend, GatherFailures,
    ::testing::Values(
        GatherFailure{"UnknownExpertWithPrefetch",
                      ExpertFetchGranularity::perExpert,
                      true,
                      {{1, 2}, {4, 0}},
                      [](const FlagshipBackendArtifact&) {},
                      flagshipBackendPrefix + "layer 1 has no expert 4"},
        GatherFailure{"UnknownExpertAfterReads",
                      ExpertFetchGranularity::perTile,
                      false,
                      {{1, 2}, {0, 4}},
                      [](const FlagshipBackendArtifact&) {},
                      flagshipBackendPrefix + "layer 1 has no expert 4"},
        GatherFailure{
            "ContainerCutShortPerExpert", ExpertFetchGranularity::perExpert, true, {{0, 1}, {2, 3}}, truncateW2, ""},
        GatherFailure{
            "ContainerCutShortPerTile", ExpertFetchGranularity::perTile, false, {{0, 1}, {2, 3}}, truncateW2, ""},
        GatherFailure{"ContainerRemoved",
                      ExpertFetchGranularity::perTile,
                      true,
                      {{1}},
                      [](const FlagshipBackendArtifact& a) {
                          ::unlink(a.layers[1].container(ExpertProjection::w2).path.c_str());
                      },
                      "open"}),
    [](const auto& info) { return info.param.name; });

// Runs the same three gathers with and without reading ahead, and expects equal outputs and equal
// counts.
TEST(FlagshipRoutedExpertBackend, PrefetchChangesNoResultAndReadsEachExpertOnce) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    const ExpertSelection selection{{1, 2}, {2, 5}};
    const std::vector<ExpertProjection> projections{ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2};
    // Each call makes a new backend and pipeline, so the counters start from zero and the two runs
    // do not share reads.
    const auto runAll = [&](bool prefetch) {
        std::atomic<std::uint64_t> observed{0};
        PipelinedBackend pipelined(a.layers, flagshipBackendConfiguration(ExpertFetchGranularity::perExpert),
                                   [&](std::uint64_t bytes) { observed += bytes; });
        Backend& backend = pipelined.backend;
        // Submits all three projections in one call; the gathers below then take the reads over
        // one projection at a time.
        if (prefetch) backend.prefetch(1, projections, selection);
        std::vector<std::vector<float>> outputs;
        for (const ExpertProjection projection : projections) {
            const auto& container = a.layers[1].container(projection);
            const std::vector<float> input = randomInput(2, container.inFeatures, 3);
            tensor::array out = testing::projectionFromTiles(backend, inputArray(input, 2, container.inFeatures), 1,
                                                             projection, selection);
            // The values must be computed before the raw pointer is read in the next line.
            out.eval();
            outputs.emplace_back(out.data<float>(), out.data<float>() + out.size());
        }
        // Experts 1, 2 and 5 are distinct, and three projections make 9 reads. Expert 2 is used by
        // both tokens and counted once, and a read made ahead is not counted a second time by the
        // gather.
        EXPECT_EQ(backend.expertReadCount(), 9);
        EXPECT_EQ(backend.gatherCount(), 3);
        EXPECT_EQ(pipelined.pipeline->counters().heldBytes, 0);
        // Bytes read equal the bytes of the distinct experts, so none was fetched twice.
        EXPECT_EQ(backend.phaseMetrics().expertBytesRead, backend.distinctExpertBytes());
        EXPECT_EQ(observed.load(), backend.distinctExpertBytes());
        return outputs;
    };
    EXPECT_EQ(runAll(true), runAll(false));
}

// A gather over more experts than were prefetched: the prefetched reads serve it and only the
// other experts' reads are submitted; a prefetched expert the gather does not use is not read
// again, and its read goes back when the prefetched reads are dropped.
class PrefetchedSubsets : public ::testing::TestWithParam<ExpertFetchGranularity> {};

// Prefetches experts 2, 7 and 1, gathers 1, 2 and 5, and follows the requests and held bytes
// through each stage.
TEST_P(PrefetchedSubsets, ServeTheGatherAndTheRestIsReadOnce) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    const ExpertFetchGranularity granularity = GetParam();
    const auto& container = a.layers[1].container(ExpertProjection::w1);
    // Turns counts of experts into counts of reads: the tiles of an expert for per-tile reads, one
    // for per-expert reads.
    const std::uint64_t readsPerExpert =
        granularity == ExpertFetchGranularity::perTile ? static_cast<std::uint64_t>(container.tilesPerExpert) : 1;
    const std::vector<float> input = randomInput(1, container.inFeatures, 9);
    const tensor::array x = inputArray(input, 1, container.inFeatures);
    const ExpertSelection gathered{{1, 2, 5}};

    // A separate backend that reads nothing ahead supplies the expected values, so its requests do
    // not enter the counts below.
    PipelinedBackend plain(a.layers, flagshipBackendConfiguration(granularity));
    const std::vector<float> expected =
        testing::floatValues(testing::projectionFromTiles(plain.backend, x, 1, ExpertProjection::w1, gathered));

    PipelinedBackend pipelined(a.layers, flagshipBackendConfiguration(granularity));
    Backend& backend = pipelined.backend;
    // Expert 7 is chosen by both tokens but is requested once, which leaves three distinct
    // experts.
    backend.prefetch(1, {ExpertProjection::w1}, {{2, 7}, {1, 7}});
    // With four tiles per expert that is 12 requests per tile, or 3 per expert.
    EXPECT_EQ(pipelined.pipeline->counters().requests(), 3 * readsPerExpert);
    EXPECT_EQ(testing::floatValues(testing::projectionFromTiles(backend, x, 1, ExpertProjection::w1, gathered)),
              expected);
    // Experts 1 and 2 were read ahead, 5 by the gather, 7 by nobody since.
    EXPECT_EQ(pipelined.pipeline->counters().requests(), 4 * readsPerExpert);
    // The backend counts what its gather used, experts 1, 2 and 5. Expert 7 shows in the
    // pipeline's requests but not here.
    EXPECT_EQ(backend.expertReadCount(), static_cast<std::int64_t>(3 * readsPerExpert));
    EXPECT_EQ(backend.expertBytesRequested(), 3 * container.bytesPerExpert());
    EXPECT_EQ(backend.expertBytesRead(), 3 * container.bytesPerExpert());
    // What is still held is expert 7, which was read ahead and which no gather has taken.
    EXPECT_EQ(pipelined.pipeline->counters().heldBytes, static_cast<std::int64_t>(container.bytesPerExpert()));
    backend.dropPrefetched();
    // Expert 7's read may still be at the device: its room comes back when the device is done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipelined.pipeline->counters().heldBytes != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pipelined.pipeline->counters().heldBytes, 0);
}

// GoogleTest builds test names from this and accepts letters, digits and underscores, so the names
// carry no hyphen or space.
std::string granularityName(const ::testing::TestParamInfo<ExpertFetchGranularity>& info) {
    return info.param == ExpertFetchGranularity::perTile ? "PerTile" : "PerExpert";
}

INSTANTIATE_TEST_SUITE_P(FlagshipRoutedExpertBackend, PrefetchedSubsets,
                         ::testing::Values(ExpertFetchGranularity::perExpert, ExpertFetchGranularity::perTile),
                         granularityName);

// Where the locator finds each expert's bands: every band of every distinct expert once, at the
// container's tile of its slot, its scales the tile's scale offset after its codes, the reads
// distinct and as long as the experts' bytes.
class LocatedBands : public ::testing::TestWithParam<ExpertFetchGranularity> {};

// Asks the locator alone for the reads of a selection and checks them against the container's
// layout, without reading a byte.
TEST_P(LocatedBands, EveryBandOnceAtItsTile) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    FlagshipTileLocator locator(a.layers, GetParam());
    const std::shared_ptr<ReadPipeline> pipeline = testing::expertReadPipeline(a.layers, GetParam());
    const auto& container = a.layers[2].container(ExpertProjection::w2);
    // The distinct experts of the selection below in order of first use; a tile's position is an
    // index into this list.
    const std::vector<std::int64_t> experts{10, 3, 0};
    const auto reads = locator.reads(2, ExpertProjection::w2, {{10, 3}, {3, 0}}, *pipeline);
    std::set<std::pair<std::size_t, std::int64_t>> bands;
    std::set<std::int64_t> keys;
    std::uint64_t bytes = 0;
    for (const auto& read : reads) {
        // The insertion fails for a key seen before, which is how a repeated read is noticed.
        EXPECT_TRUE(keys.insert(read.key).second) << read.key;
        bytes += read.length;
        for (const auto& tile : read.tiles) {
            // Has to stop the test before the position is used as an index below.
            ASSERT_LT(tile.position, experts.size());
            EXPECT_TRUE(bands.insert({tile.position, tile.band}).second);
            // Goes through the slot: the bands of expert 10 start at the first tile of slot 2.
            const std::int64_t index = container.firstTile(a.layers[2].slot(experts[tile.position])) + tile.band;
            // Offsets within a read are relative to its start, so adding the read's file offset
            // must give the tile's place in the container.
            EXPECT_EQ(read.offset + tile.codesAt, container.layout.tileOffset(index));
            EXPECT_EQ(tile.scalesAt - tile.codesAt, static_cast<std::size_t>(container.layout.scaleOffsetInTile));
            // The whole tile, codes and scales, has to lie within the bytes that are read.
            EXPECT_LE(tile.codesAt + static_cast<std::size_t>(container.layout.tileStride), read.length);
        }
    }
    // With the duplicate check above, the right count means that none is missing: three experts of
    // four tiles give 12 bands.
    EXPECT_EQ(bands.size(), experts.size() * static_cast<std::size_t>(container.tilesPerExpert));
    // An exact total leaves no room for padding between the tiles or for bytes read twice.
    EXPECT_EQ(bytes, experts.size() * container.bytesPerExpert());
    // Locating describes the reads and submits none of them.
    EXPECT_EQ(pipeline->counters().requests(), 0u);
    EXPECT_EQ(messageOf([&] {
                  (void)locator.reads(2, ExpertProjection::w2, {{3, 40}}, *pipeline);
              }),
              flagshipBackendPrefix + "layer 2 has no expert 40");
}

INSTANTIATE_TEST_SUITE_P(FlagshipTileLocator, LocatedBands,
                         ::testing::Values(ExpertFetchGranularity::perExpert, ExpertFetchGranularity::perTile),
                         granularityName);

// Submits reads ahead and runs no gather, so the time on the account can come from the submission
// alone.
TEST(FlagshipRoutedExpertBackend, ReadsSubmittedAheadAreCountedAsExpertReadWaitOfTheirLayer) {
    const FlagshipBackendArtifact& a = flagshipBackendShared();
    Configuration c = flagshipBackendConfiguration(ExpertFetchGranularity::perExpert);
    c.prefetchExpertReads = true;
    PipelinedBackend pipelined(a.layers, c);
    Backend& backend = pipelined.backend;
    backend.prefetch(1, {ExpertProjection::w1, ExpertProjection::w3}, ExpertSelection{{1, 2}, {2, 5}});
    const ExpertPhaseMetrics m = backend.phaseMetrics();
    // No gather ran: whatever the phase holds is the submission, all of it read wait of layer 1.
    EXPECT_EQ(m.gatherCallCount, 0);
    EXPECT_EQ(m.gatherComputeSeconds, 0.0);
    EXPECT_GT(m.phaseSeconds, 0.0);
    // Exact equality holds because no compute time was added to the phase.
    EXPECT_EQ(m.ioWaitSeconds, m.phaseSeconds);
    ASSERT_EQ(m.perLayer.size(), 1u);
    EXPECT_EQ(m.perLayer[0].layer, 1);
    // The per-layer figure is compared with a tolerance of a few units in the last place, not bit
    // for bit.
    EXPECT_DOUBLE_EQ(m.perLayer[0].ioWaitSeconds, m.ioWaitSeconds);
    EXPECT_DOUBLE_EQ(m.perLayer[0].unattributedSeconds(), 0.0);
    // No gather will take these reads, so the test gives them up itself.
    backend.dropPrefetched();
}

// The order matters because tile positions index into this list.
TEST(FlagshipRoutedExpertBackend, DistinctExpertsListEachExpertOnceInFirstUseOrder) {
    // Reading token by token gives 4, 1, 1, 7, 7, 4, of which the first uses are 4, 1, 7.
    EXPECT_EQ(FlagshipTileLocator::distinctExperts({{4, 1}, {1, 7}, {7, 4}}), (std::vector<std::int64_t>{4, 1, 7}));
    // Sorting would turn this into 2, 3, 9, so the case tells first-use order from numeric order.
    EXPECT_EQ(FlagshipTileLocator::distinctExperts({{3, 9, 2}}), (std::vector<std::int64_t>{3, 9, 2}));
    EXPECT_TRUE(FlagshipTileLocator::distinctExperts({}).empty());
    // All tokens must choose as many experts as the first. Tokens are numbered from zero, so the
    // short second row is token 1.
    EXPECT_EQ(messageOf([] {
                  (void)FlagshipTileLocator::distinctExperts({{1, 2}, {3}});
              }),
              flagshipBackendPrefix + "token 1 selects 1 experts where the first token selects 2");
}

}  // namespace
}  // namespace corvane
