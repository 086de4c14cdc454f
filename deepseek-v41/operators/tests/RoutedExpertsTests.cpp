#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41ExpertReader.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabRead.hpp"
#include "deepseek-v41/experts/DeepSeekV41PooledExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41SlabExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41SplitExpertSource.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "deepseek-v41/operators/tests/V41ExpertTestSupport.hpp"
#include "deepseek-v41/operators/tests/V41RefusalTestSupport.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"

namespace corvane {
namespace {

using namespace v41test;
namespace Routed = DeepSeekV41RoutedExperts;
using tensor::array;
using Projection = DeepSeekV41ExpertProjection;
using Ids = std::vector<std::vector<std::int64_t>>;
using Phase = DeepSeekV4PhaseAccounting::Phase;

std::unique_ptr<DeepSeekV41ExpertReader> directReader() {
    using namespace v41testing;
    return std::make_unique<DeepSeekV41ExpertReader>(openBlock(goodArtifact(), plannedBlock().unit),
                                                     rootedAccess(goodArtifact()), true);
}

// Token t takes experts (3t + 5j) mod E for j < k, and token 1 names one expert twice.
Ids routedIds(std::int64_t tokens, std::int64_t k, std::int64_t experts) {
    Ids ids(static_cast<std::size_t>(tokens));
    for (std::int64_t t = 0; t < tokens; ++t)
        for (std::int64_t j = 0; j < k; ++j) ids[static_cast<std::size_t>(t)].push_back((3 * t + 5 * j) % experts);
    if (tokens > 1 && k > 1) ids[1][1] = ids[1][0];
    return ids;
}

struct Inputs {
    Seeded x;
    Ids ids;
    Seeded weights;
};

Inputs inputs(std::int64_t tokens, std::int64_t k) {
    const PlannedBlock& b = plannedBlock();
    return Inputs{seeded(41, {i32(tokens), i32(b.dim)}, -2, 2), routedIds(tokens, k, b.experts),
                  seeded(42, {i32(tokens), i32(k)}, 0.1, 1.0)};
}

std::vector<float> outputs(const Inputs& in, DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertSchedule schedule,
                           float limit = 0.0f,
                           DeepSeekV41ExpertActivation activation = DeepSeekV41ExpertActivation::exact,
                           DeepSeekV4PhaseAccounting* accounting = nullptr, bool bounds = true) {
    return hostFloats(Routed::expertOutputs(in.x.array, in.ids, in.weights.array, source, activation, bounds, schedule,
                                            limit, false, accounting));
}

// Every (token, slot) row against the float64 SwiGLU of its expert over the decoded MXFP4 weights,
// within 1e-5 of the largest reference magnitude; both schedules, with and without a clamp.
TEST(V41RoutedExpertsTest, BothSchedulesMatchTheReferenceInTokenOrder) {
    const PlannedBlock& b = plannedBlock();
    const std::int64_t T = 5, k = 3;
    const Inputs in = inputs(T, k);
    for (const float limit : {0.0f, 0.75f}) {
        std::vector<double> ref;
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t e = in.ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
                const auto row = v41reference::swiGLUExpert(in.x.matrix.row(t), b.matrix(Projection::gate, e),
                                                            b.matrix(Projection::up, e), b.matrix(Projection::down, e),
                                                            limit, in.weights.matrix.at(t, j));
                ref.insert(ref.end(), row.begin(), row.end());
            }
        for (const auto schedule : allDeepSeekV41ExpertSchedules) {
            SCOPED_TRACE(std::string(rawValue(schedule)) + " limit " + std::to_string(limit));
            auto source = memorySource();
            const array result =
                Routed::expertOutputs(in.x.array, in.ids, in.weights.array, *source, DeepSeekV41ExpertActivation::exact,
                                      false, schedule, limit, false, nullptr);
            EXPECT_EQ(result.shape(), (tensor::Shape{i32(T), i32(k), i32(b.dim)}));
            EXPECT_EQ(result.dtype(), tensor::float32);
            EXPECT_LE(relativeDifference(hostDoubles(result), ref), 1e-5);
        }
    }
}

// A pooled source over the planned block's unit: its own tile pool, stacks copied or adopted.
std::shared_ptr<DeepSeekV41PooledExpertSource> pooledSource(bool adopts) {
    using namespace v41testing;
    DeepSeekV41ExpertTilePool::Configuration configuration;
    configuration.slots = 8;
    configuration.workers = 2;
    configuration.open = rootedAccess(goodArtifact()).opener;
    configuration.verifiesTileDigests = true;
    configuration.readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    configuration.phaseAccounting =
        std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    configuration.stackScratchLimitBytes = 8 << 20;
    return std::make_shared<DeepSeekV41PooledExpertSource>(openBlock(goodArtifact(), plannedBlock().unit),
                                                           DeepSeekV41ExpertTilePool::create(configuration), adopts);
}

// A slab source over the planned block's unit: its own slab pool with a slot for every expert.
std::shared_ptr<DeepSeekV41SlabExpertSource> slabSource() {
    using namespace v41testing;
    const std::shared_ptr<DeepSeekV41BlockArtifact> block = openBlock(goodArtifact(), plannedBlock().unit);
    const std::int64_t tiles = block->expertTileCount(Projection::gate);
    DeepSeekV41ExpertSlabPool::Options options;
    options.slotsPerProjection = block->expertCount();
    options.expertsPerTile = tiles > 0 ? std::max<std::int64_t>(block->expertCount() / tiles, 1) : 1;
    options.workers = 2;
    options.fill = DeepSeekV41ExpertSlabRead::fill(rootedAccess(goodArtifact()), nullptr);
    options.readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    options.phaseAccounting =
        std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    return std::make_shared<DeepSeekV41SlabExpertSource>(
        block->unitID(), DeepSeekV41ExpertSlabPool::make(std::move(options)), nullptr,
        [block](std::int64_t expert, Projection projection) { return block->placement(expert, projection); });
}

// Every source over the same bytes gives bit-identical outputs in either schedule: the direct
// reader, the pooled source (copied and adopted stacks), the slab source, a split source (gate
// and up resident in a slab, down pooled) and the stacks in memory.
TEST(V41RoutedExpertsTest, EverySourceIsBitIdenticalToTheSameStacksInMemory) {
    const Inputs in = inputs(4, 2);
    auto memory = memorySource();
    const std::vector<float> tokenMajor = outputs(in, *memory, DeepSeekV41ExpertSchedule::tokenMajor);
    for (const auto schedule : allDeepSeekV41ExpertSchedules) {
        SCOPED_TRACE(rawValue(schedule));
        auto direct = directReader();
        EXPECT_EQ(outputs(in, *direct, schedule), tokenMajor) << "direct";
        for (const bool adopts : {false, true}) {
            auto pooled = pooledSource(adopts);
            EXPECT_EQ(outputs(in, *pooled, schedule), tokenMajor) << (adopts ? "pooled, adopted" : "pooled, copied");
        }
        auto slab = slabSource();
        EXPECT_EQ(outputs(in, *slab, schedule), tokenMajor) << "slab";
        DeepSeekV41SplitExpertSource split(slabSource(), {Projection::gate, Projection::up}, pooledSource(false));
        EXPECT_EQ(outputs(in, split, schedule), tokenMajor) << "split";
        auto again = memorySource();
        EXPECT_EQ(outputs(in, *again, schedule), tokenMajor) << "memory";
    }
}

TEST(V41RoutedExpertsTest, ApplySumsTheSlots) {
    const Inputs in = inputs(3, 2);
    auto source = memorySource();
    const array perSlot =
        Routed::expertOutputs(in.x.array, in.ids, in.weights.array, *source, DeepSeekV41ExpertActivation::exact, false,
                              DeepSeekV41ExpertSchedule::tokenMajor, 0, false, nullptr);
    auto again = memorySource();
    const array summed = Routed::apply(in.x.array, in.ids, in.weights.array, *again, DeepSeekV41ExpertActivation::exact,
                                       false, DeepSeekV41ExpertSchedule::tokenMajor, 0, false, nullptr);
    EXPECT_EQ(hostFloats(summed), hostFloats(tensor::sum(perSlot, 1)));
}

TEST(V41RoutedExpertsTest, ARepeatedExpertGetsOneRowPerSlotWithItsOwnWeight) {
    const PlannedBlock& b = plannedBlock();
    Inputs in = inputs(2, 2);
    ASSERT_EQ(in.ids[1][0], in.ids[1][1]);
    auto source = memorySource();
    const std::vector<float> y = outputs(in, *source, DeepSeekV41ExpertSchedule::expertMajor);
    const std::vector<float> w = hostFloats(in.weights.array);
    const auto D = static_cast<std::size_t>(b.dim);
    // Rows (1, 0) and (1, 1) differ only by their weights.
    for (std::size_t d = 0; d < D; ++d)
        EXPECT_NEAR(y[2 * D + d] * w[3], y[3 * D + d] * w[2], 1e-5 * (std::fabs(y[2 * D + d]) + 1e-6));
}

TEST(V41RoutedExpertsTest, OneTokenRunsTokenMajorWithoutAskingForRuns) {
    const Inputs in = inputs(1, 3);
    auto source = memorySource();
    outputs(in, *source, DeepSeekV41ExpertSchedule::expertMajor);
    EXPECT_EQ(source->runRequests, 0);
    EXPECT_EQ(source->routedSetOperands, 3);
    EXPECT_EQ(source->plainOperands, 0);
    EXPECT_EQ(source->prefetches, (std::vector<std::vector<std::int64_t>>{in.ids[0]}));
}

TEST(V41RoutedExpertsTest, ExpertMajorPrefetchesTheFirstRunThenEachNextAndUsesPlainOperands) {
    const Inputs in = inputs(6, 2);
    auto source = memorySource();
    outputs(in, *source, DeepSeekV41ExpertSchedule::expertMajor);
    EXPECT_EQ(source->runRequests, 1);
    EXPECT_EQ(source->routedSetOperands, 0);
    const auto runs = DeepSeekV41ExpertStaging::expertMajorRuns(
        [&] {
            std::vector<std::int64_t> all;
            for (const auto& row : in.ids) all.insert(all.end(), row.begin(), row.end());
            return all;
        }(),
        2, &DeepSeekV41ExpertStaging::identityKey);
    EXPECT_EQ(source->prefetches, runs);
    EXPECT_EQ(source->plainOperands, static_cast<std::int64_t>(3 * runs.size()));
}

// Bounded token-major work: T−1 synchronous evaluations and one asynchronous, at expertGather.
TEST(V41RoutedExpertsTest, BoundedTokenMajorEvaluatesEveryTokenButTheLastSynchronously) {
    const Inputs in = inputs(4, 2);
    auto source = memorySource();
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    outputs(in, *source, DeepSeekV41ExpertSchedule::tokenMajor, 0, DeepSeekV41ExpertActivation::exact, accounting.get(),
            true);
    const auto census = accounting->evalCensus()->snapshot();
    EXPECT_EQ(census->counts.at(DeepSeekV4EvalSite::expertGather), 3);
    EXPECT_EQ(census->asyncCounts.at(DeepSeekV4EvalSite::expertGather), 1);
    EXPECT_EQ(accounting->bracket(Phase::expertExpression).count, 4);
    EXPECT_EQ(accounting->bracket(Phase::expertActivationRound).count, 0);  // exact: no round trip
}

// 600 (token, slot) pairs on one expert: chunks of 256, 256 and 88, each evaluated, then the join.
TEST(V41RoutedExpertsTest, SixHundredPairsRunInChunksOf256And256And88) {
    EXPECT_EQ(Routed::chunkRanges(600),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 256}, {256, 512}, {512, 600}}));
    EXPECT_TRUE(Routed::chunkRanges(0).empty());
    const PlannedBlock& b = plannedBlock();
    const Seeded x = seeded(43, {600, i32(b.dim)});
    const Seeded w = seeded(44, {600, 1}, 0.1, 1.0);
    const Ids ids(600, std::vector<std::int64_t>{2});
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    auto source = memorySource();
    const array chunked =
        Routed::expertOutputs(x.array, ids, w.array, *source, DeepSeekV41ExpertActivation::exact, false,
                              DeepSeekV41ExpertSchedule::expertMajor, 0, false, accounting.get());
    EXPECT_EQ(accounting->evalCensus()->snapshot()->counts.at(DeepSeekV4EvalSite::expertGather), 4);
    auto tokenSource = memorySource();
    EXPECT_EQ(hostFloats(chunked),
              hostFloats(Routed::expertOutputs(x.array, ids, w.array, *tokenSource, DeepSeekV41ExpertActivation::exact,
                                               false, DeepSeekV41ExpertSchedule::tokenMajor, 0, false, nullptr)));
}

