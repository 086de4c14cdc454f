// The slab expert source of a generated block unit: stacks and gather operands over random routed
// sets with duplicates and tile pairs equal the generator's bytes, select agrees with the float64
// reference, routed sets and tile collisions are counted on gate requests, prefetch reads the
// scoped projections ahead, and refusals leave no slot held.
#include <gtest/gtest.h>

#include <random>

#include "deepseek-v41/experts/DeepSeekV41ExpertReader.hpp"
#include "deepseek-v41/experts/DeepSeekV41SlabExpertSource.hpp"
#include "deepseek-v41/experts/tests/SlabPoolFixture.hpp"

namespace corvane {
namespace {

using namespace v41slabtesting;

// Builds a slab expert source over a pooled block rig and checks it from four sides: bytes against
// planned stacks, selects against a float64 reference and a direct reader, request counters, and
// refusals. The helpers feed the tests: one wires a source to the rig's pool and block, the other
// draws reproducible expert sets. The placement callback holds its own shared pointer to the
// block, so the source does not depend on the rig for that lifetime. Counters live in the rig's
// pool, executor and phase accounting and add up across calls, so the order of requests within a
// test matters.
DeepSeekV41SlabExpertSource sourceOver(const PoolRig& rig, DeepSeekV41SlabExpertSource::OperandGuard guard = {}) {
    const std::shared_ptr<DeepSeekV41BlockArtifact> block = rig.block;
    return DeepSeekV41SlabExpertSource(
        block->unitID(), rig.pool, std::move(guard),
        [block](std::int64_t expert, Projection projection) { return block->placement(expert, projection); });
}

// Routed sets of k experts drawn from the block's, with a repeat and a tile pair in each.
std::vector<std::vector<std::int64_t>> routedSets(const PoolRig& rig, std::size_t count, std::uint32_t seed) {
    std::mt19937 draw(seed);
    std::uniform_int_distribution<std::int64_t> expert(0, rig.block->expertCount() - 1);
    std::vector<std::vector<std::int64_t>> sets;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t first = expert(draw);
        // The first expert stands at positions 0 and 2, so a duplicate is certain whatever the
        // second draw gives. With two experts per tile the partner follows, making sets of four;
        // otherwise they stay at three.
        std::vector<std::int64_t> set{first, expert(draw), first};
        if (rig.tiling.expertsPerTile == 2) set.push_back(rig.partnerOf(first));
        sets.push_back(set);
    }
    return sets;
}

TEST(V41SlabSource, StacksAndOperandsEqualTheGeneratorsBytesAndTheReference) {
    struct Case {
        const Tiling* tiling;
        bool verifies;
    };
    for (const Case& c : {Case{&pairs, true}, Case{&pairs, false}, Case{&singles, false}}) {
        SCOPED_TRACE(std::string(c.tiling->name) + (c.verifies ? " verified" : " runs only"));
        PoolRig rig(*c.tiling, 4, c.verifies);
        DeepSeekV41SlabExpertSource source = sourceOver(rig);
        std::uint32_t seed = 1;
        for (const std::vector<std::int64_t>& experts : routedSets(rig, 4, 7)) {
            for (const Projection projection : allDeepSeekV41ExpertProjections) {
                // A pair of packed bytes and scale bytes, in the order of the requested experts. A
                // duplicate takes up its own block again, so the expert counts below equal the
                // request's length, not the number of distinct experts.
                const auto expected = plannedStack(*c.tiling, "layers01", projection, experts);
                const MXFP4Weights stack = source.expertStacks(experts, projection);
                EXPECT_EQ(stack.experts(), std::optional<std::int64_t>(experts.size()));
                EXPECT_EQ(std::make_pair(arrayBytes(stack.packed()), arrayBytes(stack.scales())), expected);

                const auto operand = source.routedSetGatherOperand(experts, projection);
                ASSERT_EQ(operand->count(), static_cast<std::int64_t>(experts.size()));
                // These weights come from the pool, so the operand must carry a lease; one made
                // from a plain stack has none.
                EXPECT_NE(operand->lease(), nullptr);
                const MXFP4Weights copied = operand->stackedWeights();
                EXPECT_EQ(std::make_pair(arrayBytes(copied.packed()), arrayBytes(copied.scales())), expected);

                const std::int64_t rows = 2;
                const std::int64_t k = static_cast<std::int64_t>(experts.size());
                const std::vector<float> x =
                    seededInputs(static_cast<std::size_t>(rows * operand->inFeatures()), seed++);
                std::vector<std::int32_t> positions;
                for (std::int64_t r = 0; r < rows; ++r) {
                    // Each row starts one position later: for k = 4 the rows are 0,1,2,3 and
                    // 1,2,3,0. A select that ignored the row when looking up positions would fail
                    // on the second one.
                    for (std::int64_t j = 0; j < k; ++j) positions.push_back(static_cast<std::int32_t>((j + r) % k));
                }
                const tensor::array result = operand->select(
                    tensor::array(x.data(),
                                  {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(operand->inFeatures())}),
                    positions, {rows, k});
                expectSelectMatchesReference(result, x, positions, rows, k, expected.first, expected.second,
                                             operand->outFeatures(), operand->inFeatures());
            }
        }
        // Checked once the loops are done, when each operand has been evaluated and has gone out
        // of scope; a fence still pending here would mean the pool keeps waiting on finished work.
        EXPECT_EQ(rig.pool->pendingFences(), 0);
    }
}

// Both paths get the same block, input and positions, and the evaluated bytes are compared without
// a tolerance, so a different order of float operations on either side is enough to fail.
TEST(V41SlabSource, SelectIsBitIdenticalToTheDirectReaders) {
    for (const bool verifies : {true, false}) {
        PoolRig rig(pairs, 4, verifies);
        DeepSeekV41SlabExpertSource source = sourceOver(rig);
        DeepSeekV41ExpertReader reader(rig.block, rootedAccess(pairs.folder()), verifies);
        for (const std::vector<std::int64_t>& experts : routedSets(rig, 3, 11)) {
            for (const Projection projection : allDeepSeekV41ExpertProjections) {
                const auto slab = source.gatherOperand(experts, projection);
                const auto direct = reader.gatherOperand(experts, projection);
                const std::int64_t k = static_cast<std::int64_t>(experts.size());
                const std::vector<float> x = seededInputs(static_cast<std::size_t>(3 * slab->inFeatures()), 5);
                const tensor::array input(x.data(), {3, static_cast<std::int32_t>(slab->inFeatures())});
                std::vector<std::int32_t> positions;
                // Seven shares no factor with k = 4, so each row visits all positions, in the
                // order 0,3,2,1.
                for (std::int64_t i = 0; i < 3 * k; ++i) positions.push_back(static_cast<std::int32_t>((i * 7) % k));
                EXPECT_EQ(evaluatedBytes(slab->select(input, positions, {3, k})),
                          evaluatedBytes(direct->select(input, positions, {3, k})))
                    << (verifies ? "verified " : "runs only ") << rawValue(projection);
            }
        }
    }
}

TEST(V41SlabSource, OneExpertIsASingleMatrix) {
    PoolRig rig(pairs, 2, true);
    DeepSeekV41SlabExpertSource source = sourceOver(rig);
    const MXFP4Weights one = source.expertStacks({3}, Projection::down);
    // A one-expert request drops the leading expert axis: experts() is empty and the packed array
    // has two dimensions. Callers must not expect a stack of one here; two experts bring the axis
    // back.
    EXPECT_FALSE(one.experts().has_value());
    EXPECT_EQ(one.packed().ndim(), 2);
    const auto planned = plannedStack(pairs, "layers01", Projection::down, {3});
    EXPECT_EQ(std::make_pair(evaluatedBytes(one.packed()), evaluatedBytes(one.scales())), planned);
    EXPECT_EQ(source.routedSetExpertStacks({3, 4}, Projection::down).experts(), std::optional<std::int64_t>(2));
}

// A routed set is requested once per projection, so counting on gate alone counts it once. Of the
// four requests only the first is both a routed-set call and for gate; the up request and the
// plain gather and stack calls leave the counters alone.
TEST(V41SlabSource, RoutedSetsAndTheirTileCollisionsAreCountedOnGateRequests) {
    PoolRig rig(pairs, 4, true);
    DeepSeekV41SlabExpertSource source = sourceOver(rig);
    const std::int64_t partner = rig.partnerOf(0);
    (void)source.routedSetGatherOperand({0, partner, 5}, Projection::gate);
    (void)source.routedSetGatherOperand({0, partner, 5}, Projection::up);
    (void)source.gatherOperand({0, partner}, Projection::gate);
    (void)source.expertStacks({0, partner}, Projection::gate);
    DeepSeekV4PhaseMetrics metrics = rig.phaseAccounting->metrics();
    EXPECT_EQ(metrics.expertRoutedSetCount, 1);
    EXPECT_EQ(metrics.expertTileCollisionCount, 1);
    // Three sets raise the count from 1 to 4. Expert 0 and its partner share a tile but sit in
    // different sets, so the collision count stays at 1: collisions are judged within a set. The
    // runs still cover three distinct experts, which at width 2 takes two runs.
    const auto runs = source.expertMajorRuns({{0, 5}, {partner}, {}}, 2);
    metrics = rig.phaseAccounting->metrics();
    EXPECT_EQ(metrics.expertRoutedSetCount, 4) << "expert-major runs count every routed set, the empty one too";
    EXPECT_EQ(metrics.expertTileCollisionCount, 1);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.front().size() + runs.back().size(), 3u);
    EXPECT_GT(rig.phaseAccounting->bracket(DeepSeekV4PhaseAccounting::Phase::expertOperandBuild).count, 0);
}

