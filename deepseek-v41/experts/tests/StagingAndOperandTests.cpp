// The staging plan, expert-major runs, tile collisions and expected tile reads; gather operands made
// from stacks and single matrices, their refusals, stacked weights and the gathered product.
#include <gtest/gtest.h>

#include <map>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"
#include "deepseek-v41/experts/DeepSeekV41GatherOperand.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"

namespace corvane {
namespace {

using namespace v41experttesting;
using Staging = DeepSeekV41ExpertStaging;
using Runs = Staging::Runs;

// Checks the staging arithmetic first and the gather operand after it, all on small inputs whose
// results can be worked out by hand. Staging turns routed experts into tile slots, packs them into
// runs of bounded width and predicts tile reads; it gets slots and keys through callbacks, so maps
// and lambdas stand in for a real layout. The operand tests build seeded stacks, run selects
// against a float64 reference and compare exact refusal texts. A recording lease shows when an
// operand waits and what it fences.
TEST(V41ExpertStaging, PlanKeepsInputOrderAndNumbersDistinctTilesAscending) {
    const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> slots{{9, {4, 1}}, {4, {2, 0}}};
    const Staging plan({9, 4, 9}, [&](std::int64_t e) { return slots.at(e); });
    EXPECT_EQ(plan.tiles, (std::vector<std::int64_t>{2, 4}));
    // Expert 9 lies in tile 4 at place 1. Tiles are numbered by their index in the ascending list
    // {2, 4}, so tile 4 is number 1 and tile 2 is number 0. The repeated 9 keeps its own entry,
    // while its tile is listed once.
    const std::vector<Staging::Slot> expected{{9, 4, 1, 1}, {4, 2, 0, 0}, {9, 4, 1, 1}};
    EXPECT_EQ(plan.slots, expected);
}

// Slots are looked up while the plan is constructed, so an error thrown by the callback leaves the
// constructor with its text unchanged; the first expert having resolved makes no difference.
TEST(V41ExpertStaging, PlanPassesTheSlotErrorThrough) {
    EXPECT_EQ(v41Refusal([] {
                  (void)Staging({1, 2}, [](std::int64_t e) -> std::pair<std::int64_t, std::int64_t> {
                      if (e == 2) throw v41::expertsError("no slot for 2");
                      return {0, 0};
                  });
              }),
              "experts: no slot for 2");
}

// One packing case. A key is a pair of tile group and place within the group, and runs holds the
// expected result in exact order.
struct RunsCase {
    const char* name;
    std::vector<std::int64_t> experts;
    std::int64_t width;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> keys;
    Runs runs;
};

// Experts are deduplicated and ordered by key, then packed group by group. A group that does not
// fit in the rest of the current run opens a new one, even if that leaves room unused: at width 3,
// {10, 11} and {20, 21} become two runs of two. Only a group longer than the width is split.
TEST(V41ExpertStaging, ExpertMajorRunsKeepTileGroupsTogether) {
    const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> twoPairs{
        {10, {0, 0}}, {11, {0, 1}}, {20, {1, 0}}, {21, {1, 1}}};
    // In the case after a cut group, group 0 holds 1, 2 and 3 at width 2: {1, 2} is full, 3 opens
    // the next run, and 9 from group 5 still fits beside it, giving {3, 9}.
    const std::vector<RunsCase> cases{
        {"width one: one run per expert, by key", {21, 10, 20, 11}, 1, twoPairs, {{10}, {11}, {20}, {21}}},
        {"a group of two does not fit after two in width 3", {10, 11, 20, 21}, 3, twoPairs, {{10, 11}, {20, 21}}},
        {"width 4 holds both groups", {21, 20, 11, 10}, 4, twoPairs, {{10, 11, 20, 21}}},
        {"a group longer than the width is cut",
         {1, 2, 3, 4, 5},
         2,
         {{1, {7, 0}}, {2, {7, 1}}, {3, {7, 2}}, {4, {7, 3}}, {5, {7, 4}}},
         {{1, 2}, {3, 4}, {5}}},
        {"an expert routed three times is in one run", {10, 10, 10, 20}, 4, twoPairs, {{10, 20}}},
        {"small groups pack after a cut group",
         {1, 2, 3, 9},
         2,
         {{1, {0, 0}}, {2, {0, 1}}, {3, {0, 2}}, {9, {5, 0}}},
         {{1, 2}, {3, 9}}},
        {"ties on the key fall to the expert", {8, 6}, 1, {{8, {0, 0}}, {6, {0, 0}}}, {{6}, {8}}},
        {"no experts give no runs", {}, 2, {}, {}},
    };
    for (const RunsCase& c : cases) {
        const auto keys = c.keys;
        EXPECT_EQ(Staging::expertMajorRuns(c.experts, c.width, [&](std::int64_t e) { return keys.at(e); }), c.runs)
            << c.name;
    }
}

// The width is checked first, so even an empty expert list is refused at width 0, although at a
// valid width it simply gives no runs.
TEST(V41ExpertStaging, WidthBelowOneIsRefusedBeforeAnyKey) {
    bool asked = false;
    const auto key = [&](std::int64_t) {
        asked = true;
        return std::pair<std::int64_t, std::int64_t>{0, 0};
    };
    EXPECT_EQ(v41Refusal([&] { (void)Staging::expertMajorRuns({}, 0, key); }),
              "experts: staging: an expert-major run needs a width of at least one, got 0");
    EXPECT_EQ(v41Refusal([&] { (void)Staging::expertMajorRuns({1}, -3, key); }),
              "experts: staging: an expert-major run needs a width of at least one, got -3");
    EXPECT_FALSE(asked);
}

TEST(V41ExpertStaging, IdentityKeyCutsSortedDistinctExperts) {
    EXPECT_EQ(Staging::expertMajorRuns({7, 3, 5, 3, 1}, 2, &Staging::identityKey), (Runs{{1, 3}, {5, 7}}));
}

TEST(V41ExpertStaging, TileCollisionsCountTilesWithTwoOrMore) {
    const auto tileOf = [](std::int64_t e) { return e / 2; };
    // Halving maps these experts to tiles 0, 0, 1 and 2, so only tile 0 is shared.
    EXPECT_EQ(Staging::tileCollisions({0, 1, 2, 5}, tileOf), 1);
    // Tile 1 receives 3, 3 and 2 and still counts once; together with tile 0, holding 0 and 1,
    // that makes two. The result is a number of tiles, not of surplus experts.
    EXPECT_EQ(Staging::tileCollisions({3, 3, 0, 1, 2}, tileOf), 2);
    EXPECT_EQ(Staging::tileCollisions({}, tileOf), 0);
}

TEST(V41ExpertStaging, ExpectedTileReadsOfEightOfTwoHundredFiftySixInPairs) {
    // The chance that a given pair has neither of its experts among 8 drawn from 256 without
    // repeats. The other 1 - q, about 0.0616, times 128 tiles gives the 7.890 expected reads.
    const double q = (248.0 * 247.0) / (256.0 * 255.0);
    EXPECT_NEAR(q, 0.938358, 5e-7);
    EXPECT_DOUBLE_EQ(Staging::expectedTileReads(8, 256, 2), (1.0 - q) * 128.0);
    EXPECT_NEAR(Staging::expectedTileReads(8, 256, 2), 7.890, 5e-4);
    EXPECT_NEAR(Staging::expectedTileHits(8, 256, 2), 0.110, 5e-4);
    // Each routed expert either causes a read or finds its tile already read, so reads and hits
    // add up to k.
    EXPECT_DOUBLE_EQ(Staging::expectedTileReads(8, 256, 2) + Staging::expectedTileHits(8, 256, 2), 8.0);
}

TEST(V41ExpertStaging, ExpectedTileReadsGeometryEdges) {
    // With one expert per tile nothing is shared, and the expected reads are exactly k.
    EXPECT_DOUBLE_EQ(Staging::expectedTileReads(5, 16, 1), 5.0);
    // The largest k accepted is E - T, here 256 - 2 = 254; the first refused case below is one
    // above it.
    EXPECT_NO_THROW((void)Staging::expectedTileReads(254, 256, 2));
    struct Refused {
        const char* name;
        std::int64_t k, e, t;
    };
    for (const Refused& c :
         {Refused{"k = E - T + 1", 255, 256, 2}, Refused{"k = 0", 0, 256, 2}, Refused{"E not a multiple of T", 2, 9, 2},
          Refused{"T = 0", 1, 8, 0}, Refused{"E = 0", 1, 0, 1}}) {
        // Asked through the hits function, so the geometry check is shown to guard that entry as
        // well as the reads.
        EXPECT_EQ(v41Refusal([&] { (void)Staging::expectedTileHits(c.k, c.e, c.t); }),
                  "experts: staging: " + std::to_string(c.k) + " of " + std::to_string(c.e) + " experts in tiles of " +
                      std::to_string(c.t) + " is not a geometry an expectation is defined for")
            << c.name;
    }
}

// A stack of `count` seeded experts of 4 rows and 64 columns, with its bytes.
struct SeededStack {
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> scales;
    std::int64_t count;
    static constexpr std::int64_t rows = 4;
    static constexpr std::int64_t columns = 64;