TEST(V41RoutedExpertsTest, ReferenceFP8RoundsInputsAndHiddenRows) {
    const Inputs in = inputs(3, 2);
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({});
    for (const auto schedule : allDeepSeekV41ExpertSchedules) {
        SCOPED_TRACE(rawValue(schedule));
        auto exactSource = memorySource();
        auto fp8Source = memorySource();
        const std::vector<float> exact = outputs(in, *exactSource, schedule);
        const std::vector<float> fp8 =
            outputs(in, *fp8Source, schedule, 0, DeepSeekV41ExpertActivation::referenceFP8, accounting.get());
        EXPECT_NE(exact, fp8);
        EXPECT_LE(relativeDifference(std::vector<double>(fp8.begin(), fp8.end()),
                                     std::vector<double>(exact.begin(), exact.end())),
                  0.1);
    }
    EXPECT_GT(accounting->bracket(Phase::expertActivationRound).count, 0);
}

// A width that is not a multiple of 32 fails in the FP8 round trip of the whole input (expert-major)
// with the round trip's own error, before any operand is asked for.
TEST(V41RoutedExpertsTest, ReferenceFP8RefusesAWidthOutsideItsBlocks) {
    const Seeded x = seeded(47, {2, 16});
    auto source = memorySource();
    EXPECT_EQ(v4Failure([&] {
                  Routed::expertOutputs(x.array, Ids{{0}, {1}}, seeded(48, {2, 1}).array, *source,
                                        DeepSeekV41ExpertActivation::referenceFP8, false,
                                        DeepSeekV41ExpertSchedule::expertMajor, 0, false, nullptr);
              }),
              "4: FP8 activation input must be real floating point with a positive last dimension divisible by "
              "block size 32; got [2, 16] float32");
    EXPECT_EQ(source->plainOperands, 0);
}

