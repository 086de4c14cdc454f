/*
 * Drives the planner with small hand-computed censuses and checks which units it pins, stages or
 * leaves inline at a given budget, and which inputs it refuses. Several tests share one census and
 * a floor of 27 bytes; planSmall fixes their remaining arguments, and refusalOf turns a thrown
 * refusal into a comparable value. A parameterized sweep then runs whole budget ranges, with the
 * k3Flagship census among them, through validatePinPlan, where an empty result means the plan
 * passed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "runs/memory/MemoryDialPlanner.hpp"
#include "runs/tests/MemoryDialFixtures.hpp"

namespace corvane {
namespace {

using E = MemoryDialError;
using testing_fixtures::smallCensus;
using testing_fixtures::smallFloor;
constexpr auto plannerMaxU = std::numeric_limits<std::uint64_t>::max();

PinPlan planSmall(std::uint64_t budget, ReadAheadOption readAhead = ReadAheadOption::off,
                  std::int64_t maximumNewTokens = 4) {
    return MemoryDialPlanner::plan(budget, smallCensus(), smallFloor(), readAhead, ExpertHotSetOption::none(),
                                   std::nullopt, maximumNewTokens);
}

// Only MemoryDialError is caught; another exception leaves the helper and fails the test. When
// nothing is thrown, the failure is recorded without stopping, and the empty-table value merely
// satisfies the return type.
E::Case refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const MemoryDialError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no refusal";
    return E::LayerTableEmpty{};
}

TEST(MemoryDialPlanner, RefusesTokensBeforeTheFloorAndTheFloorBeforeTheBudget) {
    // The first two calls break two rules at once, so the payload shows which check runs first: a
    // budget of 0 is also below the floor, but the token limit is what gets reported. The last
    // call is one byte short of 12 + 10 + 5 = 27.
    EXPECT_EQ(refusalOf([] { planSmall(0, ReadAheadOption::off, 0); }), E::Case(E::InvalidMaximumNewTokens{0}));
    EXPECT_EQ(refusalOf([] {
                  MemoryDialPlanner::plan(0, smallCensus(), WorkingSetFloor(plannerMaxU, 1, 0), ReadAheadOption::off,
                                          ExpertHotSetOption::none(), std::nullopt, 1);
              }),
              E::Case(E::ByteCountUnrepresentable{"working-set floor"}));
    EXPECT_EQ(refusalOf([] { planSmall(26); }), E::Case(E::BudgetBelowWorkingFloor{26, 27, 1, 12, 10, 5}));
}

TEST(MemoryDialPlanner, FloorBudgetPinsNothingAndNamesTheSmallestNextPin) {
    // No byte is left above the floor. The next pin is the cheapest unit, not the first in pin
    // order: the globals need 27 + 3 = 30, while layer 0 would need 27 + 6 = 33.
    const auto plan = planSmall(27);
    EXPECT_TRUE(plan.pinnedLayers.empty());
    EXPECT_FALSE(plan.pinnedGlobals.has_value());
    EXPECT_EQ(plan.unusedBudgetBytes, 0u);
    EXPECT_EQ(plan.projectedInlineLayerCount, 3);
    // The globals bundle (3 B) is the smallest candidate.
    EXPECT_EQ(plan.nextPinBudgetBytes, std::optional<std::uint64_t>(30));
    EXPECT_EQ(plan.nextPinUnit, std::optional<PinUnit>(PinUnit::globalsBundle()));
    // Every layer, the globals, the routed experts and the unattributed byte are read inline.
    EXPECT_EQ(plan.inlineBytesPerToken, 15u + 3u + 12u + 1u);
    EXPECT_EQ(plan.projectedBytesPerTokenRead, 31u);
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
}

TEST(MemoryDialPlanner, SkipsAUnitThatDoesNotFitAndGoesOn) {
    const ArtifactCensus census({6, 4}, {6, 4}, 0, 0, 0, 0, 0, 0, 10);
    // Layer 0 needs 6 of the 5 bytes and is passed over; layer 1 takes 4 and leaves 1. Ranks count
    // pinned units from 1, so layer 1 has rank 1 despite the skip.
    const auto plan = MemoryDialPlanner::plan(5, census, WorkingSetFloor(0, 0, 0), ReadAheadOption::off,
                                              ExpertHotSetOption::none(), std::nullopt, 1);
    ASSERT_EQ(plan.pinnedLayers.size(), 1u);
    EXPECT_EQ(plan.pinnedLayers[0].unit, PinUnit::deterministicLayer(1));
    EXPECT_EQ(plan.pinnedLayers[0].rank, 1);
    EXPECT_EQ(plan.pinnedLayers[0].budgetRemainingAfterBytes, 1u);
    EXPECT_EQ(plan.projectedPinnedLayerBytesServedAtTokenLimit, std::optional<std::uint64_t>(0));
}

TEST(MemoryDialPlanner, ReadAheadStagesFittingPairsAndRecordsRefusedOnes) {
    const auto plan = planSmall(34, ReadAheadOption::depthOne);
    ASSERT_EQ(plan.refusedPairs.size(), 1u);
    // Layer 0 is pinned at its 6 stored bytes, and the reserve of 21 is those 6 plus the pool 10
    // and the working reserve 5. Pair 0-1 needs 12 + 4 + 21 = 37 against 34 and is refused; pair
    // 1-2 needs 8 + 5 + 21 = 34 and fits exactly, so the 5 bytes of layer 2 are staged.
    EXPECT_EQ(plan.refusedPairs[0], ReadAheadPairSchedule::Decision(0, 12, 1, 4, 21, 34));
    EXPECT_LT(plan.refusedPairs[0].headroomBytes(), 0);
    EXPECT_EQ(plan.stagedBytesPerToken, 5u);
    const auto serial = planSmall(34, ReadAheadOption::off);
    EXPECT_EQ(serial.stagedBytesPerToken, 0u);
    EXPECT_TRUE(serial.refusedPairs.empty());
}

TEST(MemoryDialPlanner, CalibrationProjectsATokenTimeOnlyWhenUsable) {
    auto calibration = LinkCalibration::usb4Rig();
    const auto plan = MemoryDialPlanner::plan(34, smallCensus(), smallFloor(), ReadAheadOption::depthOne,
                                              ExpertHotSetOption::none(), calibration, 4);
    ASSERT_TRUE(plan.projectedTokenSeconds.has_value());
    // Exact equality on doubles depends on adding the terms in the planner's order, which the
    // parentheses keep; regrouping the sum may change the last bit.
    EXPECT_EQ(*plan.projectedTokenSeconds, (53.38 + 3.5211e-10 * static_cast<double>(plan.inlineBytesPerToken)) +
                                               2.0169e-10 * static_cast<double>(plan.stagedBytesPerToken));
    EXPECT_EQ(plan.calibrationLabel, std::optional<std::string>("USB4 rig"));
    // A negative rate makes the calibration unusable. The plan is still produced, but without the
    // three calibration fields; the || below tests presence, so even a stored 0 would fail.
    calibration.stagedSecondsPerByte = -1;
    const auto uncalibrated = MemoryDialPlanner::plan(34, smallCensus(), smallFloor(), ReadAheadOption::depthOne,
                                                      ExpertHotSetOption::none(), calibration, 4);
    EXPECT_FALSE(uncalibrated.projectedTokenSeconds || uncalibrated.calibrationLabel ||
                 uncalibrated.baselineTokenSeconds);
}

TEST(MemoryDialPlanner, HotSetNeedsEvidence) {
    const auto plan = [](ExpertHotSetOption option) {
        return MemoryDialPlanner::plan(100, smallCensus(), smallFloor(), ReadAheadOption::off, option, std::nullopt, 1);
    };
    // A blank trace, a rate that is not a number, and 9 experts where a layer has 8 each get the
    // same refusal, even though the other arguments are sound.
    EXPECT_EQ(refusalOf([&] { plan(ExpertHotSetOption::measured(2, 0.5, " \n\t")); }),
              E::Case(E::ExpertHotSetWithoutMeasuredTrace{2}));
    EXPECT_EQ(refusalOf([&] { plan(ExpertHotSetOption::measured(2, std::nan(""), "trace")); }),
              E::Case(E::ExpertHotSetWithoutMeasuredTrace{2}));
    EXPECT_EQ(refusalOf([&] { plan(ExpertHotSetOption::measured(9, 0.5, "trace")); }),
              E::Case(E::ExpertHotSetWithoutMeasuredTrace{9}));
    const auto whole = plan(ExpertHotSetOption::measured(2, 1.0, "trace"));
    ASSERT_TRUE(whole.expertHotSet.has_value());
    EXPECT_EQ(whole.expertHotSet->bytesSavedPerToken, 12u);  // the whole routed total
    EXPECT_EQ(whole.expertHotSet->residentBytes, 12u);       // 2 x 3 layers x 2 B
    const auto half = plan(ExpertHotSetOption::measured(1, 0.5, "trace"));
    EXPECT_EQ(half.expertHotSet->bytesSavedPerToken, 6u);
    EXPECT_EQ(validatePinPlan(half), std::nullopt);
    // One expert takes about half of the 64-bit range, so 4 of them in 1 layer overflow the
    // residency product, which has to be refused rather than wrapped.
    const ArtifactCensus wide({1}, {1}, 0, 0, plannerMaxU / 2, 8, 1, 1, 1);
    EXPECT_EQ(refusalOf([&] {
                  MemoryDialPlanner::plan(100, wide, WorkingSetFloor(), ReadAheadOption::off,
                                          ExpertHotSetOption::measured(4, 0.5, "trace"), std::nullopt, 1);
              }),
              E::Case(E::ByteCountUnrepresentable{"expert hot-set residency"}));
}

TEST(MemoryDialPlanner, BoundariesAndFullResidency) {
    const auto hotSet = ExpertHotSetOption::measured(8, 1.0, "trace");
    // These are running totals from the floor of 27: the layers cost their stored sizes 6, 4 and
    // 5, then the globals 3. Passing false leaves out the hot set's rung.
    const std::vector<std::uint64_t> layersOnly{27, 33, 37, 42, 45};
    EXPECT_EQ(MemoryDialPlanner::pinBoundaries(smallCensus(), smallFloor(), hotSet, false), layersOnly);
    const auto withExperts = MemoryDialPlanner::pinBoundaries(smallCensus(), smallFloor(), hotSet, true);
    ASSERT_EQ(withExperts.size(), 6u);
    EXPECT_EQ(withExperts.back(), 45u + 8u * 3u * 2u);
    // The three outcomes differ by offer: no hot set has no expert rung, 4 of 8 experts is not
    // every expert, and all 8 give 45 + 48 = 93.
    EXPECT_EQ(MemoryDialPlanner::fullResidencyBudget(smallCensus(), smallFloor(), ExpertHotSetOption::none()),
              FullExpertResidency{FullExpertResidency::NoExpertRungs{}});
    EXPECT_EQ(MemoryDialPlanner::fullResidencyBudget(smallCensus(), smallFloor(), hotSet).reachableBudgetBytes(),
              std::optional<std::uint64_t>(93));
    EXPECT_EQ(MemoryDialPlanner::fullResidencyBudget(smallCensus(), smallFloor(),
                                                     ExpertHotSetOption::measured(4, 0.5, "trace")),
              FullExpertResidency{FullExpertResidency::NotEveryExpertOffered{}});
    // A failing candidate list leaves the floor alone.
    EXPECT_EQ(
        MemoryDialPlanner::pinBoundaries(smallCensus(), smallFloor(), ExpertHotSetOption::measured(9, 1, "t"), true),
        std::vector<std::uint64_t>{27});
    // Every candidate pinned: no next pin.
    EXPECT_FALSE(planSmall(1000).nextPinBudgetBytes.has_value());
}

struct SweepCase {
    std::string name;
    ArtifactCensus census;
    WorkingSetFloor floor;
    ExpertHotSetOption hotSet;
};
std::ostream& operator<<(std::ostream& out, const SweepCase& c) { return out << c.name; }

class PlannerSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(PlannerSweep, EveryPlanPassesItsOwnCheck) {
    const auto& c = GetParam();
    const auto boundaries = MemoryDialPlanner::pinBoundaries(c.census, c.floor, c.hotSet, true);
    const std::uint64_t low = c.floor.totalBytes();
    const std::uint64_t high = boundaries.back() + boundaries.back() / 8 + 1;
    // The minimum of 1 keeps the loop moving when the division gives 0. For the small census
    // without a hot set, 27 to 45 + 5 + 1 = 51 is 24 wide, so every budget is tried; a wide range
    // gets about 300.
    const std::uint64_t step = std::max<std::uint64_t>(1, (high - low) / 301);
    for (std::uint64_t budget = low; budget <= high; budget += step) {
        for (const auto readAhead : {ReadAheadOption::off, ReadAheadOption::depthOne}) {
            const auto plan = MemoryDialPlanner::plan(budget, c.census, c.floor, readAhead, c.hotSet,
                                                      LinkCalibration::usb4Rig(), 512);
            ASSERT_EQ(validatePinPlan(plan), std::nullopt) << "budget " << budget;
            ASSERT_LE(plan.projectedPeakBytes, budget);
            ASSERT_EQ(plan.layerTableSHA256, c.census.layerTableSHA256());
        }
    }
    // The stepped loop can jump over the exact boundaries, where a unit just fits, so each one is
    // planned on its own.
    for (const auto boundary : boundaries) {
        EXPECT_EQ(validatePinPlan(MemoryDialPlanner::plan(boundary, c.census, c.floor, ReadAheadOption::depthOne,
                                                          c.hotSet, std::nullopt, 1)),
                  std::nullopt);
    }
}

// Each flagship floor is built from the resident sizes of the same census, so it follows a change
// in the layer table.
INSTANTIATE_TEST_SUITE_P(
    Censuses, PlannerSweep,
    ::testing::Values(SweepCase{"small", smallCensus(), smallFloor(), ExpertHotSetOption::none()},
                      SweepCase{"smallWithHotSet", smallCensus(), smallFloor(),
                                ExpertHotSetOption::measured(3, 0.4, "router trace")},
                      SweepCase{"k3Flagship", ArtifactCensus::k3Flagship(),
                                WorkingSetFloor::k3Flagship(ArtifactCensus::k3Flagship().layerResidentBytes()),
                                ExpertHotSetOption::none()},
                      SweepCase{"k3FlagshipWithHotSet", ArtifactCensus::k3Flagship(),
                                WorkingSetFloor::k3Flagship(ArtifactCensus::k3Flagship().layerResidentBytes()),
                                ExpertHotSetOption::measured(64, 0.35, "k3 routing trace")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
