#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The need a refusal states, whichever case it is.
std::uint64_t statedNeed(const RunError& error) {
    if (const auto* below = std::get_if<RunError::BudgetBelowMinimum>(&error.errorCase())) return below->minimum;
    const auto* refusal = std::get_if<RunError::PromptNotSupported>(&error.errorCase());
    if (refusal == nullptr) return 0;
    const std::string marker = "needs at least ";
    const std::size_t at = refusal->reason.find(marker);
    return at == std::string::npos ? 0 : std::stoull(refusal->reason.substr(at + marker.size()));
}

// The ladder a run prices with: the process's holdings beside the plan, the cache bounded by the pass.
Qwen4DialLadder runLadder() {
    Qwen4DialLadder l = ladder();
    l.cacheBoundedByPass = true;
    l.residentAtEntryBytes = 3'000'000;
    l.processAllowanceBytes = 500'000;
    return l;
}

TEST(Qwen4PlanRefusalTest, TheStatedNeedIsTheLeastBudgetTheTurnIsAdmittedAt) {
    // Turns whose fed prefill differs from their reach (a long reply, a continued conversation),
    // refused far below their need and just below it: the need stated, used as the budget, admits
    // the turn, and one byte less does not.
    struct Case {
        const char* name;
        Qwen4DialLadder ladder;
        Qwen4TurnReach turn;
    };
    const std::vector<Case> cases{
        {"61 ids, 32 new", runLadder(), {61, 32, 92}},
        {"61 ids, 32 new, no holdings", ladder(), {61, 32, 92}},
        {"3 fed of a conversation at 200", runLadder(), {3, 16, 218}},
        {"290 ids, 11 new", runLadder(), {290, 11, 300}},
        {"one id, one new", runLadder(), {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Qwen4DialLadder& l = c.ladder;
        const std::uint64_t need = statedNeed(qwen4NoRungRefusal(l, c.turn, 1));
        ASSERT_GT(need, 1u);
        EXPECT_TRUE(l.plan(need, c.turn.positions, c.turn.fedTokens)) << need;
        EXPECT_FALSE(l.plan(need - 1, c.turn.positions, c.turn.fedTokens)) << need;
        // Just below the need, the refusal states the same need.
        EXPECT_EQ(statedNeed(qwen4NoRungRefusal(l, c.turn, need - 1)), need);
    }
}

TEST(Qwen4PlanRefusalTest, ABudgetBelowTheFloorNamesTheFloorPlansNeed) {
    const auto l = ladder();
    ASSERT_FALSE(l.plan(1000, 40, 38));
    const auto error = qwen4NoRungRefusal(l, Qwen4TurnReach{38, 3, 40}, 1000);
    const auto* below = std::get_if<RunError::BudgetBelowMinimum>(&error.errorCase());
    ASSERT_NE(below, nullptr) << error.what();
    EXPECT_EQ(*below, (RunError::BudgetBelowMinimum{1000, below->minimum, ModelID::qwen4_35bA3b}));
    EXPECT_GT(below->minimum, 1000u);
}

TEST(Qwen4PlanRefusalTest, ATurnPastABudgetThatHoldsShorterOnesIsNamedWithItsNeedAndTheBudget) {
    const auto l = ladder();
    const std::uint64_t least = l.plan(Qwen4MemoryRung::floor, 1, 0).requiredBudgetBytes();
    const std::uint64_t need = statedNeed(qwen4NoRungRefusal(l, Qwen4TurnReach{290, 11, 300}, 1));
    ASSERT_LT(least, need);
    const std::uint64_t budget = need - 1;
    ASSERT_FALSE(l.plan(budget, 300, 290));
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
