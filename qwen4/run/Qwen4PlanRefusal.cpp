#include "qwen4/run/Qwen4PlanRefusal.hpp"

#include <algorithm>

#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {

namespace {

// The least budget under which the floor rung plans the turn (its bytes; the buffer limit is
// judged apart): a plan's pass, head window and read-ahead grow with the room the budget leaves,
// so the plan made with no room is only an upper end, and the least budget is searched between
// the process's holdings and it.
std::uint64_t leastFloorBudget(const Qwen4DialLadder& ladder, std::int64_t positions, std::int64_t fedTokens) {
    const auto fitsBytes = [&](std::uint64_t budget) {
        return ladder.plan(Qwen4MemoryRung::floor, positions, budget, fedTokens).requiredBudgetBytes() <= budget;
    };
    std::uint64_t high = ladder.plan(Qwen4MemoryRung::floor, positions, 0, fedTokens).requiredBudgetBytes();
    if (!fitsBytes(high)) return high;
    std::uint64_t low = ladder.processHoldings();
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (fitsBytes(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return high;
}

}  // namespace

RunError qwen4NoRungRefusal(const Qwen4DialLadder& ladder, const Qwen4TurnReach& turn,
                            std::uint64_t declaredBudgetBytes) {
    const std::int64_t reach = turn.positions;
    const std::int64_t maximum = ladder.config.maximumPositionCount;
    if (maximum < reach) {
        return RunError(RunError::PromptNotSupported{"this conversation would reach " + std::to_string(reach) +
                                                     " positions; Qwen4 holds " + std::to_string(maximum)});
    }
    const auto policy = ladder.policy.withMaximumPositions(std::min(maximum, std::max<std::int64_t>(1, reach)));
    // Both prices hold what the process held when the turn was priced. The need stated is the least
    // budget the turn is admitted at, its prefill fed as the run feeds it.
    const std::uint64_t need = leastFloorBudget(ladder, reach, turn.fedTokens);
    // A floor plan whose bytes fit the declared budget was stopped by the buffer limit: saying the
    // budget is below a minimum it already meets would be wrong.
    if (need <= declaredBudgetBytes) {
        try {
            Qwen4MemoryPlan::validated(Qwen4MemoryRung::floor, ladder.census, ladder.config, policy,
                                       ladder.roomFor(declaredBudgetBytes));
        } catch (const Qwen4MemoryPlanError& error) {
            if (std::holds_alternative<Qwen4MemoryPlanError::ArrayExceedsBuffer>(error.errorCase())) {
                return RunError(RunError::PromptNotSupported{error.what()});
            }
        }
    }
    const auto least = ladder.plan(Qwen4MemoryRung::floor, 1, 0);
    if (declaredBudgetBytes < least.requiredBudgetBytes() || need <= declaredBudgetBytes) {
        return RunError(RunError::BudgetBelowMinimum{declaredBudgetBytes, need, ModelID::qwen4_35bA3b});
    }
    const std::optional<std::int64_t> longest = ladder.largestFittingPositions(declaredBudgetBytes);
    return RunError(RunError::PromptNotSupported{
        "this turn of " + std::to_string(turn.fedTokens) + " prompt ids and a reply of up to " +
        std::to_string(turn.replyTokens) + " ids reaches " + std::to_string(reach) + " positions and needs at least " +
        std::to_string(need) + " B at the floor rung, " + std::to_string(need - declaredBudgetBytes) +
        " B more than the budget of " + std::to_string(declaredBudgetBytes) + " B; " +
        (longest ? "the budget holds a context of at most " + std::to_string(*longest) + " positions"
                 : std::string("the budget holds no context"))});
}

}  // namespace corvane
