/*
 * Runs the expert stream engine over a small generated artifact and compares its reports, counters
 * and refusals with values worked out from the trace. A test takes the shared layers, adjusts the
 * base configuration, builds an engine with the matching model shape, and runs a fixed routing
 * trace through it. Layer 0 is dense, so expert work is expected on layers 1 and 2 only, and most
 * dispatch counts are products of tokens, two layers, experts, projections and tiles. The refusal
 * cases stop at construction, and the last tests cover budgets and the strict reading of a report.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "kimi-k3/experts/stream/ExpertStreamEngine.hpp"
#include "kimi-k3/experts/testing/FlagshipTestArtifact.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "storage/pool/PagerError.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {
namespace {

using Engine = ExpertStreamEngine;
// Refusals are compared as whole strings, so this must match the engine's wording exactly. The
// pager's own refusal does not carry it.
const std::string streamEnginePrefix = "config.json cannot be used as a tiny-K3 configuration: ";

// Layer 0 dense, layers 1 and 2 with six experts, generated once per build tree and only read.
struct StreamEngineArtifact {
    std::vector<FlagshipLayerStreams> layers;
    // The change runs after the defaults are set and before the artifact is looked up, so a case
    // can override the dense layers, the expert count or the omitted units.
    explicit StreamEngineArtifact(const std::function<void(testing::FlagshipTestArtifactOptions&)>& change = {}) {
        testing::FlagshipTestArtifactOptions options;
        options.layers = 3;
        options.denseLayers = {0};
        options.experts = 6;
        if (change) change(options);
        layers = testing::FlagshipTestArtifact::cached(options).load();
    }
};

// Loaded on first use and then kept for the whole process. The tests share it by const reference,
// and those that need other layers build their own StreamEngineArtifact.
const StreamEngineArtifact& streamEngineShared() {
    static const StreamEngineArtifact artifact;
    return artifact;
}

// The common starting point, which tests copy and alter. It has no cache, so repeated experts are
// read again unless a test picks a cache arm.
Engine::Configuration streamEngineConfiguration() {
    Engine::Configuration c;
    c.granularity = FetchGranularity::perExpert;
    c.cacheArm = CacheArm::none;
    c.queueDepth = 2;
    c.readAhead = 2;
    // The smallest count the engine accepts for a read-ahead of 2, namely 2 + 1. A test that
    // raises readAhead must raise this too.
    c.deterministicSlotCount = 3;
    // The zero-token test looks for this very value in the tensor library's global limit.
    c.mlxCacheLimitBytes = 1 << 20;
    c.hiddenStateSeed = 0;
    c.maxLiveReaders = 6;
    return c;
}

// The hidden and latent sizes have to equal the artifact's option defaults, 32 and 1024, because
// the engine applies this shape to units read from those files.
Engine::ModelShape shape() {
    Engine::ModelShape s;
    s.hiddenSize = 32;
    s.latentSize = 1024;
    s.expertsPerToken = 2;
    s.situBeta = 10;
    s.rmsNormEps = 1e-6F;
    s.renormalize = true;
    s.routedScalingFactor = 2.5F;
    return s;
}

// A trace over layers 1 and 2 whose tokens repeat the pattern of selections.
RoutingTrace trace(std::int64_t tokens, const std::vector<std::vector<std::int64_t>>& pattern = {{0, 1}, {2, 3}}) {
    // Token i takes pattern[i % size], the same on both layers. With the default pattern, even
    // tokens choose experts 0 and 1 and odd tokens choose 2 and 3. Layer 0 gets no entry because
    // it is dense, and the pattern must not be empty.
    RoutingTrace t;
    t.name = "test";
    t.numExperts = 6;
    t.expertsPerToken = 2;
    t.tokens = tokens;
    t.generator = {"fixed", "repeat", 9, std::nullopt, std::nullopt};
    for (const std::int64_t layer : {1, 2}) {
        for (std::int64_t i = 0; i < tokens; ++i) t.selections[layer].push_back(pattern[i % pattern.size()]);
    }
    return t;
}

TEST(ExpertStreamEngine, HiddenStatesFollowSplitMix64) {
    std::uint64_t state = 0;
    // SplitMix64 from state 0 gives 0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, 0x06c45d188009454f, ...
    const std::vector<float> first = Engine::hiddenState(state, 3);
    // Each 64-bit output is scaled to [0, 1) and then to [-1, 1). The first, 0xe220a8397b1dcdaf,
    // is about 0.88331 of 2^64, and 2 * 0.88331 - 1 gives 0.76662.
    EXPECT_EQ(first, (std::vector<float>{0.7666215896606445F, -0.13694405555725098F, -0.9471324682235718F}));
    // The state is advanced through the reference, so this call continues with the fourth output
    // and does not repeat the first.
    const std::vector<float> next = Engine::hiddenState(state, 1);
    EXPECT_EQ(next, (std::vector<float>{0.9417638778686523F}));
}

// The label identifies a configuration in reports, so its spelling is fixed here. The dispatch
// width appears as a last part only for the batched program, and noCache changes cached to nocache
// without touching the cache arm.
TEST(ExpertStreamEngine, ConfigurationLabels) {
    Engine::Configuration c;
    c.granularity = FetchGranularity::perTile;
    c.cacheArm = CacheArm::lru;
    c.cacheBudgetExperts = 64;
    c.queueDepth = 4;
    c.readAhead = 2;
    EXPECT_EQ(c.label(), "per-tile/lru/64e/qd4/ra2/cached/per-expert");
    c.gatherProgram = GatherProgram::batched;
    c.expertsPerDispatch = 4;
    EXPECT_EQ(c.label(), "per-tile/lru/64e/qd4/ra2/cached/batched/x4");
    c.noCache = true;
    c.granularity = FetchGranularity::perExpert;
    c.cacheArm = CacheArm::pinnedHotSet;
    EXPECT_EQ(c.label(), "per-expert-contiguous/pinned-hot-set/64e/qd4/ra2/nocache/batched/x4");
}

// Seven tokens in windows of two make four windows, the last holding a single token. The labels
// use half-open ranges, so 6..<7 is token 6 alone.
TEST(ExpertStreamEngine, SevenTokensInWindowsOfTwo) {
    Engine engine(streamEngineShared().layers, streamEngineConfiguration(), shape());
    const ExpertStreamMetrics report = engine.run(trace(7));
    ASSERT_EQ(report.timing.size(), 4u);
    EXPECT_EQ(report.timing[0].label, "tokens 0..<2");
    EXPECT_EQ(report.timing[1].label, "tokens 2..<4");
    EXPECT_EQ(report.timing[2].label, "tokens 4..<6");
    EXPECT_EQ(report.timing[3].label, "tokens 6..<7");
    EXPECT_EQ(report.timing[3].tokenCount, 1);
    // The windows must split the bytes of both streams without gap or overlap: their sum is the
    // expert bytes plus the deterministic bytes.
    std::uint64_t windowBytes = 0;
    for (const auto& window : report.timing) windowBytes += window.bytesRead;
    EXPECT_EQ(windowBytes, report.expert.bytesRead + report.deterministic.bytesRead);
    EXPECT_EQ(report.workload.tokens, 7);
    EXPECT_EQ(report.workload.layers, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_TRUE(report.expert.byteAccountingBalances());
    EXPECT_TRUE(report.deterministic.byteAccountingBalances());
    EXPECT_GT(report.deterministic.bytesRead, 0u);
    // No pool slot may still be leased once the run has returned.
    EXPECT_EQ(report.memory.finalCensus.leased, 0);
    EXPECT_EQ(report.run.configuration, "per-expert-contiguous/no-cache/0e/qd2/ra2/cached/per-expert");
    EXPECT_EQ(report.run.gitRevision.size(), 12u);
    EXPECT_EQ(report.cache.policy, "no-cache");
    // The router chose from the real scores where the trace had ids: the trace's own selections.
    EXPECT_EQ(engine.realizedSelections().at(1).front(), (std::vector<std::int64_t>{0, 1}));
    // Each expert costs one read per projection, and each projection four tile products.
    EXPECT_EQ(report.workload.expertGatherDispatches, 7 * 2 * 2 * 3 * 4);

    // Goes through the text form, so every number has to survive printing and parsing exactly for
    // the reports to compare equal.
    const nlohmann::json document = nlohmann::json::parse(report.jsonData());
    EXPECT_EQ(document.get<ExpertStreamMetrics>(), report);
}

TEST(ExpertStreamEngine, ZeroTokensReportNoWindows) {
    // Plants a different limit first, so that the value read back later can only have been set by
    // the engine. The limit is global to the process and is not restored afterwards.
    tensor::set_cache_limit(12345);
    Engine engine(streamEngineShared().layers, streamEngineConfiguration(), shape());
    // The second argument caps the tokens taken from the trace. Zero is accepted and still yields
    // a complete report, with no timing window.
    const ExpertStreamMetrics report = engine.run(trace(7), 0);
    EXPECT_TRUE(report.timing.empty());
    EXPECT_EQ(report.workload.tokens, 0);
    EXPECT_EQ(tensor::get_cache_limit(), static_cast<std::size_t>(1 << 20));
    // Per-token values and ratios have a zero divisor here and must come out as 0, since NaN or
    // infinity has no JSON number.
    EXPECT_EQ(report.secondsPerToken, 0);
    EXPECT_EQ(report.expert.bytesPerToken, 0);
    EXPECT_EQ(report.workload.expertGatherDispatchesPerToken, 0);
    EXPECT_EQ(report.deterministicToExpertByteRatio, 0);
    EXPECT_EQ(report.cache.hitRate, 0);
    const nlohmann::json document = nlohmann::json::parse(report.jsonData());
    // Optional values that were never set are left out of the document, not written as null.
    EXPECT_FALSE(document["expert"].contains("firstError"));
    EXPECT_FALSE(document["expert"].contains("latency"));
    // tokens beyond the trace run the trace's tokens
    EXPECT_EQ(engine.run(trace(2), 10).workload.tokens, 2);
}

// Builds the report directly, without a run, so that elapsed time is exactly zero, which a real
// run could not guarantee.
TEST(ExpertStreamEngine, AReportOfNoTimeDividesByNothing) {
    Engine engine(streamEngineShared().layers, streamEngineConfiguration(), shape());
    const ExpertStreamMetrics report = engine.makeMetrics(trace(1), 0, {}, 0);
    EXPECT_EQ(report.combinedThroughputMBPerSecond, 0);
    EXPECT_EQ(report.tokensPerSecond, 0);
    EXPECT_EQ(report.stalls.ioWaitFraction, 0);
    EXPECT_EQ(report.stalls.overlapFraction, 0);
    EXPECT_EQ(report.expert.throughputMBPerSecond, 0);
    // No budget is stated in this configuration, and that counts as not respected. The test with a
    // stated budget shows the other side.
    EXPECT_FALSE(report.memory.budgetRespected);
}

// The trace alternates between two pairs, so each layer uses four distinct experts and the two
// layers eight, well within a budget of sixteen. From the third token on the same experts come
// round again and can be served from the cache.
TEST(ExpertStreamEngine, LeastRecentlyUsedHitsOnARepeatingTrace) {
    Engine::Configuration c = streamEngineConfiguration();
    c.cacheArm = CacheArm::lru;
    c.cacheBudgetExperts = 16;
    Engine engine(streamEngineShared().layers, c, shape());
    const ExpertStreamMetrics report = engine.run(trace(6));
    EXPECT_GT(report.cache.hits, 0);
    EXPECT_EQ(report.cache.policy, "lru");
    EXPECT_GT(report.cache.admissions, 0);
    // A hit counts as requested but costs no read, so bytes read fall below bytes requested.
    EXPECT_LT(report.expert.bytesRead, report.expert.bytesRequested);
}

TEST(ExpertStreamEngine, ThePinnedHotSetCountsOnlyMoELayers) {
    Engine::Configuration c = streamEngineConfiguration();
    c.cacheArm = CacheArm::pinnedHotSet;
    c.cacheBudgetExperts = 12;
    // Names three distinct experts per layer: 0, 1 and 2. That is the most the hot set can pin on
    // a layer, whatever the budget. The trace is a local declared before the engine, so the
    // pointer passed to the constructor stays valid for the engine's whole life.
    const RoutingTrace t = trace(4, {{0, 1}, {0, 2}});
    Engine engine(streamEngineShared().layers, c, shape(), &t);
    const std::int64_t slots = engine.expertPoolStatistics().slotCount;
    // Slots above the working minimum are shared among two expert layers with three projections
    // each. Twelve spare slots would give 12 / (2 * 3) = 2 experts a layer, while counting the
    // dense layer as well would give 12 / 9, rounded down to 1.
    const std::int64_t perLayer = (slots - engine.minimumExpertSlots()) / (2 * 3);
    ASSERT_GT(perLayer, 0);
    EXPECT_EQ(engine.pinnedExpertCount(), 2 * std::min<std::int64_t>(perLayer, 3));
    // Pinning an expert takes one region for each of its three projections.
    EXPECT_EQ(engine.pinnedRegionCount(), engine.pinnedExpertCount() * 3);
    EXPECT_TRUE(engine.notes().empty());
    const ExpertStreamMetrics report = engine.run(t);
    EXPECT_EQ(report.cache.policy, "pinned-hot-set");
    EXPECT_GT(report.cache.hits, 0);
}

// A zero budget leaves only the minimum slots needed to run. The engine does not refuse this: it
// records a note and works on with nothing pinned.
TEST(ExpertStreamEngine, APinnedSetWithoutRoomDegeneratesToNoCache) {
    Engine::Configuration c = streamEngineConfiguration();
    c.cacheArm = CacheArm::pinnedHotSet;
    c.cacheBudgetExperts = 0;
    const RoutingTrace t = trace(2);
    Engine engine(streamEngineShared().layers, c, shape(), &t);
    EXPECT_EQ(engine.pinnedExpertCount(), 0);
    EXPECT_EQ(engine.expertPoolStatistics().slotCount, engine.minimumExpertSlots());
    EXPECT_EQ(engine.notes(), (std::vector<std::string>{"pinned-hot-set had no room to pin a whole expert at this "
                                                        "budget; it degenerates to no-cache"}));
    const ExpertStreamMetrics report = engine.run(t);
    // Regions read during the run are offered to the cache and turned away, so the rejections rise
    // while admissions stay at zero.
    EXPECT_EQ(report.cache.admissions, 0);
    EXPECT_GT(report.cache.rejectedAdmissions, 0);
}

TEST(ExpertStreamEngine, WithoutTheDeterministicStreamTheTraceRoutesAlone) {
    Engine::Configuration c = streamEngineConfiguration();
    c.streamDeterministic = false;
    c.gatherProgram = GatherProgram::batched;
    c.expertsPerDispatch = 4;
    Engine engine(streamEngineShared().layers, c, shape());
    // The configured width of 4 is cut to the two experts a token chooses. The report states this
    // effective width, not the configured one.
    EXPECT_EQ(engine.dispatchWidth(), 2);
    const ExpertStreamMetrics report = engine.run(trace(3));
    EXPECT_EQ(report.deterministic.bytesRequested, 0u);
    EXPECT_EQ(report.deterministic.bytesRead, 0u);
    EXPECT_GT(report.expert.bytesRead, 0u);
    // One dispatch per projection: both experts of a token fit one group.
    EXPECT_EQ(report.workload.expertGatherDispatches, 3 * 2 * 3);
    // Eighteen dispatches in all: 3 tokens, 2 layers and 3 projections, with one group each.
    EXPECT_EQ(report.workload.expertsPerDispatch, 2);

    // Without router units to compute a choice, a layer missing from the trace cannot be routed.
    // The engine is already built by then, so the error comes from run.
    RoutingTrace partial = trace(3);
    partial.selections.erase(2);
    try {
        (void)engine.run(partial);
        // FAIL records the failure and returns from the test, so the handler below does not see
        // it.
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), streamEnginePrefix +
                                                 "the trace has no ids for layer 2 token 0, and the deterministic "
                                                 "stream that would produce them is switched off");
    }
}

// Even with computeDeterministic off, the router and latent roles are still computed, because
// choosing experts for layer 2 depends on the router.
TEST(ExpertStreamEngine, TheRouterFillsLayersTheTraceLeavesOut) {
    Engine::Configuration c = streamEngineConfiguration();
    c.granularity = FetchGranularity::perTile;
    c.computeDeterministic = false;
    Engine engine(streamEngineShared().layers, c, shape());
    RoutingTrace partial = trace(2);
    partial.selections.erase(2);
    const ExpertStreamMetrics report = engine.run(partial);
    EXPECT_EQ(engine.realizedSelections().at(2).size(), 2u);
    // Locality of the choices actually made covers both layers, whereas localityByLayer holds one
    // entry, as the trace has selections for layer 1 only.
    EXPECT_EQ(report.realizedLocality.size(), 2u);
    EXPECT_EQ(report.localityByLayer.size(), 1u);
    EXPECT_EQ(report.workload.computedDeterministicRoles, (std::vector<std::string>{"router", "latent"}));
    EXPECT_TRUE(report.expert.byteAccountingBalances());
}

// A creation that must be refused, with its message.
struct EngineRefusal {
    std::string name;
    // Always called, so a case with nothing to change passes an empty lambda. An empty
    // std::function would throw bad_function_call outside the try block.
    std::function<void(Engine::Configuration&)> change;
    std::string message;
    // When set, the case gets an artifact of its own. When empty, it uses the shared one, unless
    // noLayers asks for an empty list. noLayers has no effect on a case that also sets artifact.
    std::function<void(testing::FlagshipTestArtifactOptions&)> artifact = {};
    bool withTrace = false;
    bool noLayers = false;
};
void PrintTo(const EngineRefusal& r, std::ostream* out) { *out << r.name; }

class EngineRefusals : public ::testing::TestWithParam<EngineRefusal> {};

TEST_P(EngineRefusals, RefuseWithTheirMessage) {
    const EngineRefusal& r = GetParam();
    std::vector<FlagshipLayerStreams> layers;
    std::unique_ptr<StreamEngineArtifact> own;
    if (r.artifact) {
        own = std::make_unique<StreamEngineArtifact>(r.artifact);
        layers = own->layers;
    } else if (!r.noLayers) {
        layers = streamEngineShared().layers;
    }
    Engine::Configuration c = streamEngineConfiguration();
    r.change(c);
    // Expert 5 is valid for the six-expert artifact and for the trace itself. Only the case that
    // shrinks the layers to five experts makes it unknown.
    const RoutingTrace t = trace(2, {{0, 1}, {5, 1}});
    try {
        // Construction alone has to throw, as run is never called here.
        Engine engine(layers, c, shape(), r.withTrace ? &t : nullptr);
        FAIL() << "created";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), r.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ExpertStreamEngine, EngineRefusals,
    ::testing::Values(
        EngineRefusal{
            "NoLayers", [](auto&) {}, streamEnginePrefix + "the engine needs at least one layer", {}, false, true},
        EngineRefusal{"OnlyDenseLayers", [](auto&) {},
                      streamEnginePrefix + "expert containers describe a zero-byte read unit",
                      [](auto& o) {
                          // With every layer dense there is no expert container to take a read
                          // size from.
                          o.denseLayers = {0, 1, 2};
                      }},
        EngineRefusal{"ReadAheadZero",
                      [](auto& c) {
                          c.readAhead = 0;
                          // Keeps the slot count at read-ahead plus one, 0 + 1, so that the slot
                          // rule is met and the pager's complaint about readAhead is the one
                          // reported.
                          c.deterministicSlotCount = 1;
                      },
                      "pager configuration rejected: readAhead must be at least 1"},
        EngineRefusal{"PinnedWithoutATrace", [](auto& c) { c.cacheArm = CacheArm::pinnedHotSet; },
                      streamEnginePrefix + "the pinned-hot-set arm needs the routing trace it is built from"},
        EngineRefusal{"AHotExpertTheLayerLacks",
                      [](auto& c) {
                          c.cacheArm = CacheArm::pinnedHotSet;
                          // Large enough for the hot set to reach expert 5. The trace names expert
                          // 1 twice but 5 only once, so a tight budget could leave 5 out and the
                          // refusal would not occur.
                          c.cacheBudgetExperts = 40;
                      },
                      streamEnginePrefix + "layer 1 has no expert 5",
                      [](auto& o) {
                          o.experts = 5;
                          // Has to list each of the five experts once, because it maps slots to
                          // experts for the reduced count.
                          o.slotToExpert = {4, 3, 2, 1, 0};
                      },
                      true},
        EngineRefusal{"DeterministicPoolAtTheReadAhead", [](auto& c) { c.deterministicSlotCount = 2; },
                      streamEnginePrefix +
                          "deterministicSlotCount 2 is below the read-ahead window plus one (3); the reader would "
                          "wait for a slot only the consumer can free"},
        EngineRefusal{"NoRouterUnits", [](auto&) {},
                      streamEnginePrefix + "layer 1 deterministic blob has no router units",
                      [](auto& o) { o.omittedUnits = {"mlp.gate.weight"}; }},
        EngineRefusal{"NoSharedDown", [](auto&) {},
                      streamEnginePrefix + "layer 1 deterministic blob has no shared down units",
                      [](auto& o) { o.omittedUnits = {"mlp.shared_experts.down_proj.weight"}; }},
        EngineRefusal{"NoLatentNorm", [](auto&) {},
                      streamEnginePrefix + "layer 1 deterministic blob is missing the router bias or latent norm",
                      [](auto& o) { o.omittedUnits = {"mlp.routed_expert_norm.weight"}; }}),
    [](const auto& info) { return info.param.name; });

// The accepted side of the slot rule, run with the other limits at their lowest too: a dispatch
// width of 0 is raised to 1, and a reader cap of 1 still lets the run finish.
TEST(ExpertStreamEngine, ReadAheadPlusOneDeterministicSlotsAreEnough) {
    Engine::Configuration c = streamEngineConfiguration();
    c.deterministicSlotCount = 3;
    c.expertsPerDispatch = 0;
    c.maxLiveReaders = 1;
    Engine engine(streamEngineShared().layers, c, shape());
    EXPECT_EQ(engine.configuration().expertsPerDispatch, 1);
    (void)engine.run(trace(2));
    // The cap of 1 is not a hard bound. Up to three readers, as many as there are projections, may
    // remain, and the others are evicted along the way.
    EXPECT_LE(engine.liveExpertReaderCount(), 3);
    EXPECT_GT(engine.expertReaderEvictionCount(), 0);
    // Shutdown closes the remaining readers and empties the cached slots, while the engine object
    // can still be asked for its statistics.
    engine.shutdown();
    EXPECT_EQ(engine.liveExpertReaderCount(), 0);
    EXPECT_EQ(engine.expertPoolStatistics().census.cached, 0);
}

TEST(ExpertStreamMetrics, ARunWithAStatedBudgetComparesItsPeaks) {
    Engine::Configuration c = streamEngineConfiguration();
    // 2^50 bytes, far above any peak this run can reach. The shift needs a 64-bit operand, since
    // an int cannot be shifted by 50.
    c.memoryBudgetBytes = std::int64_t{1} << 50;
    Engine engine(streamEngineShared().layers, c, shape());
    EXPECT_TRUE(engine.run(trace(1)).memory.budgetRespected);
}

TEST(ExpertStreamMetrics, ReadingRequiresEveryKeyButTheOptionalOnes) {
    Engine engine(streamEngineShared().layers, streamEngineConfiguration(), shape());
    const ExpertStreamMetrics report = engine.run(trace(1));
    nlohmann::json document = nlohmann::json::parse(report.jsonData());
    // Erasing by key does nothing when the key is absent, so these lines hold whether or not the
    // run filled the optional values.
    document["memory"].erase("processPeakResidentBytes");
    document["memory"].erase("processResidentBytes");
    document["expert"].erase("latency");
    EXPECT_NO_THROW((void)document.get<ExpertStreamMetrics>());
    // The notes are empty in this run, yet the key is still required: an empty list is written
    // out, not omitted.
    document.erase("notes");
    EXPECT_THROW((void)document.get<ExpertStreamMetrics>(), StrictReadError);
}

}  // namespace
}  // namespace corvane
