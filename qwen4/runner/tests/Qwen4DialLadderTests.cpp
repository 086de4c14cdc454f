/*
 * Checks how a dial ladder prices its memory rungs and chooses a plan for a budget. Most tests ask
 * rungBudgets for the smallest budget of each rung, then feed those figures, or one byte less,
 * back into plan or largestFittingPositions. This ties the pricing and the choice together without
 * fixed byte counts. Each test builds its own ladder from the planned fixtures and changes only
 * the fields it studies.
 */
#include <gtest/gtest.h>

#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "qwen4/runner/tests/Qwen4RunnerFixtures.hpp"
#include "qwen4/state/Qwen4PassTransient.hpp"

namespace corvane {
namespace {

using namespace qwen4runnertesting;

// Sets just the first four members; holdings and the cache bound keep their defaults until a test
// assigns them.
Qwen4DialLadder ladder(std::optional<std::uint64_t> ceiling = {}) {
    return Qwen4DialLadder{plannedCensus(), plannedConfig(), plannedPolicy(), ceiling};
}

// The bytes the everything rung keeps resident, used as the exact edge for the ceiling test.
std::uint64_t everythingPins(const Qwen4ByteCensus& census) {
    return census.layerDenseBytes + census.finalMixerBytes + census.headBytes + census.routedExpertBytes;
}

TEST(Qwen4DialLadderTests, ACeilingBelowEverythingLeavesThreeRungs) {
    const Qwen4ByteCensus census = plannedCensus();
    using Rungs = std::vector<Qwen4MemoryRung>;
    const Rungs four{Qwen4MemoryRung::floor, Qwen4MemoryRung::layerDense, Qwen4MemoryRung::layerDenseAndHead,
                     Qwen4MemoryRung::everything};
    const Rungs three(four.begin(), four.begin() + 3);
    EXPECT_EQ(ladder().rungs(), four);
    // The ceiling is inclusive: a total equal to it keeps the top rung, and one byte less drops
    // it.
    EXPECT_EQ(ladder(everythingPins(census)).rungs(), four);
    EXPECT_EQ(ladder(everythingPins(census) - 1).rungs(), three);
}

TEST(Qwen4DialLadderTests, PlanTakesTheRichestFittingRung) {
    for (const bool capped : {false, true}) {
        // A ceiling of 1 byte removes only the everything rung; the other three stay whatever
        // their size.
        const Qwen4DialLadder dial = ladder(capped ? std::optional<std::uint64_t>(1) : std::nullopt);
        const auto budgets = dial.rungBudgets(100);
        ASSERT_EQ(budgets.size(), capped ? 3u : 4u);
        // One byte under the floor's minimum no plan exists, so the result is empty.
        EXPECT_FALSE(dial.plan(budgets.front().second - 1, 100));
        for (std::size_t i = 0; i < budgets.size(); ++i) {
            // At each rung's minimum the richest rung whose minimum is within the budget wins.
            std::optional<Qwen4MemoryRung> richest;
            for (const auto& entry : budgets)
                if (entry.second <= budgets[i].second) richest = entry.first;
            const std::optional<Qwen4MemoryPlan> plan = dial.plan(budgets[i].second, 100);
            ASSERT_TRUE(plan) << rawValue(budgets[i].first);
            EXPECT_EQ(plan->rung, richest) << rawValue(budgets[i].first);
            EXPECT_LE(plan->requiredBudgetBytes(), budgets[i].second);
            EXPECT_EQ(plan->contextPositions(), 100);
        }
    }
}

// A run's ladder starts from what the process holds: every rung's price carries it, so the same
// plan needs that much more budget, and a budget the holdings already fill plans nothing.
TEST(Qwen4DialLadderTests, WhatTheProcessHoldsAtEntryIsPartOfEveryPrice) {
    const Qwen4DialLadder bare = ladder();
    // Both ladders are alike except for the two holdings fields, so any difference in price comes
    // from those.
    Qwen4DialLadder held = ladder();
    held.residentAtEntryBytes = 40'000'000;
    held.processAllowanceBytes = Qwen4MemoryPlan::runProcessAllowanceBytes;
    const std::uint64_t holdings = held.residentAtEntryBytes + held.processAllowanceBytes;
    EXPECT_EQ(held.processHoldings(), holdings);
    for (const auto& [rung, bytes] : bare.rungBudgets(100)) {
        // This overload takes the rung as given and returns a plan directly; the one without a
        // rung chooses and may return nothing.
        const Qwen4MemoryPlan plan = held.plan(rung, 100, bytes + holdings);
        EXPECT_EQ(plan.residentAtEntryBytes, held.residentAtEntryBytes) << rawValue(rung);
        EXPECT_EQ(plan.processAllowanceBytes, held.processAllowanceBytes) << rawValue(rung);
        // The holdings add to the price byte for byte, with no rounding or scaling.
        EXPECT_EQ(plan.requiredBudgetBytes(), bytes + holdings) << rawValue(rung);
    }
    const std::uint64_t floor = bare.rungBudgets(100).front().second;
    EXPECT_TRUE(bare.plan(floor, 100));
    EXPECT_FALSE(held.plan(floor, 100)) << "the holdings take the floor's room";
    const std::optional<Qwen4MemoryPlan> plan = held.plan(floor + holdings, 100);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->rung, Qwen4MemoryRung::floor);
    EXPECT_LE(plan->requiredBudgetBytes(), floor + holdings);
    // A budget equal to the holdings leaves nothing for the model, so not even one position fits.
    EXPECT_FALSE(held.largestFittingPositions(holdings));
    // Raising the budget by exactly the holdings restores the same reach as the bare ladder.
    EXPECT_EQ(held.largestFittingPositions(floor + holdings), bare.largestFittingPositions(floor));
}

// A ladder whose cache follows the pass prices and sets a cache of the arrays of the largest pass
// the block allows, never above the policy's, and never below the pass the plan chose.
TEST(Qwen4DialLadderTests, ACacheBoundedByThePassHoldsTheLargestPassOfTheBlock) {
    struct Case {
        const char* name;
        std::uint64_t policyCacheBytes;
        std::int64_t prefillTokens;
    };
    // The order matters: the first three blocks grow from 1 to 16 to 100 ids, and the check
    // against the previous cache relies on it. The last case sets a policy cache of 2,000 bytes to
    // test the other side of the minimum.
    const Case cases[] = {
        {"one-id block", 1ull << 40, 1},
        {"short block", 1ull << 40, 16},
        {"whole context", 1ull << 40, 100},
        {"policy's cache below the pass", 2'000, 100},
    };
    std::uint64_t previous = 0;
    for (const Case& c : cases) {
        Qwen4DialLadder dial = ladder();
        dial.policy.mlxCacheBytes = c.policyCacheBytes;
        dial.cacheBoundedByPass = true;
        for (const auto& [rung, bytes] : dial.rungBudgets(100)) {
            // Twice the rung's minimum gives the plan room beyond its cheapest form.
            const Qwen4MemoryPlan plan = dial.plan(rung, 100, bytes * 2, c.prefillTokens);
            // Recomputes the expected size independently of the plan, for the longest pass
            // allowed: the smaller of the 100 positions and the block. A 16-id block is therefore
            // estimated at 16 tokens.
            const std::uint64_t passArrays =
                Qwen4PassTransient::estimate(dial.config, std::min<std::int64_t>(100, c.prefillTokens), 100,
                                             dial.policy.activationBytes, rung == Qwen4MemoryRung::everything,
                                             Qwen4MemoryPlan::attentionScoreAllowanceBytes,
                                             dial.census.embeddingReadBytesPerToken())
                    .peakBytes();
            EXPECT_EQ(plan.mlxCacheBytes, std::min(c.policyCacheBytes, passArrays)) << c.name << ", " << rawValue(rung);
            // The lower bound holds only while the policy leaves room for the pass; a smaller
            // policy cache is allowed to fall below it.
            if (c.policyCacheBytes > passArrays) {
                EXPECT_GE(plan.mlxCacheBytes, plan.passTransient.peakBytes()) << c.name << ", " << rawValue(rung);
            }
            // Only the floor rung is compared across cases, since sizes from different rungs would
            // not show the effect of block length alone.
            if (rung == Qwen4MemoryRung::floor && c.policyCacheBytes > passArrays) {
                EXPECT_GT(plan.mlxCacheBytes, previous) << c.name << ": a longer block, a larger cache";
                previous = plan.mlxCacheBytes;
            }
        }
        // The control: the same policy with the bound left off must pass its cache size through
        // unchanged.
        Qwen4DialLadder bare = ladder();
        bare.policy.mlxCacheBytes = c.policyCacheBytes;
        EXPECT_EQ(bare.plan(Qwen4MemoryRung::floor, 100, std::nullopt, c.prefillTokens).mlxCacheBytes,
                  c.policyCacheBytes)
            << c.name << ": without the bound the policy's cache stands";
    }
}

TEST(Qwen4DialLadderTests, PositionsOutsideTheModelAndAtZero) {
    const Qwen4DialLadder dial = ladder();
    // The budget is 2^63 - 1 bytes, so the refusal can come only from the position count being one
    // past the model's maximum.
    EXPECT_FALSE(dial.plan(~0ull >> 1, dial.config.maximumPositionCount + 1));
    const std::optional<Qwen4MemoryPlan> zero = dial.plan(~0ull >> 1, 0);
    ASSERT_TRUE(zero);
    // Zero positions are planned as one, not refused.
    EXPECT_EQ(zero->contextPositions(), 1);
    EXPECT_EQ(zero->rung, Qwen4MemoryRung::everything);
}

TEST(Qwen4DialLadderTests, AFloorOnlyBudgetGivesAFloorPlanWithShortPasses) {
    const Qwen4DialLadder dial = ladder();
    // The first entry is the floor rung, so this budget is the least that can hold 200 positions.
    const std::uint64_t floor = dial.rungBudgets(200).front().second;
    const std::optional<Qwen4MemoryPlan> plan = dial.plan(floor, 200);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->rung, Qwen4MemoryRung::floor);
    // With no bytes to spare the plan must shorten its passes, to at most 16 tokens here, instead
    // of failing.
    EXPECT_LE(plan->passTokens, 16);
}

TEST(Qwen4DialLadderTests, RungBudgetsIgnoreTheDeviceCeiling) {
    Qwen4DialLadder small = ladder();
    // The two ceilings are the extremes of the range, so any influence on the prices would show up
    // in the comparison.
    small.policy.deviceCeilingBytes = 1;
    Qwen4DialLadder large = ladder();
    large.policy.deviceCeilingBytes = ~0ull;
    EXPECT_EQ(small.rungBudgets(64), large.rungBudgets(64));
    // The mtpDense rung exists in the enumeration but must not be offered by this ladder.
    for (const auto& entry : large.rungBudgets(64)) EXPECT_NE(entry.first, Qwen4MemoryRung::mtpDense);
    // Above the model's maximum the budgets are those of the maximum.
    EXPECT_EQ(large.rungBudgets(1'000'000), large.rungBudgets(large.config.maximumPositionCount));
}

TEST(Qwen4DialLadderTests, FloorBudgetsAndReach) {
    Qwen4DialLadder dial = ladder();
    const std::uint64_t floor = dial.floorBudgetBytes(10);
    // The floor budget for 10 tokens equals the floor plan at the model's full context, so the
    // argument does not lower the price. The budget of 0 passed here shows that a plan for a named
    // rung is returned even when it does not fit.
    EXPECT_EQ(floor, dial.plan(Qwen4MemoryRung::floor, dial.config.maximumPositionCount, 0).requiredBudgetBytes());
    EXPECT_THROW((void)dial.floorBudgetBytes(-1), std::invalid_argument);
    // The limit itself is already out of range; accepted counts run from 0 to one below it.
    EXPECT_THROW((void)dial.floorBudgetBytes(Qwen4DialLadder::conversationTokenLimit), std::invalid_argument);

    const Qwen4ByteCensus& census = dial.census;
    const std::uint64_t cap = census.headWindowCap();
    const auto geometry = census.streamGeometry(false, false, static_cast<std::int64_t>(cap));
    // The allowance is the head tiles beyond the first plus the read-ahead, which never exceeds
    // one full cycle. The cap is unsigned, so the fixture must provide at least one tile for cap -
    // 1 to hold.
    EXPECT_EQ(
        dial.floorStreamingAllowanceBytes(),
        (cap - 1) * census.headTileBytes + std::min(geometry.cycleBytes, geometry.stepBytes * geometry.defaultDepth));

    const std::uint64_t onePosition = dial.rungBudgets(1).front().second;
    // One byte below the price of a single position gives no value, not a reach of 0.
    EXPECT_FALSE(dial.largestFittingPositions(onePosition - 1));
    // Closes the loop with the first check: the floor budget, priced at full context, must also
    // reach it.
    const std::int64_t reach = *dial.largestFittingPositions(floor);
    EXPECT_EQ(reach, dial.config.maximumPositionCount);
    EXPECT_EQ(dial.floorReadBytesPerToken(), census.floorReadBytesPerToken());
}

}  // namespace
}  // namespace corvane
