#include <gtest/gtest.h>

#include <string>

#include "qwen4/run/Qwen4PlanRefusal.hpp"
#include "qwen4/runner/tests/Qwen4RunnerFixtures.hpp"

namespace corvane {
namespace {

using namespace qwen4runnertesting;

Qwen4DialLadder ladder(Qwen4MemoryPolicy policy = plannedPolicy()) {
    return Qwen4DialLadder{plannedCensus(), plannedConfig(300), policy, std::nullopt};
}

TEST(Qwen4PlanRefusalTest, AConversationPastTheMaximumPositionsGetsThePositionText) {
    // Even with a budget too small for anything, the positions speak first.
    EXPECT_EQ(qwen4NoRungRefusal(ladder(), Qwen4TurnReach{299, 3, 301}, 1),
              RunError(RunError::PromptNotSupported{"this conversation would reach 301 positions; Qwen4 holds 300"}));
}

TEST(Qwen4PlanRefusalTest, ABudgetBelowTheFloorNamesTheFloorPlansNeed) {
    const auto l = ladder();
    ASSERT_FALSE(l.plan(1000, 40));
    const auto floor = l.plan(Qwen4MemoryRung::floor, 40, 0);
    EXPECT_EQ(qwen4NoRungRefusal(l, Qwen4TurnReach{38, 3, 40}, 1000),
              RunError(RunError::BudgetBelowMinimum{1000, floor.requiredBudgetBytes(), ModelID::qwen4_35bA3b}));
    EXPECT_GT(floor.requiredBudgetBytes(), 1000u);
}

TEST(Qwen4PlanRefusalTest, ATurnPastABudgetThatHoldsShorterOnesIsNamedWithItsNeedAndTheBudget) {
    const auto l = ladder();
    const std::uint64_t least = l.plan(Qwen4MemoryRung::floor, 1, 0).requiredBudgetBytes();
    const std::uint64_t need = l.plan(Qwen4MemoryRung::floor, 300, 0).requiredBudgetBytes();
    ASSERT_LT(least, need);
    const std::uint64_t budget = need - 1;
    ASSERT_FALSE(l.plan(budget, 300));
    const auto error = qwen4NoRungRefusal(l, Qwen4TurnReach{290, 11, 300}, budget);
    const auto* refusal = std::get_if<RunError::PromptNotSupported>(&error.errorCase());
    ASSERT_NE(refusal, nullptr) << error.what();
    const auto longest = l.largestFittingPositions(budget);
    ASSERT_TRUE(longest);
    EXPECT_EQ(refusal->reason,
              "this turn of 290 prompt ids and a reply of up to 11 ids reaches 300 positions and "
              "needs at least " +
                  std::to_string(need) + " B at the floor rung, 1 B more than the budget of " + std::to_string(budget) +
                  " B; the budget holds a context of at most " + std::to_string(*longest) + " positions");
}

TEST(Qwen4PlanRefusalTest, ABufferLimitThatStopsEveryRungIsNotCalledABudgetShortfall) {
    auto policy = plannedPolicy();
    policy.maximumBufferBytes = 1'000;
    const auto l = ladder(policy);
    const std::uint64_t budget = 900'000'000;
    ASSERT_FALSE(l.plan(budget, 40));
    ASSERT_LE(l.plan(Qwen4MemoryRung::floor, 40, 0).requiredBudgetBytes(), budget);
    const auto error = qwen4NoRungRefusal(l, Qwen4TurnReach{38, 3, 40}, budget);
    const auto* refusal = std::get_if<RunError::PromptNotSupported>(&error.errorCase());
    ASSERT_NE(refusal, nullptr) << error.what();
    EXPECT_NE(refusal->reason.find("Qwen4 at floor with a context of 40 positions"), std::string::npos)
        << refusal->reason;
    EXPECT_NE(refusal->reason.find("more than one Metal buffer of 1000 B"), std::string::npos) << refusal->reason;
}

}  // namespace
}  // namespace corvane
