/*
 * Checks the words shown when a turn is refused and the refusal value that turnBudgetRefusal makes
 * from a budget plan's figures. Expected texts are partly built with CVFormat::bytes, message()
 * and description(), so those tests pin which figure goes where and which text wins, not how a
 * number is formatted.
 */
#include <gtest/gtest.h>

#include "app/orchestration/TurnRefusals.hpp"
#include "display-text/CVFormat.hpp"
#include "run-control/controller/PromptTurns.hpp"

namespace corvane {
namespace {

TEST(TurnRefusals, BudgetWordingFormatsBothFigures) {
    EXPECT_EQ(budgetRefusalText(6'000'000'000, 2'000'000'000),
              "This prompt needs " + CVFormat::bytes(6'000'000'000) + "; this chat states " +
                  CVFormat::bytes(2'000'000'000) + ".");
}

TEST(TurnRefusals, RunningNoticeNamesTheChatOrAnother) {
    EXPECT_EQ(runningConversationNoticeText("Trip plans"), "A turn is already running in \u201cTrip plans\u201d.");
    EXPECT_EQ(runningConversationNoticeText(std::nullopt),
              "A turn is already running in \u201canother conversation\u201d.");
}

TEST(TurnRefusals, BelowMinimumRecordsATargetAboveCeilingDoesNot) {
    // The first figure is the limit that was missed and the second the stated budget.
    // BudgetBelowMinimum takes them the other way round, so 5000 and 1000 arrive as {1000, 5000}.
    const auto below = turnBudgetRefusal({5000, 1000, BudgetPlan::Refusal::Reason::belowRequiredMinimum}, ModelID::kimiK3);
    EXPECT_EQ(below.budgetTarget, 5000u);
    EXPECT_EQ(below.error, RunError(RunError::BudgetBelowMinimum{1000, 5000, ModelID::kimiK3}));

    // Here the limit is a ceiling, 4000, so it appears in the error's text but is not recorded as
    // a budget target.
    const auto above = turnBudgetRefusal({4000, 9000, BudgetPlan::Refusal::Reason::aboveDeviceCeiling}, ModelID::kimiK3);
    EXPECT_FALSE(above.budgetTarget);
    EXPECT_EQ(above.error.description(),
              "the memory plan is invalid: the stated budget 9000 exceeds the device ceiling 4000");
}

TEST(TurnRefusals, PreparationTextsByKind) {
    const auto lengthError = std::make_exception_ptr(ConversationLengthRefusal("Kimi K3", 11, 10));
    const auto length = preparationRefusalText(lengthError, std::nullopt, 1000);
    EXPECT_TRUE(length.isLengthRefusal);
    EXPECT_EQ(length.text, ConversationLengthRefusal("Kimi K3", 11, 10).message());

    // A recorded target wins over the error's own words.
    const auto budget = preparationRefusalText(
        std::make_exception_ptr(RunError(RunError::BudgetBelowMinimum{1000, 5000, ModelID::kimiK3})), 5000u, 1000);
    EXPECT_FALSE(budget.isLengthRefusal);
    EXPECT_EQ(budget.text, budgetRefusalText(5000, 1000));

    const RunError runError(RunError::ArtifactNotReady{"the copy is gone"});
    // With no target recorded, a RunError speaks through description() and another standard
    // exception through what(); the stated budget of 1 then plays no part.
    EXPECT_EQ(preparationRefusalText(std::make_exception_ptr(runError), std::nullopt, 1).text, runError.description());
    EXPECT_EQ(preparationRefusalText(std::make_exception_ptr(std::runtime_error("bad bytes")), std::nullopt, 1).text,
              "bad bytes");
}

}  // namespace
}  // namespace corvane
