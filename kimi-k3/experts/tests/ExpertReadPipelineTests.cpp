// Experts computed as their reads land: a pipeline whose device completes reads in planted orders
// (reversed, interleaved, one very late read) gives the same rows, bit for bit, as one that
// completes them in order; no expert is used before its read has landed (every buffer holds
// poison until then, which no product would survive unchanged); and a read that fails in the
// middle of a gather ends it with the read's error, nothing left at the device, every buffer back
// and no reader thread left. A projection whose layer's other reads are queued behind it keeps its
// groups whole instead of halving them down.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ostream>
#include <random>
#include <thread>

#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/TileProjection.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/experts/testing/FlagshipTestArtifact.hpp"
#include "storage/testing/ReadThreads.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using ::corvane::testing::ReadScript;
using ::corvane::testing::ScriptedReadDevice;
using std::chrono::milliseconds;

struct PipelineArtifact {
    testing::FlagshipTestArtifact artifact;
    std::vector<FlagshipLayerStreams> layers;
    explicit PipelineArtifact(std::int64_t experts) {
        testing::FlagshipTestArtifactOptions options;
        options.layers = 2;
        options.denseLayers = {0};
        options.experts = experts;
        artifact = testing::FlagshipTestArtifact::cached(options);
        layers = artifact.load();
    }
};

const PipelineArtifact& pipelineArtifact() {
    static const PipelineArtifact artifact(12);
    return artifact;
}

// Six tokens of one gather, each choosing two of the layer's experts; eleven distinct experts.
const ExpertSelection gatherSelection{{5, 0}, {9, 2}, {11, 7}, {0, 3}, {8, 1}, {6, 4}};

tensor::array gatherInput(const FlagshipLayerStreams::ExpertContainer& container) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> values(gatherSelection.size() * static_cast<std::size_t>(container.inFeatures));
    for (float& v : values) v = value(random);
    return tensor::array(values.data(),
                         {static_cast<int>(gatherSelection.size()), static_cast<int>(container.inFeatures)},
                         tensor::float32);
}

struct GatherRun {
    std::vector<float> rows;
    ReadPipelineCounters counters;
    std::int64_t dispatches = 0;
};

// One gather of every projection's w1 over a pipeline of the script's device, at `depth` reads.
GatherRun gatherThrough(const ReadScript& script, std::int64_t depth, ExpertFetchGranularity granularity) {
    const auto& a = pipelineArtifact();
    const auto& container = a.layers[1].container(ExpertProjection::w1);
    auto pipeline = testing::expertReadPipeline(a.layers, granularity, false,
                                                std::make_unique<ScriptedReadDevice>(script), 64, depth);
    FlagshipRoutedExpertBackend::Configuration c;
    c.granularity = granularity;
    FlagshipRoutedExpertBackend backend(a.layers, c, pipeline);
    backend.prefetch(1, {ExpertProjection::w1}, gatherSelection);
    GatherRun run;
    run.rows = testing::floatValues(
        testing::projectionFromTiles(backend, gatherInput(container), 1, ExpertProjection::w1, gatherSelection));
    run.dispatches = backend.dispatchCount();
    run.counters = pipeline->counters();
    return run;
}

struct OrderCase {
    std::string name;
    ReadScript script;
    std::int64_t depth;
    ExpertFetchGranularity granularity = ExpertFetchGranularity::perExpert;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

ReadScript ordered(ReadScript::Order order, std::size_t window, std::set<std::uint64_t> late = {}) {
    return testing::plantedReadOrder(order, window, std::move(late));
}

class PlantedCompletionOrders : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PlantedCompletionOrders, RowsEqualInOrderReadsAndNoExpertIsUsedBeforeItsReadLands) {
    const GatherRun expected = gatherThrough(ReadScript{}, 1, GetParam().granularity);
    const GatherRun got = gatherThrough(GetParam().script, GetParam().depth, GetParam().granularity);
    ASSERT_EQ(got.rows.size(), expected.rows.size());
    EXPECT_EQ(got.rows, expected.rows);
    EXPECT_EQ(got.counters.failed, 0u);
    EXPECT_EQ(got.counters.heldBytes, 0);
    EXPECT_LE(got.counters.peakInFlight, GetParam().depth);
}

