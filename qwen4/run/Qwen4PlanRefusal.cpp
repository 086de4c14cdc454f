#include "qwen4/run/Qwen4PlanRefusal.hpp"

#include <algorithm>

#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {

RunError qwen4NoRungRefusal(const Qwen4DialLadder& ladder, std::int64_t reach, std::uint64_t declaredBudgetBytes) {
    const std::int64_t maximum = ladder.config.maximumPositionCount;
    if (maximum < reach) {
        return RunError(RunError::PromptNotSupported{"this conversation would reach " + std::to_string(reach) +
                                                     " positions; Qwen4 holds " + std::to_string(maximum)});
    }
    const auto policy = ladder.policy.withMaximumPositions(std::min(maximum, std::max<std::int64_t>(1, reach)));
    const auto floor = Qwen4MemoryPlan::make(Qwen4MemoryRung::floor, ladder.census, ladder.config, policy, 0);
    // A floor plan whose bytes fit the declared budget was stopped by the buffer limit: saying the
    // budget is below a minimum it already meets would be wrong.
    if (floor.requiredBudgetBytes() <= declaredBudgetBytes) {
        try {
            Qwen4MemoryPlan::validated(Qwen4MemoryRung::floor, ladder.census, ladder.config, policy,
                                       declaredBudgetBytes);
        } catch (const Qwen4MemoryPlanError& error) {
            if (std::holds_alternative<Qwen4MemoryPlanError::ArrayExceedsBuffer>(error.errorCase())) {
                return RunError(RunError::PromptNotSupported{error.what()});
            }
        }
    }
    return RunError(
        RunError::BudgetBelowMinimum{declaredBudgetBytes, floor.requiredBudgetBytes(), ModelID::qwen4_35bA3b});
}

}  // namespace corvane
