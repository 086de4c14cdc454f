/*
 * Chooses which kind of plan serves a model, or which kind states a strategy, by asking the kinds
 * in one fixed order and taking the first match. It also turns a profile's DeepSeek dial inputs
 * into a pin plan for the residency kind.
 */
#include "conversations/plans/PlanKind.hpp"

#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/MemoryDialError.hpp"

namespace corvane {

const std::vector<const PlanKind*>& planKinds() {
    // Residency accepts every model, so it must stay last: placed earlier, it would hide the kinds
    // behind it.
    static const std::vector<const PlanKind*> kinds{&rungLadderPlanKind(), &boundedStreamingPlanKind(),
                                                    &residencyPlanKind()};
    return kinds;
}

const PlanKind& planKindFor(const ModelID& model, const MemoryProfile& profile) {
    for (const PlanKind* kind : planKinds()) {
        if (kind->plans(model, profile)) return *kind;
    }
    return residencyPlanKind();
}

const PlanKind& planKindOf(BudgetPlan::Strategy strategy) {
    for (const PlanKind* kind : planKinds()) {
        if (kind->strategy() == strategy) return *kind;
    }
    return residencyPlanKind();
}

std::optional<PinPlan> deepSeekDialPinPlan(const BudgetPlan& plan) {
    const auto& ladder = plan.profile.deepSeekLadder;
    if (!ladder) return std::nullopt;
    try {
        return DeepSeekV4MemoryDial::plan(plan.budgetBytes, ladder->census, ladder->floor, plan.maximumNewTokens,
                                          plan.residencyCeilingBytes);
    } catch (const MemoryDialError&) {
        // A refused budget and a profile without dial inputs look the same to the caller.
        return std::nullopt;
    }
}

}  // namespace corvane