TEST(V41RoutedExpertsTest, RefusalsComeBeforeAnyWork) {
    const Inputs in = inputs(2, 2);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        array x;
        Ids ids;
        array weights;
        float limit;
        std::string message;
    };
    const array x = in.x.array;
    const array w = in.weights.array;
    const std::vector<Case> cases{
        {"empty input", tensor::zeros({0, 128}, tensor::float32), in.ids, w, 0,
         "routed experts: input must be a non-empty [tokens, dim] matrix, got [0, 128]"},
        {"ragged ids", x, Ids{{1, 2}, {3}}, w, 0,
         "routed experts: expert ids must be a rectangular row per input token"},
        {"too few rows", x, Ids{{1, 2}}, w, 0, "routed experts: expert ids must be a rectangular row per input token"},
        {"no slots", x, Ids{{}, {}}, tensor::zeros({2, 0}, tensor::float32), 0,
         "routed experts: expert ids must be a rectangular row per input token"},
        {"weights", x, in.ids, tensor::zeros({2, 3}, tensor::float32), 0,
         "routed experts: routing weights must be [2, 2], got [2, 3]"},
        {"negative limit", x, in.ids, w, -1.0f, "routed experts: SwiGLU limit must be finite and nonnegative"},
        {"infinite limit", x, in.ids, w, inf, "routed experts: SwiGLU limit must be finite and nonnegative"},
        {"NaN limit", x, in.ids, w, NAN, "routed experts: SwiGLU limit must be finite and nonnegative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = memorySource();
        EXPECT_EQ(v41Failure([&] {
                      Routed::expertOutputs(c.x, c.ids, c.weights, *source, DeepSeekV41ExpertActivation::exact, true,
                                            DeepSeekV41ExpertSchedule::expertMajor, c.limit, false, nullptr);
                  }),
                  v41Text(v41Experts, c.message));
        EXPECT_TRUE(source->prefetches.empty());
        EXPECT_EQ(source->runRequests + source->plainOperands + source->routedSetOperands, 0);
    }
    // −0 passes as no clamp.
    auto source = memorySource();
    auto plain = memorySource();
    EXPECT_EQ(outputs(in, *source, DeepSeekV41ExpertSchedule::tokenMajor, -0.0f),
              outputs(in, *plain, DeepSeekV41ExpertSchedule::tokenMajor, 0.0f));
}

