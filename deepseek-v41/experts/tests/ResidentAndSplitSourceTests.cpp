// Resident slab sizing, and the split source that routes resident projections to a slab source over
// the block's resident pool and the others to the streaming source.
#include <gtest/gtest.h>

#include "deepseek-v41/experts/DeepSeekV41ResidentExperts.hpp"
#include "deepseek-v41/experts/DeepSeekV41SplitExpertSource.hpp"
#include "deepseek-v41/experts/tests/SlabPoolFixture.hpp"

namespace corvane {
namespace {

using namespace v41slabtesting;
namespace Resident = DeepSeekV41ResidentExperts;

// A verified slot holds a whole tile, so the count is experts divided by experts per tile, rounded
// up: 5 experts in pairs need 3 slots, the last one half used. Without verification each expert's
// run is placed alone and takes its own slot, so 5 stay 5.
TEST(V41ResidentExperts, SlotCounts) {
    struct Case {
        const char* name;
        std::int64_t experts, expertsPerTile;
        bool verifies;
        std::int64_t slots;
    };
    // The last case guards the rounding. Adding expertsPerTile - 1 before dividing would pass
    // INT64_MAX, while dividing first and adding 1 for the remainder gives 2^62, which fits.
    for (const Case& c : {Case{"verified pairs round up", 5, 2, true, 3}, Case{"runs take a slot each", 5, 2, false, 5},
                          Case{"experts per tile below 1 count as 1", 5, 0, true, 5}, Case{"no experts", 0, 2, true, 0},
                          Case{"the largest count does not overflow", INT64_MAX, 2, true, INT64_MAX / 2 + 1}}) {
        EXPECT_EQ(Resident::slotCount(c.experts, c.expertsPerTile, c.verifies), c.slots) << c.name;
    }
}

// Five verified experts in pairs make 3 slots of 2, so 6 rows. Their packed bytes, 36,000, pass
// one page and round up to 3 pages, or 49,152. Their 2,250 scale bytes stay under one page and are
// kept as they are.
TEST(V41ResidentExperts, ReservedBytes) {
    constexpr std::int64_t page = 16384;
    EXPECT_EQ(Resident::reservedBytes(5, 2, true, 6000, 375, page), 51402u) << "49,152 packed and 2,250 scale";
    EXPECT_EQ(Resident::packedReservedBytes(5, 2, true, 6000, page), 49152u);
    // Three single rows take 18,000 packed bytes, rounded to 32,768, plus 1,125 scale bytes.
    EXPECT_EQ(Resident::reservedBytes(3, 1, false, 6000, 375, page), 33893u);
    // Zero experts is a valid answer of 0 bytes. An empty optional is kept for input that has no
    // answer: a negative size, a page of 0, or a product past the 64-bit range.
    EXPECT_EQ(Resident::reservedBytes(0, 2, true, 6000, 375, page), 0u);
    EXPECT_EQ(Resident::reservedBytes(5, 2, true, -1, 375, page), std::nullopt);
    EXPECT_EQ(Resident::reservedBytes(5, 2, true, 6000, 375, 0), std::nullopt);
    EXPECT_EQ(Resident::reservedBytes(INT64_MAX, 1, false, 2, 0, page), std::nullopt);
}

// A resident pool and a streaming pool over the same block, each with its slab source.
struct SplitRig {
    // The rigs come before the sources because members are initialized in declaration order and
    // each source takes its rig's pool. Each rig has its own queue and accounting, so a count
    // shows which side a request was routed to.
    PoolRig residentRig{pairs, 8, true};
    PoolRig streamedRig{pairs, 8, true};
    std::shared_ptr<DeepSeekV41SlabExpertSource> resident = source(residentRig);
    std::shared_ptr<DeepSeekV41SlabExpertSource> streamed = source(streamedRig);

