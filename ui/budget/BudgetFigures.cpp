/*
 * Flattens a plan into plain numbers the views can show and compare, and tests separately whether
 * its budget is under the minimum. Both read the same planMinimumBytes().
 */
#include "ui/budget/BudgetFigures.hpp"

#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {

BudgetFigures BudgetFigures::of(const BudgetPlan& plan) {
    BudgetFigures figures;
    figures.runnable = plan.isRunnable();
    figures.minimumBudgetBytes = plan.profile.planMinimumBytes();
    figures.layerCount = plan.layerCount();
    figures.pinnedLayerCount = plan.pinnedLayerCount();
    figures.residentProjectionCount = plan.pinnedExpertCount();
    figures.projectionCount = plan.projectionCount();
    // A Qwen4 plan wins if both are present; with neither, pinnedBytes and expertBytes keep their
    // zero defaults.
    if (const auto& qwen4 = plan.qwen4Plan) {
        // Once a partial sum saturates, the later additions keep it at the top instead of wrapping
        // to a small figure.
        std::uint64_t pinned = bytes::saturatingAdd(qwen4->pinnedLayerDenseBytes, qwen4->pinnedFinalMixerBytes);
        pinned = bytes::saturatingAdd(pinned, qwen4->pinnedHeadBytes);
        figures.pinnedBytes = bytes::saturatingAdd(pinned, qwen4->pinnedMTPDenseBytes);
        figures.expertBytes = qwen4->pinnedExpertBytes;
    } else if (const auto& pin = plan.pinPlan) {
        figures.pinnedBytes = pin->pinnedBytes;
        figures.expertBytes = pin->expertHotSetBytes;
    }
    return figures;
}

bool isBelowMinimum(const BudgetPlan& plan) { return plan.budgetBytes < plan.profile.planMinimumBytes(); }

}  // namespace corvane