INSTANTIATE_TEST_SUITE_P(
    ExpertReadPipeline, PlantedCompletionOrders,
    ::testing::Values(OrderCase{"Reversed", ordered(ReadScript::Order::reversed, 6), 6},
                      OrderCase{"Interleaved", ordered(ReadScript::Order::interleaved, 4), 4},
                      OrderCase{"OneVeryLateRead", ordered(ReadScript::Order::asStarted, 1, {3}), 4},
                      OrderCase{"ReversedTwentyAtOnce", ordered(ReadScript::Order::reversed, 20), 20},
                      OrderCase{"InterleavedTiles", ordered(ReadScript::Order::interleaved, 8), 8,
                                ExpertFetchGranularity::perTile}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(ExpertReadPipeline, ExpertsThatLandedAreComputedWhileALateReadIsStillOut) {
    const GatherRun run =
        gatherThrough(ordered(ReadScript::Order::asStarted, 1, {3}), 4, ExpertFetchGranularity::perExpert);
    // The experts before the late one are computed while it is read, the rest after it.
    EXPECT_GE(run.dispatches, 2);
    EXPECT_EQ(run.counters.kind(ReadKind::expert).landed, 11u);
    EXPECT_GT(run.counters.busySeconds, 0.06);
    EXPECT_GT(run.counters.overlapSeconds, 0.0);
}

TEST(ExpertReadPipeline, AReadFailingMidGatherEndsItTypedWithNothingInFlightAndNothingLeft) {
    const auto& a = pipelineArtifact();
    const auto& container = a.layers[1].container(ExpertProjection::w1);
    const int threadsBefore = testing::readPipelineThreadCount();
    {
        ReadScript script;
        script.window = 2;
        script.failures = {{4, EIO}};
        auto pipeline = testing::expertReadPipeline(a.layers, ExpertFetchGranularity::perExpert, false,
                                                    std::make_unique<ScriptedReadDevice>(script), 64, 3);
        FlagshipRoutedExpertBackend backend(a.layers, {}, pipeline);
        try {
            (void)testing::projectionFromTiles(backend, gatherInput(container), 1, ExpertProjection::w1,
                                               gatherSelection);
            ADD_FAILURE() << "the gather succeeded";
        } catch (const ReadPipelineError& error) {
            ASSERT_TRUE(error.is<ReadPipelineError::ReadFailed>()) << error.what();
            EXPECT_EQ(std::get<ReadPipelineError::ReadFailed>(error.value()).errorNumber, EIO);
        }
        const ReadPipelineCounters counters = pipeline->counters();
        // Every read ended (landed, failed or cancelled) before the error left, and gave its room back.
        EXPECT_EQ(counters.kind(ReadKind::expert).landed + counters.failed + counters.cancelled, counters.requests());
        EXPECT_EQ(counters.heldBytes, 0);
        EXPECT_EQ(backend.phaseMetrics().readErrorCount, 1);
        pipeline->shutdown("the test ended");
    }
    EXPECT_EQ(testing::readPipelineThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The bench's dispatch: one token choosing twenty of twenty-four experts, their reads landing
// reversed, interleaved or with one very late, all twenty at the device at once. The rows equal
// those of reads landing in order, bit for bit, and each equals the float64 product within float32
// rounding.
const PipelineArtifact& wideArtifact() {
    static const PipelineArtifact artifact(24);
    return artifact;
}

const std::vector<std::int64_t> wideChoice{17, 3, 22, 0, 9, 14, 5, 20, 11, 1, 23, 7, 16, 2, 12, 19, 6, 21, 10, 4};

struct WideGather {
    std::vector<float> rows;
    std::int64_t dispatches = 0;
};

// The twenty experts' w1 rows of `input` through a pipeline of the script's device at `depth`, with
// the reads of the `prefetched` projections submitted first (the others' products run after w1's,
// so that none of their reads is left).
WideGather wideGather(const ReadScript& script, const std::vector<float>& input, std::int64_t depth = 20,
                      const std::vector<ExpertProjection>& prefetched = {ExpertProjection::w1}) {
    const PipelineArtifact& a = wideArtifact();
    auto pipeline = testing::expertReadPipeline(a.layers, ExpertFetchGranularity::perExpert, false,
                                                std::make_unique<ScriptedReadDevice>(script), 64, depth);
    FlagshipRoutedExpertBackend::Configuration c;
    c.expertsPerDispatch = 20;
    FlagshipRoutedExpertBackend backend(a.layers, c, pipeline);
    const ExpertSelection selection{wideChoice};
    backend.prefetch(1, prefetched, selection);
    const auto product = [&](ExpertProjection projection, const std::vector<float>& row) {
        const tensor::array x(row.data(), {1, static_cast<int>(row.size())}, tensor::float32);
        return testing::floatValues(testing::projectionFromTiles(backend, x, 1, projection, selection));
    };
    WideGather gather{product(ExpertProjection::w1, input), 0};
    gather.dispatches = backend.dispatchCount();
    for (const ExpertProjection projection : prefetched) {
        if (projection == ExpertProjection::w1) continue;
        (void)product(projection,
                      std::vector<float>(static_cast<std::size_t>(a.layers[1].container(projection).inFeatures), 0.5f));
    }
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
    return gather;
}

class TwentyExpertsADispatch : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TwentyExpertsADispatch, GiveTheRowsOfReadsInOrderAndTheFloat64Products) {
    const auto& container = wideArtifact().layers[1].container(ExpertProjection::w1);
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> input(static_cast<std::size_t>(container.inFeatures));
    for (float& v : input) v = value(random);
    const std::vector<float> expected = wideGather(ReadScript{}, input).rows;
    const std::vector<float> got = wideGather(GetParam().script, input).rows;
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
    const auto out = static_cast<std::size_t>(container.outFeaturesPerExpert);
    ASSERT_EQ(got.size(), wideChoice.size() * out);
    const std::vector<double> row(input.begin(), input.end());
    for (std::size_t e = 0; e < wideChoice.size(); ++e) {
        const testing::ReferenceRow reference =
            testing::referenceExpertRow(container, wideArtifact().layers[1].slot(wideChoice[e]), row);
        for (std::size_t o = 0; o < out; ++o) {
            const double bound =
                reference.magnitudes[o] * static_cast<double>(input.size()) * std::numeric_limits<float>::epsilon() +
                1e-30;
            ASSERT_NEAR(got[e * out + o], reference.values[o], bound) << "expert " << wideChoice[e] << " row " << o;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ExpertReadPipeline, TwentyExpertsADispatch,
                         ::testing::Values(OrderCase{"Reversed", ordered(ReadScript::Order::reversed, 20), 20},
                                           OrderCase{"Interleaved", ordered(ReadScript::Order::interleaved, 6), 20},
                                           OrderCase{"OneVeryLateRead", ordered(ReadScript::Order::asStarted, 1, {7}),
                                                     20}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// An arena with room for two reads serves a gather of eleven experts, each projection's reads
// prefetched together: reads go to the device in the order they are needed, and each buffer goes
// back once its products ran, so the gather never waits for room it holds itself.
TEST(ExpertReadPipeline, AnArenaOfTwoReadsServesEveryProjectionOfElevenExperts) {
    const auto& a = pipelineArtifact();
    auto pipeline = testing::expertReadPipeline(a.layers, ExpertFetchGranularity::perExpert, false, nullptr, 2, 2);
    FlagshipRoutedExpertBackend backend(a.layers, {}, pipeline);
    const std::vector<ExpertProjection> projections{ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2};
    backend.prefetch(1, projections, gatherSelection);
    for (const ExpertProjection projection : projections) {
        const auto& container = a.layers[1].container(projection);
        (void)testing::projectionFromTiles(backend, gatherInput(container), 1, projection, gatherSelection);
    }
    const ReadPipelineCounters counters = pipeline->counters();
    EXPECT_EQ(counters.kind(ReadKind::expert).landed, 33u);
    EXPECT_LE(counters.peakHeldBytes, counters.arenaBytes);
    EXPECT_EQ(counters.heldBytes, 0);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// One token's twenty experts of w1, its reads landing one at a time some milliseconds apart:
// with the layer's w3 and w2 reads queued behind them the groups stay whole (two calls of ten),
// where w1's reads alone halve down to single reads so that little is left after the last lands;
// the rows are the same bits either way.
WideGather pacedW1(const std::vector<ExpertProjection>& prefetched) {
    ReadScript script = ordered(ReadScript::Order::asStarted, 1);
    script.onStart = [](std::uint64_t) { std::this_thread::sleep_for(milliseconds(4)); };
    const auto& container = wideArtifact().layers[1].container(ExpertProjection::w1);
    return wideGather(script, std::vector<float>(static_cast<std::size_t>(container.inFeatures), 0.5f), 1, prefetched);
}

TEST(ExpertReadPipeline, AProjectionWithTheLayersOtherReadsBehindItKeepsWholeGroups) {
    const WideGather alone = pacedW1({ExpertProjection::w1});
    const WideGather behind = pacedW1({ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2});
    EXPECT_GE(alone.dispatches, 3);
    EXPECT_LE(behind.dispatches, 2);
    ASSERT_EQ(behind.rows.size(),
              wideChoice.size() * static_cast<std::size_t>(
                                      wideArtifact().layers[1].container(ExpertProjection::w1).outFeaturesPerExpert));
    EXPECT_EQ(behind.rows, alone.rows);
}

}  // namespace
}  // namespace corvane