    static std::shared_ptr<DeepSeekV41SlabExpertSource> source(const PoolRig& rig) {
        // The placement callback captures its own shared pointer to the block, so it does not
        // depend on the rig staying alive.
        const std::shared_ptr<DeepSeekV41BlockArtifact> block = rig.block;
        return std::make_shared<DeepSeekV41SlabExpertSource>(
            block->unitID(), rig.pool, nullptr,
            [block](std::int64_t expert, Projection projection) { return block->placement(expert, projection); });
    }
};

TEST(V41SplitExpertSource, ResidentProjectionsGoToTheResidentSourceAndTheRestStream) {
    SplitRig rig;
    // Building the split narrows the scope of both sources passed in: the resident one gets the
    // listed projections and the streamed one gets the rest.
    DeepSeekV41SplitExpertSource split(rig.resident, {Projection::gate, Projection::up}, rig.streamed);
    EXPECT_EQ(rig.resident->scopedProjections(),
              (DeepSeekV41ProjectionScopedSource::Projections{Projection::gate, Projection::up}));
    EXPECT_EQ(rig.streamed->scopedProjections(), (DeepSeekV41ProjectionScopedSource::Projections{Projection::down}));

    split.prefetch({1, 6});
    EXPECT_EQ(rig.residentRig.executor->pending(), 4u) << "gate and up of two tiles";
    EXPECT_EQ(rig.streamedRig.executor->pending(), 2u) << "down of two tiles";
    // Both queues are drained before any stack is asked for, so the reads counted below all come
    // from the prefetch.
    rig.residentRig.executor->runAll();
    rig.streamedRig.executor->runAll();

    // Expert 6 appears twice and out of order, so the stacks must follow the request and repeat
    // its row.
    const std::vector<std::int64_t> experts{6, 1, 6};
    for (const Projection projection : allDeepSeekV41ExpertProjections) {
        const auto expected = plannedStack(pairs, "layers01", projection, experts);
        const MXFP4Weights stack = split.expertStacks(experts, projection);
        EXPECT_EQ(std::make_pair(arrayBytes(stack.packed()), arrayBytes(stack.scales())), expected);
        const auto operand = split.routedSetGatherOperand(experts, projection);
        const MXFP4Weights copied = operand->stackedWeights();
        EXPECT_EQ(std::make_pair(arrayBytes(copied.packed()), arrayBytes(copied.scales())), expected);
    }
    // Each projection is gathered twice in the loop, and each gather touches the two prefetched
    // tiles, which makes 4 hits a projection: 8 for gate and up, 4 for down. The reads stay at the
    // 4 and 2 of the prefetch.
    EXPECT_EQ(rig.residentRig.pool->tileReads(), 4);
    EXPECT_EQ(rig.streamedRig.pool->tileReads(), 2);
    EXPECT_EQ(rig.residentRig.pool->tileHits(), 8) << "gate and up served from the resident slab";
    EXPECT_EQ(rig.streamedRig.pool->tileHits(), 4);
    // The loop made six requests for the same experts, yet they count as one routed set, on the
    // side that owns gate.
    EXPECT_EQ(rig.residentRig.phaseAccounting->metrics().expertRoutedSetCount, 1) << "gate is counted resident";
    EXPECT_EQ(rig.streamedRig.phaseAccounting->metrics().expertRoutedSetCount, 0);

    (void)split.expertMajorRuns({{1, 6}}, 4);
    EXPECT_EQ(rig.residentRig.phaseAccounting->metrics().expertRoutedSetCount, 2) << "runs go to the gate's source";
}

TEST(V41SplitExpertSource, AllResidentNeverPrefetchesThroughTheStreamedSource) {
    SplitRig rig;
    DeepSeekV41SplitExpertSource split(rig.resident, {Projection::gate, Projection::down, Projection::up},
                                       rig.streamed);
    // With every projection resident, the streamed source is left with an empty scope and must
    // queue nothing, while the resident side queues one tile for each of three projections.
    EXPECT_TRUE(rig.streamed->scopedProjections().empty());
    split.prefetch({2});
    EXPECT_EQ(rig.residentRig.executor->pending(), 3u);
    EXPECT_EQ(rig.streamedRig.executor->pending(), 0u);
    (void)split.expertMajorRuns({{2}}, 1);
    EXPECT_EQ(rig.residentRig.phaseAccounting->metrics().expertRoutedSetCount, 1);
}

TEST(V41SplitExpertSource, ADownOnlyResidentSetRoutesRunsToTheStreamedSourceAndRefusesNoProjection) {
    SplitRig rig;
    // Gate is not in the resident set here, so the runs and their routed set count move to the
    // streamed side.
    DeepSeekV41SplitExpertSource split(rig.resident, {Projection::down}, rig.streamed);
    (void)split.expertMajorRuns({{2, 3}}, 2);
    EXPECT_EQ(rig.streamedRig.phaseAccounting->metrics().expertRoutedSetCount, 1);
    EXPECT_EQ(rig.residentRig.phaseAccounting->metrics().expertRoutedSetCount, 0);
    // Expert 99 lies outside the block. The streamed queue stays empty, so a prefetch that fails
    // on the resident side leaves no streamed fills behind.
    const std::string outside = v41Refusal([&] { split.prefetch({99}); });
    EXPECT_NE(outside.find("99"), std::string::npos) << "the resident source's error stops the prefetch";
    EXPECT_EQ(rig.streamedRig.executor->pending(), 0u);
    // An empty resident set is refused when the split is constructed, before any request is made.
    EXPECT_EQ(v41Refusal([&] { DeepSeekV41SplitExpertSource(rig.resident, {}, rig.streamed); }),
              "experts: expert source: a split source needs at least one resident projection");
}

}  // namespace
}  // namespace corvane