    explicit SeededStack(std::int64_t n) : count(n) {
        std::uint32_t state = 77;
        // Two values share a packed byte, so one expert takes 4 * 64 / 2 = 128 bytes. The unsigned
        // state wraps on overflow, which is well defined and keeps the bytes the same on each run.
        for (std::int64_t i = 0; i < n * rows * columns / 2; ++i) {
            state = state * 1103515245u + 12345u;
            packed.push_back(static_cast<std::uint8_t>(state >> 16));
        }
        // One scale byte covers 32 values, so an expert has 8. The bytes cycle through 124 to 129,
        // and as 8 is no multiple of 6, expert 1 starts at 126 where expert 0 starts at 124;
        // swapped scales of these two would change the result.
        for (std::int64_t i = 0; i < n * rows * columns / 32; ++i) {
            scales.push_back(static_cast<std::uint8_t>(124 + i % 6));
        }
    }
    // With single set the expert axis is left out and the shape is one matrix of rows by columns,
    // which fits the bytes only when count is 1.
    MXFP4Weights weights(bool single = false) const {
        return MXFP4Weights::fromBytes(std::as_bytes(std::span(packed)), std::as_bytes(std::span(scales)),
                                       single ? std::nullopt : std::optional<std::int64_t>(count), rows, columns);
    }
};

TEST(V41GatherOperand, StackOperandIsTheStackItself) {
    const SeededStack stack(3);
    const MXFP4Weights weights = stack.weights();
    const auto operand = DeepSeekV41GatherOperand::make(weights);
    EXPECT_EQ(operand->count(), 3);
    EXPECT_EQ(operand->leadingIndex(), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(operand->outFeatures(), SeededStack::rows);
    EXPECT_EQ(operand->inFeatures(), SeededStack::columns);
    EXPECT_EQ(operand->lease(), nullptr);
    const MXFP4Weights stacked = operand->stackedWeights();
    // Equal array ids, not just equal bytes: a plain stack with the identity leading index is
    // handed back without a copy.
    EXPECT_EQ(stacked.packed().id(), weights.packed().id());
    EXPECT_EQ(stacked.scales().id(), weights.scales().id());
}

// The operand adds the missing leading axis itself, so callers of select can treat one expert like
// a stack, with a positions shape of [rows, 1].
TEST(V41GatherOperand, SingleMatrixBecomesAStackOfOneAcceptingOnlyPositionZero) {
    const SeededStack stack(1);
    const auto operand = DeepSeekV41GatherOperand::make(stack.weights(true));
    EXPECT_EQ(operand->count(), 1);
    EXPECT_EQ(operand->weights().experts(), std::optional<std::int64_t>(1));
    const std::vector<float> x = seededInputs(2 * SeededStack::columns, 3);
    const tensor::array input(x.data(), {2, static_cast<std::int32_t>(SeededStack::columns)}, tensor::float32);
    expectSelectMatchesReference(operand->select(input, {0, 0}, {2, 1}), x, {0, 0}, 2, 1, stack.packed, stack.scales,
                                 SeededStack::rows, SeededStack::columns);
    EXPECT_EQ(v41Refusal([&] {
                  (void)operand->select(input, {0, 1}, {2, 1});
              }),
              "experts: gather operand: position 1 is outside this operand's 1 experts");
}

TEST(V41GatherOperand, SelectRefusesPositionsThatDoNotFillTheShape) {
    const SeededStack stack(3);
    const auto operand = DeepSeekV41GatherOperand::make(stack.weights());
    const std::vector<float> x = seededInputs(2 * SeededStack::columns, 4);
    const tensor::array input(x.data(), {2, static_cast<std::int32_t>(SeededStack::columns)}, tensor::float32);
    struct Case {
        const char* name;
        std::vector<std::int32_t> positions;
        std::vector<std::int64_t> shape;
        std::string refusal;
    };
    // The shape is checked before any position: the first case also holds a 9, yet the fill
    // message wins. A matching product is not enough, since {1, 2, 1} and {-1, -2} both multiply
    // to 2 and are refused; the shape needs exactly two entries, none negative.
    const std::vector<Case> cases{
        {"five positions for [2, 3], one of them out of range",
         {0, 1, 2, 9, 0},
         {2, 3},
         "experts: gather operand: 5 positions do not fill shape [2, 3]"},
        {"a shape of three entries",
         {0, 1},
         {1, 2, 1},
         "experts: gather operand: 2 positions do not fill shape [1, 2, 1]"},
        {"negative entries whose product matches",
         {0, 1},
         {-1, -2},
         "experts: gather operand: 2 positions do not fill shape [-1, -2]"},
        {"a position equal to count",
         {0, 1, 2, 3, 0, 1},
         {2, 3},
         "experts: gather operand: position 3 is outside this operand's 3 experts"},
        {"a negative position",
         {0, -1},
         {2, 1},
         "experts: gather operand: position -1 is outside this operand's 3 experts"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v41Refusal([&] { (void)operand->select(input, c.positions, c.shape); }), c.refusal) << c.name;
    }
}

TEST(V41GatherOperand, SelectMatchesTheFloat64Reference) {
    const SeededStack stack(4);
    const auto operand = DeepSeekV41GatherOperand::make(stack.weights());
    const std::vector<float> x = seededInputs(3 * SeededStack::columns, 5);
    const tensor::array input(x.data(), {3, static_cast<std::int32_t>(SeededStack::columns)}, tensor::float32);
    // Read as [3, 2], row 0 uses experts 3 and 0, row 1 uses expert 1 twice, and row 2 uses 2 and
    // 3, so repeats within a row and across rows are both covered.
    const std::vector<std::int32_t> positions{3, 0, 1, 1, 2, 3};
    expectSelectMatchesReference(operand->select(input, positions, {3, 2}), x, positions, 3, 2, stack.packed,
                                 stack.scales, SeededStack::rows, SeededStack::columns);
}

// A lease that records what the operand asked of it.
struct RecordingLease final : DeepSeekV41GatherOperandLease {
    int waits = 0;
    std::vector<tensor::array> fences;
    void waitForLatest() override { ++waits; }
    void addFence(const tensor::array& output) override { fences.push_back(output); }
};

TEST(V41GatherOperand, LeadingIndexPicksRowsAndTheLeaseIsWaitedForAndFenced) {
    const SeededStack stack(4);
    auto lease = std::make_shared<RecordingLease>();
    const auto operand = DeepSeekV41GatherOperand::make(stack.weights(), {2, 0}, lease);
    // The count follows the leading index, not the stack of four, so position 2 is refused below
    // although the stack has a block 2.
    EXPECT_EQ(operand->count(), 2);
    const std::vector<float> x = seededInputs(SeededStack::columns, 6);
    const tensor::array input(x.data(), {1, static_cast<std::int32_t>(SeededStack::columns)}, tensor::float32);
    EXPECT_EQ(v41Refusal([&] {
                  (void)operand->select(input, {2}, {1, 1});
              }),
              "experts: gather operand: position 2 is outside this operand's 2 experts");
    // Positions are checked before the lease is touched; a refused select neither waits nor leaves
    // a fence.
    EXPECT_EQ(lease->waits, 0);
    const tensor::array result = operand->select(input, {1, 0}, {1, 2});
    EXPECT_EQ(lease->waits, 1);
    ASSERT_EQ(lease->fences.size(), 1u);
    // The fence is put on the very array that select returns, not on an intermediate one, so it
    // covers the whole computation that reads the leased weights.
    EXPECT_EQ(lease->fences[0].id(), result.id());
    // Position 1 is row block 0, position 0 row block 2.
    expectSelectMatchesReference(result, x, {0, 2}, 1, 2, stack.packed, stack.scales, SeededStack::rows,
                                 SeededStack::columns);

    const MXFP4Weights stacked = operand->stackedWeights();
    EXPECT_EQ(stacked.experts(), std::optional<std::int64_t>(2));
    const std::size_t expertPacked = SeededStack::rows * SeededStack::columns / 2;
    // Leading index {2, 0} puts bytes 256 to 383 of the stack first, then bytes 0 to 127.
    std::vector<std::uint8_t> expected(stack.packed.begin() + 2 * expertPacked,
                                       stack.packed.begin() + 3 * expertPacked);
    expected.insert(expected.end(), stack.packed.begin(), stack.packed.begin() + expertPacked);
    // The gathered copy is already evaluated when stackedWeights returns; this is asked before
    // anything here reads its bytes.
    EXPECT_TRUE(stacked.packed().is_available());
    EXPECT_EQ(arrayBytes(stacked.packed()), expected);
}

// The largest valid index is one below the stack size, here 1. It is checked when the operand is
// made, so a bad index never reaches a select.
TEST(V41GatherOperand, LeadingIndexOutsideTheStackIsRefused) {
    const SeededStack stack(2);
    EXPECT_EQ(v41Refusal([&] {
                  (void)DeepSeekV41GatherOperand::make(stack.weights(), {0, 2}, nullptr);
              }),
              "experts: gather operand: leading index 2 is outside its 2-expert stack");
}

}  // namespace
}  // namespace corvane
