// Budget plans over a Qwen4 rung ladder: the ladder is the real one over a small census, and the
// expectations follow from its snap points.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "conversations/plans/BudgetPlan.hpp"
#include "conversations/plans/Qwen4DialQuestions.hpp"
#include "display-text/CVFormat.hpp"
#include "qwen4/runner/tests/Qwen4RunnerFixtures.hpp"

namespace corvane {
namespace {

// Shared by the profile and by the expectations that ask the ladder directly. Rung budgets depend
// on the number of positions, so two different values would compare budgets for different lengths.
constexpr std::int64_t budgetPlanQwen4Positions = 100;

// Built anew on each call. The tests hold their own profile beside the one inside a plan and
// compare figures across the two, which works because equal inputs give equal snap points.
Qwen4DialProfile budgetPlanQwen4Profile() {
    return Qwen4DialProfile(Qwen4DialLadder{qwen4runnertesting::plannedCensus(), qwen4runnertesting::plannedConfig(),
                                            qwen4runnertesting::plannedPolicy(), std::nullopt},
                            budgetPlanQwen4Positions);
}

// The identifier belongs to another model family on purpose: a plan that chose its strategy from
// the identifier and not from the profile would fail the tests below.
BudgetPlan budgetPlanQwen4Plan(std::uint64_t budget, std::uint64_t ceiling, std::int64_t readAheadDepth = 1) {
    return BudgetPlan(ModelID{"deepseek-v4-flash"}, "Any",
                      MemoryProfile::ofQwen4(budgetPlanQwen4Profile(), MemoryProfile::Provenance::measured), budget, 16,
                      ceiling, std::nullopt, readAheadDepth);
}

TEST(BudgetPlanQwen4, ProfileTakesTheLaddersSnapPoints) {
    const Qwen4DialProfile profile = budgetPlanQwen4Profile();
    const auto rungs = profile.ladder.rungBudgets(budgetPlanQwen4Positions);
    // Stops the test on any other count, because the loop indexes the snap points by the ladder's
    // rungs.
    ASSERT_EQ(profile.snapPoints.size(), 4u);
    for (std::size_t i = 0; i < rungs.size(); ++i) {
        EXPECT_EQ(profile.snapPoints[i].rung, rungs[i].first);
        EXPECT_EQ(profile.snapPoints[i].bytes, rungs[i].second);
    }
    // A length below one is raised to one, so a negative count never reaches the ladder's
    // arithmetic.
    EXPECT_EQ(Qwen4DialProfile(profile.ladder, -5).positions, 1);

    const MemoryProfile memory = MemoryProfile::ofQwen4(profile, MemoryProfile::Provenance::measured);
    // Both minimums are the first snap point, the least budget at which any rung can be planned.
    EXPECT_EQ(memory.requiredMinimumBudgetBytes, profile.snapPoints.front().bytes);
    EXPECT_EQ(memory.planMinimumBytes(), profile.snapPoints.front().bytes);
    // The byte figures of a Qwen4 profile come from the census inside its ladder, so the general
    // artifact census holds only the placeholder.
    EXPECT_EQ(memory.census, placeholderArtifactCensus());
    EXPECT_EQ(memory.onRecordMinimumBudgetBytes, std::nullopt);
}

// Each snap point is used as the exact budget and must select its own rung, which shows that a
// rung's lower edge is inclusive. One byte below the first point there is no plan at all.
TEST(BudgetPlanQwen4, RungLadderPlansTheRichestFittingRung) {
    const Qwen4DialProfile profile = budgetPlanQwen4Profile();
    const auto& points = profile.snapPoints;
    // Far above every rung of this small census, so only the budget decides which rung is planned.
    const std::uint64_t ceiling = 1'000'000'000;
    for (const auto& point : points) {
        // Any model identifier: a Qwen4 profile always plans the ladder, and never refuses a depth.
        const BudgetPlan plan = budgetPlanQwen4Plan(point.bytes, ceiling, 3);
        EXPECT_EQ(plan.strategy, BudgetPlan::Strategy::rungLadder);
        EXPECT_FALSE(plan.readAheadRefusal);
        EXPECT_FALSE(plan.pinPlan);
        ASSERT_TRUE(plan.qwen4Plan) << rawValue(point.rung);
        EXPECT_EQ(plan.qwen4Plan->rung, point.rung);
        // Compares the whole plan with the ladder's own answer, so a figure changed on the way
        // into BudgetPlan shows up even when the rung is right.
        EXPECT_EQ(plan.qwen4Plan, profile.ladder.plan(point.bytes, budgetPlanQwen4Positions));
    }
    const BudgetPlan below = budgetPlanQwen4Plan(points.front().bytes - 1, ceiling);
    EXPECT_EQ(below.refusal()->reason, BudgetPlan::Refusal::Reason::belowRequiredMinimum);
    EXPECT_FALSE(below.qwen4Plan);

    // All four rungs are listed although the budget reaches only the second.
    EXPECT_EQ(budgetPlanQwen4Plan(points[1].bytes, ceiling).rungBudgets(),
              (std::vector<std::uint64_t>{points[0].bytes, points[1].bytes, points[2].bytes, points[3].bytes}));
    // For the same budget the boundaries stop at the third point; the last rung is not among them.
    EXPECT_EQ(budgetPlanQwen4Plan(points[1].bytes, ceiling).pinBoundaries(),
              (std::vector<std::uint64_t>{points[0].bytes, points[1].bytes, points[2].bytes}));
}

TEST(BudgetPlanQwen4, FiguresOfARungPlan) {
    const Qwen4DialProfile profile = budgetPlanQwen4Profile();
    const auto& points = profile.snapPoints;
    const std::int64_t layers = profile.ladder.config.numberOfLayers;
    // The baseline for savings: bytes saved per token are the floor rung's reads minus the reads
    // of the planned rung.
    const Qwen4MemoryPlan floor = qwen4RungPlan(profile, Qwen4MemoryRung::floor, budgetPlanQwen4Positions);

    // Dense weights pinned, experts not.
    const BudgetPlan dense = budgetPlanQwen4Plan(points[1].bytes + 5'000, 1'000'000'000);
    // The extra 5,000 bytes are too few to reach the next rung, so the plan stays on the dense
    // rung and the surplus appears as spare budget.
    ASSERT_TRUE(dense.qwen4Plan);
    const Qwen4MemoryPlan& q = *dense.qwen4Plan;
    EXPECT_EQ(dense.pinnedLayerCount(), layers);
    EXPECT_EQ(dense.pinnedExpertCount(), 0);
    EXPECT_FALSE(dense.pinsOutputHead());
    EXPECT_EQ(dense.layerCount(), layers);
    EXPECT_EQ(dense.projectionCount(), layers);
    // The execution floor is what remains of the rung's required budget once the pinned weights
    // are taken out.
    EXPECT_EQ(dense.executionFloorBytes(), q.requiredBudgetBytes() - q.pinnedBytes());
    EXPECT_EQ(dense.spareBudgetBytes(), dense.budgetBytes - q.requiredBudgetBytes());
    EXPECT_EQ(dense.bytesReadPerToken(), q.readBytesPerToken);
    EXPECT_EQ(dense.bytesSavedPerToken(), floor.readBytesPerToken - q.readBytesPerToken);
    // The equality above would also hold with zero on both sides; this shows that pinning the
    // dense weights really lowers the reads.
    EXPECT_GT(dense.bytesSavedPerToken(), 0u);
    // Stays zero even though the plan is made with a read-ahead depth of one.
    EXPECT_EQ(dense.stagedBytes(), 0u);

    const BudgetPlan everything = budgetPlanQwen4Plan(points[3].bytes, 1'000'000'000);
    EXPECT_TRUE(everything.pinsOutputHead());
    // Experts are counted by layer, so holding all of them gives the number of layers and not the
    // number of single experts.
    EXPECT_EQ(everything.pinnedExpertCount(), layers);
    EXPECT_EQ(everything.projectionSummary(), std::to_string(layers) + " of " + std::to_string(layers) +
                                                  " + output head + experts " + std::to_string(layers) + "/" +
                                                  std::to_string(layers));

    // One byte short of the first rung. The figures must be zero: subtracting a required budget
    // from this smaller one in unsigned arithmetic would wrap round to a huge number.
    const BudgetPlan refused = budgetPlanQwen4Plan(points[0].bytes - 1, 1'000'000'000);
    EXPECT_EQ(refused.executionFloorBytes(), 0u);
    EXPECT_EQ(refused.spareBudgetBytes(), 0u);
    EXPECT_EQ(refused.bytesSavedPerToken(), 0u);
}

// Every runnable budget here sits exactly on a rung, so the distance named in the text is the
// difference between two neighbouring snap points.
TEST(BudgetPlanQwen4, PinUnitNamesTheNextRung) {
    const Qwen4DialProfile profile = budgetPlanQwen4Profile();
    const auto& points = profile.snapPoints;
    const std::uint64_t ceiling = 1'000'000'000;
    EXPECT_EQ(budgetPlanQwen4Plan(points[0].bytes, ceiling).pinUnitText(),
              "+" + CVFormat::bytes(points[1].bytes - points[0].bytes) + " pins every layer's dense weights.");
    EXPECT_EQ(budgetPlanQwen4Plan(points[1].bytes, ceiling).pinUnitText(),
              "+" + CVFormat::bytes(points[2].bytes - points[1].bytes) + " pins the output head.");
    EXPECT_EQ(budgetPlanQwen4Plan(points[2].bytes, ceiling).pinUnitText(),
              "+" + CVFormat::bytes(points[3].bytes - points[2].bytes) + " pins every routed expert.");
    // On the last rung everything is already pinned, so there is no next step to name.
    EXPECT_EQ(budgetPlanQwen4Plan(points[3].bytes, ceiling).pinUnitText(), std::nullopt);
    // The next rung beyond the ceiling, and budgets that are not runnable, name nothing.
    EXPECT_EQ(budgetPlanQwen4Plan(points[2].bytes, points[3].bytes - 1).pinUnitText(), std::nullopt);
    EXPECT_EQ(budgetPlanQwen4Plan(points[0].bytes - 1, ceiling).pinUnitText(), std::nullopt);
}

TEST(BudgetPlanQwen4, PresetsAndDescriptions) {
    const Qwen4DialProfile profile = budgetPlanQwen4Profile();
    const auto& points = profile.snapPoints;
    // The Floor preset offers the floor rung plus room for read-ahead, so it can lie above the
    // first snap point.
    const std::uint64_t floorWithReadAhead = qwen4FloorBudgetWithReadAheadBytes(profile);
    EXPECT_GE(floorWithReadAhead, points[0].bytes);

    const BudgetPlan plan = budgetPlanQwen4Plan(points[0].bytes, 1'000'000'000);
    EXPECT_EQ(plan.budgetBytesFor(BudgetPlan::Preset::floor), floorWithReadAhead);
    EXPECT_EQ(plan.budgetBytesFor(BudgetPlan::Preset::generous), 1'000'000'000u);
    // The share (600 MB) is above every rung: the everything rung, grown towards the share by its
    // envelope at 32,768 positions (capped by the model's 300).
    const std::uint64_t envelope = qwen4RungEnvelopeBytes(profile, Qwen4MemoryRung::everything, 32'768);
    // The envelope is first limited to the share and the result is then raised to the rung's own
    // budget. An envelope of 400 MB would give 400 MB, one of 700 MB would give 600 MB, and one
    // below the rung's snap point would give the snap point.
    EXPECT_EQ(plan.budgetBytesFor(BudgetPlan::Preset::balanced),
              std::max(points[3].bytes, std::min<std::uint64_t>(600'000'000, envelope)));

    // The floor preset is planned, not a fixed sentence: beyond the ceiling it is out of reach.
    const BudgetPlan tight = budgetPlanQwen4Plan(points[0].bytes, floorWithReadAhead - 1);
    EXPECT_EQ(tight.rungDescriptions(BudgetPlan::Preset::floor), "More than this device offers.");

    // On this small census the floor's read-ahead allowance already reaches a richer rung, so the
    // Floor preset describes that rung's plan with the conversation it admits.
    const BudgetPlan roomy = budgetPlanQwen4Plan(points[0].bytes, 1'000'000'000);
    // The expected sentence is built from a plan at the preset's budget, because roomy itself sits
    // on the first rung and would give other figures.
    const BudgetPlan atFloor = roomy.withBudget(floorWithReadAhead);
    ASSERT_TRUE(atFloor.qwen4Plan);
    const auto longest = qwen4LongestConversation(profile, atFloor.qwen4Plan->rung, floorWithReadAhead);
    ASSERT_TRUE(longest);
    EXPECT_EQ(roomy.rungDescriptions(BudgetPlan::Preset::floor),
              atFloor.projectionSummary() + " resident, about " + CVFormat::bytes(atFloor.bytesSavedPerToken()) +
                  " fewer bytes per token. Conversations up to " + CVFormat::integer(*longest) + " tokens.");
    // The check below uses rfind from position zero as a starts-with test; the text after the
    // savings sentence is left open and printed on failure.
    const std::string generous = roomy.rungDescriptions(BudgetPlan::Preset::generous);
    const BudgetPlan atCeiling = roomy.withBudget(1'000'000'000);
    EXPECT_EQ(generous.rfind(atCeiling.projectionSummary() + " resident, about " +
                                 CVFormat::bytes(atCeiling.bytesSavedPerToken()) + " fewer bytes per token.",
                             0),
              0u)
        << generous;
}

// Wide dense layers and a small head: the floor's read-ahead allowance (a few MB) stays far below
// the 200 MB step to the dense rung, so the Floor preset plans the floor rung itself.
TEST(BudgetPlanQwen4, FloorPresetThatPinsNothing) {
    // The census is changed before the profile is built, since the snap points are worked out from
    // it during construction.
    Qwen4ByteCensus census = qwen4runnertesting::plannedCensus();
    census.layerDenseBytes = 200'000'000;
    census.largestLayerDenseBytes = 1'000'000;
    census.headBytes = 1'000'000;
    census.headTileBytes = 250'000;
    const Qwen4DialProfile profile(
        Qwen4DialLadder{census, qwen4runnertesting::plannedConfig(), qwen4runnertesting::plannedPolicy(), std::nullopt},
        budgetPlanQwen4Positions);
    const auto& points = profile.snapPoints;
    const std::uint64_t floorWithReadAhead = qwen4FloorBudgetWithReadAheadBytes(profile);
    // The precondition of this test: an allowance that reached the dense rung would make the
    // preset describe that rung.
    ASSERT_LT(floorWithReadAhead, points[1].bytes);
    const MemoryProfile memory = MemoryProfile::ofQwen4(profile, MemoryProfile::Provenance::measured);

    const BudgetPlan roomy(ModelID::qwen4_35bA3b, "Qwen4", memory, points[0].bytes, 16, 1'000'000'000, std::nullopt, 1);
    // The 300 tokens are the model's own limit, not the 100 positions the profile was built for.
    EXPECT_EQ(roomy.rungDescriptions(BudgetPlan::Preset::floor),
              "Nothing held resident: every layer streams, read ahead of the one computing. Conversations up to 300 "
              "tokens.");
    const BudgetPlan atFloor = roomy.withBudget(floorWithReadAhead);
    ASSERT_TRUE(atFloor.qwen4Plan);
    EXPECT_EQ(atFloor.qwen4Plan->rung, Qwen4MemoryRung::floor);
    EXPECT_EQ(atFloor.projectionSummary(), "None");
    // Savings are measured against the floor rung, so a plan on that rung saves nothing.
    EXPECT_EQ(atFloor.bytesSavedPerToken(), 0u);

    // A ceiling whose share lies below the dense rung: Balanced falls back to that rung, beyond the
    // ceiling.
    const std::uint64_t ceiling = points[0].bytes * 5 / 3 + 10;
    const BudgetPlan tight(ModelID::qwen4_35bA3b, "Qwen4", memory, points[0].bytes, 16, ceiling, std::nullopt, 1);
    EXPECT_EQ(tight.budgetBytesFor(BudgetPlan::Preset::balanced), points[1].bytes);
    EXPECT_EQ(tight.rungDescriptions(BudgetPlan::Preset::balanced), "More than this device offers.");
}

}  // namespace
}  // namespace corvane