TEST(V41RoutedExpertsTest, RunsThatDoNotNameEveryExpertOnceAreRefused) {
    // Tokens route {0, 1} and {2, 3}; k = 2.
    const PlannedBlock& b = plannedBlock();
    const Seeded x = seeded(45, {2, i32(b.dim)});
    const Seeded w = seeded(46, {2, 2}, 0.1, 1.0);
    const Ids ids{{0, 1}, {2, 3}};
    const std::vector<std::pair<const char*, DeepSeekV41RoutedExpertSource::Runs>> cases{
        {"repeat", {{0, 1}, {2, 2}, {3}}},       {"omission", {{0, 1}, {2}}},    {"empty run", {{0, 1}, {}, {2, 3}}},
        {"run longer than k", {{0, 1, 2}, {3}}}, {"stranger", {{0, 1}, {2, 9}}},
    };
    for (const auto& [name, runs] : cases) {
        SCOPED_TRACE(name);
        auto source = memorySource();
        source->runsOverride = runs;
        EXPECT_EQ(v41Failure([&] {
                      Routed::expertOutputs(x.array, ids, w.array, *source, DeepSeekV41ExpertActivation::exact, false,
                                            DeepSeekV41ExpertSchedule::expertMajor, 0, false, nullptr);
                  }),
                  v41Text(v41Experts,
                          "routed experts: the source's expert-major runs do not name every routed expert exactly "
                          "once in runs of at most 2"));
        EXPECT_EQ(source->plainOperands, 0);
    }
    // Runs in any order give the same token-ordered result.
    auto reversed = memorySource();
    reversed->runsOverride = DeepSeekV41RoutedExpertSource::Runs{{3, 2}, {1}, {0}};
    auto natural = memorySource();
    const auto run = [&](DeepSeekV41RoutedExpertSource& s) {
        return hostFloats(Routed::expertOutputs(x.array, ids, w.array, s, DeepSeekV41ExpertActivation::exact, false,
                                                DeepSeekV41ExpertSchedule::expertMajor, 0, false, nullptr));
    };
    EXPECT_EQ(run(*reversed), run(*natural));
}

TEST(V41RoutedExpertsTest, ScheduleRawValues) {
    EXPECT_EQ(rawValue(DeepSeekV41ExpertSchedule::expertMajor), "expertMajor");
    EXPECT_EQ(rawValue(DeepSeekV41ExpertSchedule::tokenMajor), "tokenMajor");
    EXPECT_EQ(expertScheduleFromRawValue("tokenMajor"), DeepSeekV41ExpertSchedule::tokenMajor);
    EXPECT_EQ(expertScheduleFromRawValue("TokenMajor"), std::nullopt);
    EXPECT_EQ(expertScheduleFromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace corvane
