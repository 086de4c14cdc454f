/*
 * Checks how a budget plan turns a memory profile, a budget and a device ceiling into either a
 * refusal or a pin plan. The path runs from the refusal rules through strategy choice, read-ahead
 * depth and the planner's answer to the rung lists, and from those to the preset budgets, which
 * are fed back in through withBudget. Expected figures come from the shared residency and DeepSeek
 * ladder profiles, so a change to a size there shifts the numbers in many tests here. Many tests
 * are tables whose row name is printed on failure.
 */
#include "conversations/plans/BudgetPlan.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversations/tests/BudgetPlanTestProfiles.hpp"

namespace corvane {
namespace {

using namespace budget_plan_testing;
using BudgetPlanRefusalReason = BudgetPlan::Refusal::Reason;

// Builds a profile whose census stays the placeholder, with a widest layer of 0 bytes, so the
// reserve alone sets the working floor. That lets the refusal tests move the floor, the required
// minimum and the on-record minimum independently.
MemoryProfile budgetPlanMinimumProfile(std::uint64_t floorReserve, std::optional<std::uint64_t> required,
                                       std::optional<std::uint64_t> onRecord) {
    MemoryProfile profile;
    profile.workingSetReserveBytes = floorReserve;
    profile.requiredMinimumBudgetBytes = required;
    profile.onRecordMinimumBudgetBytes = onRecord;
    return profile;
}

// One row of the refusal table. An empty refusal means the budget is admitted; otherwise the
// refusal holds the limit that was broken, the stated budget and the reason, in that order.
struct BudgetPlanRefusalCase {
    const char* name;
    MemoryProfile profile;
    std::uint64_t budget;
    std::uint64_t ceiling;
    std::optional<BudgetPlan::Refusal> refusal;
};

// The order of the rules matters as much as the limits. The ceiling is judged first, then the
// budget is held against the largest of floor, required and on-record minimum, and the reason
// names the one that set that limit. With a floor of 8 GB and an on-record minimum of 5 GB, a 7 GB
// budget is refused against 8 GB for the floor. Both limits are inclusive, so a budget equal to
// either one passes.
TEST(BudgetPlan, RefusalRules) {
    const MemoryProfile both = budgetPlanMinimumProfile(8 * GB, 10 * GB, 10 * GB);
    const MemoryProfile onRecordOnly = budgetPlanMinimumProfile(8 * GB, std::nullopt, 10 * GB);
    const MemoryProfile floorOnly = budgetPlanMinimumProfile(8 * GB, std::nullopt, std::nullopt);
    const MemoryProfile lowOnRecord = budgetPlanMinimumProfile(8 * GB, std::nullopt, 5 * GB);
    const MemoryProfile zeroRequired = budgetPlanMinimumProfile(8 * GB, 0, std::nullopt);
    const BudgetPlanRefusalCase cases[] = {
        {"required minimum wins a tie with the on-record one", both, 9 * GB, 16 * GB,
         BudgetPlan::Refusal{10 * GB, 9 * GB, BudgetPlanRefusalReason::belowRequiredMinimum}},
        {"on-record minimum without a required one", onRecordOnly, 9 * GB, 16 * GB,
         BudgetPlan::Refusal{10 * GB, 9 * GB, BudgetPlanRefusalReason::belowOnRecordMinimum}},
        {"working floor without either", floorOnly, 7 * GB, 16 * GB,
         BudgetPlan::Refusal{8 * GB, 7 * GB, BudgetPlanRefusalReason::belowWorkingFloor}},
        {"an on-record minimum below the floor does not raise it", lowOnRecord, 7 * GB, 16 * GB,
         BudgetPlan::Refusal{8 * GB, 7 * GB, BudgetPlanRefusalReason::belowWorkingFloor}},
        {"a required minimum of 0 below the floor", zeroRequired, 7 * GB, 16 * GB,
         BudgetPlan::Refusal{8 * GB, 7 * GB, BudgetPlanRefusalReason::belowWorkingFloor}},
        {"budget equal to the minimum is admitted", both, 10 * GB, 16 * GB, std::nullopt},
        {"one byte below the minimum", both, 10 * GB - 1, 16 * GB,
         BudgetPlan::Refusal{10 * GB, 10 * GB - 1, BudgetPlanRefusalReason::belowRequiredMinimum}},
        {"budget equal to the ceiling is admitted", floorOnly, 16 * GB, 16 * GB, std::nullopt},
        {"one byte above the ceiling", floorOnly, 16 * GB + 1, 16 * GB,
         BudgetPlan::Refusal{16 * GB, 16 * GB + 1, BudgetPlanRefusalReason::aboveDeviceCeiling}},
        {"above the ceiling and below the minimum: only the ceiling counts", both, 9 * GB, 8 * GB,
         BudgetPlan::Refusal{8 * GB, 9 * GB, BudgetPlanRefusalReason::aboveDeviceCeiling}},
    };
    // Each row goes through the static rule and through a constructed plan, so the two cannot
    // drift apart. Read-ahead depth 0 is used because an unsupported depth would also make a plan
    // unrunnable and blur the isRunnable check.
    for (const auto& row : cases) {
        EXPECT_EQ(BudgetPlan::refusal(row.budget, row.ceiling, row.profile), row.refusal) << row.name;
        const BudgetPlan plan(ModelID{"tiny"}, "Tiny", row.profile, row.budget, 8, row.ceiling, std::nullopt, 0);
        EXPECT_EQ(plan.refusal(), row.refusal) << row.name;
        EXPECT_EQ(plan.isRunnable(), !row.refusal.has_value()) << row.name;
        // A refused plan must carry no planner result, or a caller could act on pins for a budget
        // that was turned down. Admitted rows make no claim about the pin plan.
        if (row.refusal) {
            EXPECT_FALSE(plan.pinPlan) << row.name;
            EXPECT_FALSE(plan.qwen4Plan) << row.name;
        }
    }
}

// The reason decides the direction of the subtraction: limit minus budget for the three minimum
// reasons, budget minus limit for the ceiling. A pair that does not break its limit, such as a 9
// GB minimum with a 10 GB budget, gives 0, since unsigned subtraction would otherwise wrap to a
// huge number.
TEST(BudgetPlan, RefusalShortfallNeverNegative) {
    EXPECT_EQ(BudgetPlan::refusalShortfallBytes(10 * GB, 9 * GB, BudgetPlanRefusalReason::belowRequiredMinimum),
              1 * GB);
    EXPECT_EQ(BudgetPlan::refusalShortfallBytes(10 * GB, 9 * GB, BudgetPlanRefusalReason::belowWorkingFloor), 1 * GB);
    EXPECT_EQ(BudgetPlan::refusalShortfallBytes(8 * GB, 9 * GB, BudgetPlanRefusalReason::aboveDeviceCeiling), 1 * GB);
    EXPECT_EQ(BudgetPlan::refusalShortfallBytes(9 * GB, 10 * GB, BudgetPlanRefusalReason::belowOnRecordMinimum), 0u);
    EXPECT_EQ(BudgetPlan::refusalShortfallBytes(10 * GB, 9 * GB, BudgetPlanRefusalReason::aboveDeviceCeiling), 0u);
    // The widest possible gap still fits the unsigned type, so it must come back exact in both
    // directions.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(BudgetPlan::refusalShortfallBytes(max, 0, BudgetPlanRefusalReason::belowWorkingFloor), max);
    EXPECT_EQ(BudgetPlan::refusalShortfallBytes(0, max, BudgetPlanRefusalReason::aboveDeviceCeiling), max);
    // The largest budget against the largest ceiling is admitted by the ceiling rule.
    EXPECT_EQ(BudgetPlan::refusal(max, max, MemoryProfile{}), std::nullopt);
}

// The two kinds of refusal map to different errors. A budget above the ceiling becomes an invalid
// pin plan with both byte counts written out in full, so an excess of one byte stays visible; a
// budget below a minimum becomes a structured error.
TEST(BudgetPlan, RefusalsBecomeRunErrors) {
    const ModelID model{"tiny"};
    const RunError above =
        BudgetPlan::Refusal{12 * GB, 12 * GB + 1, BudgetPlanRefusalReason::aboveDeviceCeiling}.runError(model);
    EXPECT_EQ(above.errorCase(), RunError::Case(RunError::PinPlanInvalid{
                                     "the stated budget 12000000001 exceeds the device ceiling 12000000000"}));
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(std::string(above.what()).rfind("the memory plan is invalid: ", 0), 0u) << above.what();
    const RunError below =
        BudgetPlan::Refusal{10 * GB, 9 * GB, BudgetPlanRefusalReason::belowOnRecordMinimum}.runError(model);
    // The field order flips here: the refusal holds the limit first, while the run error takes the
    // stated budget first and the minimum second.
    EXPECT_EQ(below.errorCase(), RunError::Case(RunError::BudgetBelowMinimum{9 * GB, 10 * GB, model}));
}

TEST(BudgetPlan, StrategyFollowsTheProfileAndModel) {
    const BudgetPlan general = residencyPlan(7 * GB, 16 * GB);
    EXPECT_EQ(general.strategy, BudgetPlan::Strategy::residency);
    ASSERT_TRUE(general.pinPlan);
    EXPECT_FALSE(general.qwen4Plan);

    // A Flash model without a DeepSeek ladder streams every layer and gets no pin plan.
    MemoryProfile plain = residencyProfile();
    const BudgetPlan flash(ModelID::deepseekV41Flash, "DeepSeek V4.1 Flash", plain, 7 * GB, 8, 16 * GB, std::nullopt,
                           1);
    EXPECT_EQ(flash.strategy, BudgetPlan::Strategy::boundedLayerStreaming);
    EXPECT_FALSE(flash.pinPlan);
    EXPECT_TRUE(flash.isRunnable());

    // A DeepSeek ladder on another model still plans with the DeepSeek dial.
    const BudgetPlan ladder(ModelID{"other"}, "Other", boundedProfile(), 5800 * MB, 4, 10 * GB, std::nullopt, 1);
    // 5.8 GB covers the 2.0 GB floor, three layers at 1.1 GB and the 500 MB head, hence the three
    // pinned layers below.
    EXPECT_EQ(ladder.strategy, BudgetPlan::Strategy::residency);
    ASSERT_TRUE(ladder.pinPlan);
    EXPECT_EQ(ladder.pinPlan->pinnedLayers.size(), 3u);
}

// The residency strategy accepts depths 0 and 1 and refuses others, negative ones included, while
// bounded streaming accepts the depth of 3 tried here. A refused depth is recorded apart from a
// budget refusal, yet it also removes the pin plan and makes the plan unrunnable.
TEST(BudgetPlan, ReadAheadDepthsUnderEachStrategy) {
    struct Row {
        const char* name;
        BudgetPlan plan;
        std::optional<ReadAheadRefusal> refusal;
        bool hasPinPlan;
    };
    const Row rows[] = {
        {"residency, off", residencyPlan(7 * GB, 16 * GB, 0), std::nullopt, true},
        {"residency, one layer", residencyPlan(7 * GB, 16 * GB, 1), std::nullopt, true},
        {"residency, two layers", residencyPlan(7 * GB, 16 * GB, 2), ReadAheadRefusal{2}, false},
        {"residency, a negative depth", residencyPlan(7 * GB, 16 * GB, -3), ReadAheadRefusal{-3}, false},
        {"bounded never refuses a depth",
         BudgetPlan(ModelID::deepseekV4Flash, "V4", boundedProfile(), 5800 * MB, 4, 10 * GB, std::nullopt, 3),
         std::nullopt, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.plan.readAheadRefusal, row.refusal) << row.name;
        EXPECT_EQ(row.plan.pinPlan.has_value(), row.hasPinPlan) << row.name;
        EXPECT_EQ(row.plan.isRunnable(), !row.refusal) << row.name;
    }
    // The refused depth stays with the plan at every other budget.
    const BudgetPlan refused = residencyPlan(7 * GB, 16 * GB, 2);
    // These are the planner's floor, its last pin boundary and the device ceiling. All three would
    // be admitted on budget alone, so the depth is what blocks them.
    for (const std::uint64_t budget : {4 * GB, 9100 * MB, 16 * GB}) {
        const BudgetPlan other = refused.withBudget(budget);
        EXPECT_EQ(other.readAheadRefusal, ReadAheadRefusal{2}) << budget;
        EXPECT_FALSE(other.isRunnable()) << budget;
        EXPECT_FALSE(other.pinPlan) << budget;
    }
}

TEST(BudgetPlan, GeneralPlannerPlanIsTheRealPlannersAnswer) {
    // 7.0 GB leaves 3.0 GB above the 4.0 GB floor: layers 0 and 1 are pinned; layer 3 is staged
    // behind layer 2 (0.7 + 1.0 + 4.8 GB reserve = 6.5 GB within 7.0), layer 2 is read inline.
    const BudgetPlan plan = residencyPlan(7 * GB, 16 * GB);
    ASSERT_TRUE(plan.pinPlan);
    ASSERT_EQ(plan.pinPlan->pinnedLayers.size(), 2u);
    EXPECT_EQ(plan.pinPlan->pinnedLayers[0].unit, PinUnit::deterministicLayer(0));
    EXPECT_EQ(plan.pinPlan->pinnedLayers[1].unit, PinUnit::deterministicLayer(1));
    // Pinned bytes count stored sizes, 1.0 + 2.0 GB, not the resident 1.1 + 2.2 GB.
    EXPECT_EQ(plan.pinPlan->pinnedBytes, 3 * GB);
    EXPECT_EQ(plan.pinPlan->projectedStagedLayerCount, 1);
    EXPECT_EQ(plan.pinPlan->readAheadDepth, 1);
    // The next pin is the cheapest skipped unit, not the next in pin order. The whole 7.0 GB is in
    // use, so the globals need 500 MB more and layer 2 would need 600 MB, which is why this is 7.5
    // GB and not the 7.6 GB boundary.
    EXPECT_EQ(plan.pinPlan->nextPinBudgetBytes, 7500 * MB);
    EXPECT_EQ(plan.pinPlan->nextPinUnit, PinUnit::globalsBundle());
    EXPECT_EQ(residencyPlan(7 * GB, 16 * GB, 0).pinPlan->readAheadDepth, 0);
}

TEST(BudgetPlan, ThrowingPlannerLeavesARunnablePlanWithoutPinPlan) {
    // The DeepSeek dial's floor here is 2.3 GB with one pinned layer, 2.0 GB bare; the profile's own
    // minimum is 2.0 GB. A census the planner refuses behaves the same: see the V4 fixture test.
    MemoryProfile profile = boundedProfile();
    // The dial's floor now lies above the profile's own 2.0 GB minimum. A 2.0 GB budget therefore
    // passes the refusal rules and fails only inside the planner.
    profile.deepSeekLadder->floor = WorkingSetFloor(1500 * MB, 500 * MB, 500 * MB);  // 2.5 GB
    const BudgetPlan plan(ModelID::deepseekV4Flash, "V4", profile, 2 * GB, 4, 10 * GB, std::nullopt, 1);
    EXPECT_FALSE(plan.refusal());
    EXPECT_FALSE(plan.pinPlan);
    EXPECT_TRUE(plan.isRunnable());
    // At 2.5 GB the raised floor is just met and planning succeeds, so the earlier failure belongs
    // to that budget and does not stick to the plan.
    EXPECT_TRUE(plan.withBudget(2500 * MB).pinPlan);
}

// The lists depend on the profile and the ceiling, not on the plan's own budget: a 7 GB plan still
// lists 7.6, 8.6 and 9.1 GB. Here all boundaries lie within the 10 GB ceiling.
TEST(BudgetPlan, RungListsOfTheGeneralPlanner) {
    const BudgetPlan plan = residencyPlan(7 * GB, 10 * GB);
    const std::vector<std::uint64_t> boundaries{4 * GB, 5 * GB, 7 * GB, 7600 * MB, 8600 * MB, 9100 * MB};
    EXPECT_EQ(plan.rungBudgets(), boundaries);
    EXPECT_EQ(plan.pinBoundaries(), boundaries);
    // No expert hot set: full residency has no expert rungs, so nothing is appended.
    EXPECT_EQ(plan.layerRungBudgetsWithFullResidency(), boundaries);
}

// The three lists differ only in their experts. The rung budgets hold each expert step, the pin
// boundaries stop at the head, and the layer rungs skip 6.1 and 6.4 GB but append full residency
// at 6.7 GB when it can be reached.
TEST(BudgetPlan, RungListsOfTheDeepSeekDial) {
    const BudgetPlan open = boundedPlan(5800 * MB, 10 * GB);
    EXPECT_EQ(open.rungBudgets(), (std::vector<std::uint64_t>{2 * GB, 3100 * MB, 4200 * MB, 5300 * MB, 5800 * MB,
                                                              6100 * MB, 6400 * MB, 6700 * MB}));
    EXPECT_EQ(open.pinBoundaries(), (std::vector<std::uint64_t>{2 * GB, 3100 * MB, 4200 * MB, 5300 * MB, 5800 * MB}));
    EXPECT_EQ(open.layerRungBudgetsWithFullResidency(),
              (std::vector<std::uint64_t>{2 * GB, 3100 * MB, 4200 * MB, 5300 * MB, 5800 * MB, 6700 * MB}));

    // A residency ceiling of 6.2 GB stops the expert rungs and puts full residency out of reach.
    const BudgetPlan capped = boundedPlan(5800 * MB, 12 * GB, 6200 * MB);
    EXPECT_EQ(capped.rungBudgets(),
              (std::vector<std::uint64_t>{2 * GB, 3100 * MB, 4200 * MB, 5300 * MB, 5800 * MB, 6100 * MB}));
    EXPECT_EQ(capped.layerRungBudgetsWithFullResidency(), capped.pinBoundaries());
}

// The plan supplies nothing here but its 4 GB minimum; the rungs come from the row. A target below
// the second entry takes the fallback index, even if the first entry would fit: 15 with fallback 1
// gives 20, which is above the target. Callers therefore cannot assume the result is at or below
// what they asked for.
TEST(BudgetPlan, RungAtOrBelow) {
    const BudgetPlan plan = residencyPlan(7 * GB, 10 * GB);
    const std::vector<std::uint64_t> rungs{10, 20, 30, 40};
    struct Row {
        const char* name;
        std::uint64_t target;
        std::vector<std::uint64_t> rungs;
        std::size_t fallback;
        std::uint64_t expected;
    };
    const Row rows[] = {
        {"below the second entry falls back", 15, rungs, 1, 20},
        {"at least the last", 45, rungs, 1, 40},
        {"exactly an entry", 30, rungs, 1, 30},
        {"between entries", 35, rungs, 1, 30},
        {"the first entry only through fallback 0", 15, rungs, 0, 10},
        {"fallback beyond the list takes the last", 5, rungs, 9, 40},
        {"a single entry gives the plan minimum", 50, {10}, 0, 4 * GB},
        {"an empty list gives the plan minimum", 50, {}, 0, 4 * GB},
    };
    for (const auto& row : rows)
        EXPECT_EQ(plan.rungAtOrBelow(row.target, row.rungs, row.fallback), row.expected) << row.name;
}

// Three fifths of the ceiling, rounded down: 9 gives 5, not 5.4. The plan's budget plays no part.
// Multiplying the largest ceiling by 3 first would overflow, so the last check pins the exact
// result at that end.
TEST(BudgetPlan, BalancedShareIsThreeFifthsWithoutOverflow) {
    EXPECT_EQ(residencyPlan(7 * GB, 10 * GB).balancedShareBytes(), 6 * GB);
    EXPECT_EQ(residencyPlan(7 * GB, 9).balancedShareBytes(), 5u);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(residencyPlan(7 * GB, max).balancedShareBytes(), 11068046444225730969ULL);
}

// One plan with the bytes expected for each of its three presets. The budget the plan was built
// with does not feed into them.
struct BudgetPlanPresetCase {
    const char* name;
    BudgetPlan plan;
    std::uint64_t floor;
    std::uint64_t balanced;
    std::uint64_t generous;
};

// Under residency, Balanced and Generous add the largest later layer, 2.0 GB, to a rung so that a
// staged layer has room. With a 10 GB ceiling, Generous aims at 10 - 2 = 8.0 GB, lands on 7.6 GB
// and returns 9.6 GB. In the bounded rows nothing is added, and Generous is the ceiling itself
// unless the first pin boundary lies above it.
TEST(BudgetPlan, PresetBudgets) {
    const BudgetPlanPresetCase cases[] = {
        // Share 6.0 GB: rung 5.0 GB + later layer 2.0 GB; generous 2.0 GB + the rung at or below 8.0 GB.
        {"residency, 10 GB ceiling", residencyPlan(7 * GB, 10 * GB), 4 * GB, 7 * GB, 9600 * MB},
        // Share 3.3 GB is below every rung: fallback 1 (5.0 GB); generous rung at or below 3.5 GB:
        // fallback 4 (8.6 GB).
        {"residency, 5.5 GB ceiling", residencyPlan(7 * GB, 5500 * MB), 4 * GB, 7 * GB, 10600 * MB},
        // The later layer exceeds the ceiling: target 0, the fallback rung.
        {"residency, later layer above the ceiling", residencyPlan(7 * GB, 1500 * MB), 4 * GB, 7 * GB, 10600 * MB},
        // Layer rungs end at 6.7 GB above the 6.0 GB share: the rung at or below it.
        {"bounded, 10 GB ceiling", boundedPlan(5800 * MB, 10 * GB), 2 * GB, 5800 * MB, 10 * GB},
        // Share 7.2 GB above every layer rung (full residency is out of reach): the last one.
        {"bounded, residency ceiling", boundedPlan(5800 * MB, 12 * GB, 6200 * MB), 2 * GB, 5800 * MB, 12 * GB},
        // The first pin boundary lies beyond a 3.0 GB ceiling.
        {"bounded, first boundary beyond the ceiling", boundedPlan(2 * GB, 3 * GB), 2 * GB, 3100 * MB, 3100 * MB},
        {"bounded, share above full residency", boundedPlan(5800 * MB, 12 * GB), 2 * GB, 6700 * MB, 12 * GB},
    };
    // A preset is not clamped to the ceiling: the 5.5 GB row yields 10.6 GB. Code that uses one
    // must still let the plan refuse it.
    for (const auto& row : cases) {
        EXPECT_EQ(row.plan.budgetBytesFor(BudgetPlan::Preset::floor), row.floor) << row.name;
        EXPECT_EQ(row.plan.budgetBytesFor(BudgetPlan::Preset::balanced), row.balanced) << row.name;
        EXPECT_EQ(row.plan.budgetBytesFor(BudgetPlan::Preset::generous), row.generous) << row.name;
    }
}

TEST(BudgetPlan, BoundedLayerRungsOfFewerThanTwoGiveTheMinimum) {
    MemoryProfile profile = boundedProfile();
    // Without the ladder the bounded plan falls back to the profile's census, which was left as
    // the placeholder.
    profile.deepSeekLadder.reset();
    const BudgetPlan plan(ModelID::deepseekV4Flash, "V4", profile, 2 * GB, 4, 10 * GB, std::nullopt, 1);
    // The general planner's boundaries over the placeholder census: the floor alone.
    EXPECT_EQ(plan.layerRungBudgetsWithFullResidency(), std::vector<std::uint64_t>{2 * GB});
    // A single rung offers nothing to choose from, so Balanced returns the plan minimum, while
    // Generous still takes the ceiling.
    EXPECT_EQ(plan.budgetBytesFor(BudgetPlan::Preset::balanced), 2 * GB);
    EXPECT_EQ(plan.budgetBytesFor(BudgetPlan::Preset::generous), 10 * GB);
}

TEST(BudgetPlan, PresetSumsSaturateInsteadOfWrapping) {
    // Layers of 1 and 2^63 bytes: the floor is 2^63 and the boundaries 2^63 and 2^63 + 1. The
    // Balanced preset adds the 2^63-byte later layer to the 2^63 + 1 rung: 2^64 + 1 would wrap to 1.
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    MemoryProfile profile;
    profile.census = ArtifactCensus({1, half}, {1, half}, 0, 0, 0, 0, 0, 0, half + 1);
    // The ceiling is 2^63 + 2^62, below the largest value, so that a saturated preset exceeds it
    // and is refused. A ceiling at the maximum would admit the sum.
    const std::uint64_t ceiling = half + (half >> 1);
    const BudgetPlan plan(ModelID{"huge"}, "Huge", profile, half, 8, ceiling, std::nullopt, 0);
    EXPECT_EQ(plan.pinBoundaries(), (std::vector<std::uint64_t>{half, half + 1}));
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const auto preset : {BudgetPlan::Preset::balanced, BudgetPlan::Preset::generous}) {
        const std::uint64_t budget = plan.budgetBytesFor(preset);
        EXPECT_EQ(budget, max) << rawValue(preset);
        const BudgetPlan planned = plan.withBudget(budget);
        ASSERT_TRUE(planned.refusal()) << rawValue(preset);
        // The reason separates saturation from wrapping: a budget wrapped to 1 would also be
        // refused, but for lying below the floor.
        EXPECT_EQ(planned.refusal()->reason, BudgetPlanRefusalReason::aboveDeviceCeiling) << rawValue(preset);
        EXPECT_FALSE(planned.isRunnable()) << rawValue(preset);
    }
}

TEST(BudgetPlan, WithBudgetReplansEverything) {
    const BudgetPlan plan = residencyPlan(7 * GB, 10 * GB);
    const BudgetPlan same = plan.withBudget(7 * GB);
    // Replanning at the same budget must rebuild an equal plan, which shows that the model,
    // profile, ceiling, token limit and depth are carried over.
    EXPECT_EQ(same, plan);
    const BudgetPlan larger = plan.withBudget(9600 * MB);
    EXPECT_EQ(larger.budgetBytes, 9600 * MB);
    ASSERT_TRUE(larger.pinPlan);
    // 9.6 GB is past the last boundary of 9.1 GB, so every layer and the globals are held.
    EXPECT_EQ(larger.pinPlan->pinnedLayers.size(), 4u);
    EXPECT_TRUE(larger.pinPlan->pinnedGlobals);
    const BudgetPlan refused = plan.withBudget(3 * GB);
    // 3 GB is below the 4 GB floor. The pins of the 7 GB plan must not survive into the refused
    // one.
    EXPECT_FALSE(refused.pinPlan);
    EXPECT_NE(refused, plan);
}

// The exact spelling matters, as parsing a provenance is case-sensitive and gives nothing for an
// unknown word.
TEST(BudgetPlan, PresetRawValues) {
    EXPECT_EQ(rawValue(BudgetPlan::Preset::floor), "Floor");
    EXPECT_EQ(rawValue(BudgetPlan::Preset::balanced), "Balanced");
    EXPECT_EQ(rawValue(BudgetPlan::Preset::generous), "Generous");
    EXPECT_EQ(rawValue(MemoryProfile::Provenance::declaredByIndex), "declaredByIndex");
    EXPECT_EQ(memoryProfileProvenanceFromRaw("measured"), MemoryProfile::Provenance::measured);
    EXPECT_EQ(memoryProfileProvenanceFromRaw("Measured"), std::nullopt);
}

// Two different layer sizes are in play. The floor uses the widest resident layer, 2.2 GB, and the
// later layer uses stored bytes, 2.0 GB. With neither a required nor an on-record minimum set, the
// plan minimum equals the floor.
TEST(MemoryProfile, DerivedQuantities) {
    const MemoryProfile profile = residencyProfile();
    EXPECT_EQ(profile.widestResidentLayerBytes(), 2200 * MB);
    EXPECT_EQ(profile.workingSetFloor(), WorkingSetFloor(2200 * MB, 300 * MB, 1500 * MB));
    EXPECT_EQ(profile.floorTotalBytes(), 4 * GB);
    EXPECT_EQ(profile.planMinimumBytes(), 4 * GB);
    EXPECT_EQ(profile.largestLaterLayerBytes(), 2 * GB);

    MemoryProfile single;
    single.census = ArtifactCensus({5}, {7}, 0, 0, 0, 0, 0, 0, 5);
    // Later means after the first layer, so a one-layer model has none and the size is 0.
    EXPECT_EQ(single.largestLaterLayerBytes(), 0u);
    EXPECT_EQ(single.widestResidentLayerBytes(), 7u);
    const MemoryProfile placeholder;
    EXPECT_EQ(placeholder.census, placeholderArtifactCensus());
    EXPECT_EQ(placeholder.widestResidentLayerBytes(), 0u);
    // A default profile has a minimum of 0, so the minimum rules cannot refuse a budget for it.
    EXPECT_EQ(placeholder.planMinimumBytes(), 0u);
}

}  // namespace
}  // namespace corvane
