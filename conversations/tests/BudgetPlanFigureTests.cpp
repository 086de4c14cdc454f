#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "conversations/plans/BudgetPlan.hpp"
#include "conversations/tests/BudgetPlanTestProfiles.hpp"

namespace corvane {
namespace {

using namespace budget_plan_testing;

struct BudgetPlanFigures {
    std::uint64_t executionFloor;
    std::uint64_t staged;
    std::uint64_t spare;
    std::uint64_t read;
    std::uint64_t saved;
    std::int64_t layers;
    std::int64_t pinnedLayers;
    bool head;
    std::int64_t pinnedExperts;
    std::int64_t projections;
    bool operator==(const BudgetPlanFigures&) const = default;
};

BudgetPlanFigures budgetPlanFiguresOf(const BudgetPlan& plan) {
    return {plan.executionFloorBytes(), plan.stagedBytes(),    plan.spareBudgetBytes(), plan.bytesReadPerToken(),
            plan.bytesSavedPerToken(),  plan.layerCount(),     plan.pinnedLayerCount(), plan.pinsOutputHead(),
            plan.pinnedExpertCount(),   plan.projectionCount()};
}

struct BudgetPlanFigureCase {
    const char* name;
    BudgetPlan plan;
    BudgetPlanFigures figures;
};

TEST(BudgetPlanFigures, EveryFigureByStrategy) {
    MemoryProfile flashWithoutLadder = boundedProfile();
    flashWithoutLadder.deepSeekLadder.reset();
    const BudgetPlanFigureCase cases[] = {
        // Layers 0 and 1 pinned (3.0 GB); layer 3 staged: 2.0 GB of the 4.0 GB floor holds it.
        // 5.1 GB measured a token, 3.0 GB saved.
        {"residency, one staged layer",
         residencyPlan(7 * GB, 16 * GB, 1),
         {2 * GB, 2 * GB, 0, 2100 * MB, 3 * GB, 4, 2, false, 0, 0}},
        {"residency, read-ahead off",
         residencyPlan(7 * GB, 16 * GB, 0),
         {4 * GB, 0, 0, 2100 * MB, 3 * GB, 4, 2, false, 0, 0}},
        // 7.3 GB: layers 0 and 1 pinned, 300 MB left over.
        {"residency, spare budget",
         residencyPlan(7300 * MB, 16 * GB, 0),
         {4 * GB, 0, 300 * MB, 2100 * MB, 3 * GB, 4, 2, false, 0, 0}},
        {"residency, refused budget", residencyPlan(3 * GB, 16 * GB), {0, 0, 0, 0, 0, 4, 0, false, 0, 0}},
        {"residency, refused read-ahead depth", residencyPlan(7 * GB, 16 * GB, 2), {0, 0, 0, 0, 0, 4, 0, false, 0, 0}},
        // Three layers and the head pinned: floor 1.0 + 3 x 0.1 + 0.5 + 0.5 GB; 3.801 - 3.2 GB read.
        {"bounded, every layer and the head",
         boundedPlan(5800 * MB, 10 * GB),
         {2300 * MB, 0, 0, 601 * MB, 3200 * MB, 3, 3, true, 0, 3}},
        // 10 GB pins every candidate: 3.3 + 0.5 + 0.9 GB of 8.0 GB above the floor.
        {"bounded, every expert",
         boundedPlan(10 * GB, 10 * GB),
         {2300 * MB, 0, 3300 * MB, 1 * MB, 3800 * MB, 3, 3, true, 3, 3}},
        // Between the profile's 2.0 GB minimum and the dial's 2.5 GB floor: no pin plan, the whole
        // streamed read.
        {"bounded, planner refused",
         BudgetPlan(
             ModelID::deepseekV4Flash, "V4",
             [] {
                 MemoryProfile profile = boundedProfile();
                 profile.deepSeekLadder->floor = WorkingSetFloor(1500 * MB, 500 * MB, 500 * MB);
                 return profile;
             }(),
             2200 * MB, 4, 10 * GB, std::nullopt, 1),
         {2 * GB, 0, 200 * MB, 3801 * MB, 0, 3, 0, false, 0, 3}},
        {"bounded without a ladder",
         BudgetPlan(ModelID::deepseekV4Flash, "V4", flashWithoutLadder, 5 * GB, 4, 10 * GB, std::nullopt, 1),
         {2 * GB, 0, 3 * GB, 0, 0, 1, 0, false, 0, 0}},
        {"bounded above the ceiling", boundedPlan(11 * GB, 10 * GB), {0, 0, 0, 0, 0, 3, 0, false, 0, 3}},
    };
    for (const auto& row : cases) EXPECT_EQ(budgetPlanFiguresOf(row.plan), row.figures) << row.name;
}

TEST(BudgetPlanFigures, FullExpertResidencyShortfall) {
    // Reachable full residency (6.7 GB) is never a shortfall, even above the 6.0 GB share.
    EXPECT_EQ(boundedPlan(5800 * MB, 10 * GB).fullExpertResidencyShortfall(), std::nullopt);
    // Above a 6.2 GB residency ceiling and within the 7.2 GB share.
    EXPECT_EQ(boundedPlan(5800 * MB, 12 * GB, 6200 * MB).fullExpertResidencyShortfall(),
              (FullExpertResidency{FullExpertResidency::AboveResidencyCeiling{6700 * MB, 6200 * MB}}));
    // Above the ceiling but beyond a 6.0 GB share.
    EXPECT_EQ(boundedPlan(5800 * MB, 10 * GB, 6200 * MB).fullExpertResidencyShortfall(), std::nullopt);
    // Parts reading less than the census's routed experts: not every expert is offered; the rung
    // list without a ceiling ends at 6.7 GB within the 7.2 GB share.
    EXPECT_EQ(boundedPlan(5800 * MB, 12 * GB, std::nullopt, 4, 700 * MB).fullExpertResidencyShortfall(),
              FullExpertResidency{FullExpertResidency::NotEveryExpertOffered{}});
    EXPECT_EQ(boundedPlan(5800 * MB, 10 * GB, std::nullopt, 4, 700 * MB).fullExpertResidencyShortfall(), std::nullopt);
    // The general planner without a hot set has no expert rungs.
    EXPECT_EQ(residencyPlan(7 * GB, 16 * GB).fullExpertResidencyShortfall(), std::nullopt);
}

}  // namespace
}  // namespace corvane
