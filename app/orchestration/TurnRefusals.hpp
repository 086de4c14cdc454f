// The fixed sentences with which a chat turn is refused or held back before it starts, and the
// preparation's budget verdict (the target a refused budget needs and the error that stops it).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "catalog/ModelID.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

// "This prompt needs <needed>; this chat states <stated>." with both figures as byte sizes.
std::string budgetRefusalText(std::uint64_t neededBytes, std::uint64_t statedBytes);

// "A turn is already running in “<title>”.", "another conversation" standing for a missing title.
std::string runningConversationNoticeText(const std::optional<std::string>& runningTitle);

// What a plan's refusal of the stated budget does to a turn: below a minimum it records the bytes
// the budget needs and stops with budgetBelowMinimum; above the ceiling it records nothing and stops
// with pinPlanInvalid.
struct TurnBudgetRefusal {
    std::optional<std::uint64_t> budgetTarget;
    RunError error;
};
TurnBudgetRefusal turnBudgetRefusal(const BudgetPlan::Refusal& refusal, const ModelID& model);

// The words a refused preparation leaves beside the composer. `budgetTarget` is the target the
// refusal recorded; `isLengthRefusal` tells the caller the text is a conversation-length refusal.
struct PreparationRefusalText {
    std::string text;
    bool isLengthRefusal = false;
};
PreparationRefusalText preparationRefusalText(std::exception_ptr error,
                                              const std::optional<std::uint64_t>& budgetTarget,
                                              std::uint64_t statedBytes);

// The runner's refusal of a turn that ended before it ran: refused when the request was checked, or
// halted by the runner's refusal with nothing read and no token made. None for any other end.
std::optional<RunError> refusalBeforeRunning(const RunSnapshot& snapshot);

}  // namespace corvane
