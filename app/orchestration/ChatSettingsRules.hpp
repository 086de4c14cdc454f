// The rules by which a chat's settings follow its runner and its model: settings conformed to a
// runner's capabilities, the settings of a new chat, and the budget a chat carries to a new model.
#pragma once

#include <cstdint>
#include <optional>

#include "catalog/ModelID.hpp"
#include "conversations/documents/ConversationSettings.hpp"
#include "conversations/documents/NewChatDefaults.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {

// The reply limit becomes min(max(1, runner maximum), max(1, current)); the read-ahead and pool
// knobs the runner does not support become absent.
void conformSettings(ConversationSettings& settings, const RunnerCapabilities& capabilities);

// A new chat of `model`: the defaults' budget for the model (else `fallbackBudgetBytes`), the runner's
// default reply limit, then conformed to the runner.
ConversationSettings newChatSettings(const NewChatDefaults& defaults, const ModelID& model,
                                     std::uint64_t fallbackBudgetBytes, const RunnerCapabilities& capabilities);

// The budget a chat takes to a new model whose default plan is `newPlan`; none keeps the current
// budget. A budget that followed a preset moves to the new default; any other is raised to the new
// minimum and lowered to the device ceiling, or kept when the ceiling lies below the minimum.
std::optional<std::uint64_t> carriedBudgetBytes(std::uint64_t budgetBytes, bool followsPreset,
                                                const std::optional<BudgetPlan>& newPlan);

// Whether `budgetBytes` is one of the plan's preset budgets (floor, balanced, generous).
bool budgetIsPlanPreset(std::uint64_t budgetBytes, const BudgetPlan& plan);

// The reasoning effort the thinking toggle states: "high" when on, "off" when off.
std::string reasoningEffortText(bool thinking);

}  // namespace corvane