TEST(V41SlabSource, PrefetchReadsTheScopedProjectionsAhead) {
    PoolRig rig(singles, 4, false);
    DeepSeekV41SlabExpertSource source = sourceOver(rig);
    EXPECT_EQ(source.scopedProjections(),
              (DeepSeekV41ProjectionScopedSource::Projections{Projection::gate, Projection::down, Projection::up}));
    // The scope has to be narrowed before the prefetch. Two experts in one projection give two
    // tasks and two tile reads, as each expert has its own tile in this tiling.
    source.setScopedProjections({Projection::up});
    source.prefetch({1, 2});
    // Prefetch only queues its reads; they happen when the executor is run.
    EXPECT_EQ(rig.executor->runAll(), 2);
    EXPECT_EQ(rig.pool->tileReads(), 2);
    (void)source.gatherOperand({1, 2}, Projection::up);
    EXPECT_EQ(rig.pool->tileHits(), 2);
    (void)source.gatherOperand({1}, Projection::gate);
    EXPECT_EQ(rig.pool->tileReads(), 3) << "gate was not prefetched";
    // The bracket counts prefetch calls, not the tiles they read.
    EXPECT_EQ(rig.phaseAccounting->bracket(DeepSeekV4PhaseAccounting::Phase::expertPrefetch).count, 1);
}

TEST(V41SlabSource, RefusalsHoldNoSlotAndReadNothing) {
    PoolRig rig(singles, 2, false);
    int guarded = 0;
    bool cancel = false;
    // The guard captures both variables by reference, so flipping cancel later changes what the
    // source's stored guard does.
    DeepSeekV41SlabExpertSource source = sourceOver(rig, [&] {
        ++guarded;
        if (cancel) throw DeepSeekV41Error::configuration("cancelled");
    });
    EXPECT_EQ(v41Refusal([&] { (void)source.gatherOperand({}, Projection::gate); }),
              "experts: expert source: asked for no experts");
    // An empty request is refused before the guard is called.
    EXPECT_EQ(guarded, 0);
    cancel = true;
    EXPECT_EQ(v41Refusal([&] { (void)source.gatherOperand({1}, Projection::gate); }), "configuration: cancelled");
    cancel = false;
    // Expert 1 is valid, yet the read counts below stay at zero: all placements are resolved
    // before the first read, so one bad expert stops the whole request.
    const std::string outside = v41Refusal([&] { (void)source.gatherOperand({1, 99}, Projection::gate); });
    EXPECT_NE(outside.find("99"), std::string::npos) << outside;
    // The bad placement surfaces in the prefetch call itself, with the same message as a gather,
    // and leaves no task queued.
    EXPECT_EQ(v41Refusal([&] { source.prefetch({99}); }), outside) << "a placement failure fails the prefetch";
    EXPECT_EQ(rig.executor->pending(), 0u);
    EXPECT_EQ(rig.reads(), 0);
    EXPECT_EQ(rig.pool->tileReads(), 0);
    // Two experts in separate tiles need two slots at once, so a slot kept by one of the refused
    // requests would show up here.
    const auto both = source.gatherOperand({0, 1}, Projection::gate);
    EXPECT_EQ(both->count(), 2) << "no slot was left held";
}

}  // namespace
}  // namespace corvane
