/*
 * Turns a role or a plan into the words the budget view shows or hands to assistive technologies.
 * The functions keep no state and work their text out again on each call, so a caller can compare
 * two results to see whether the words changed, as the view does with the ceiling card.
 */
#include "ui/budget/MemoryDialWording.hpp"

#include "display-text/CVFormat.hpp"
#include "runs/contract/RunError.hpp"
#include "ui/budget/BudgetFigures.hpp"

namespace corvane {

namespace {

// Shared by the texts below, so that the same byte count reads alike in each of them.
QString dialWordingBytes(std::uint64_t count) { return QString::fromStdString(CVFormat::bytes(count)); }

}  // namespace

// Any role other than conversation gets the new-chat words, here and in the help text, so a
// further role needs its own branch in both.
QString memoryDialTitle(MemoryDialRole role) {
    return role == MemoryDialRole::conversation ? QStringLiteral("This chat's memory budget")
                                                : QStringLiteral("Default budget for new chats");
}

QString memoryDialHelpText(MemoryDialRole role) {
    return role == MemoryDialRole::conversation
               ? QStringLiteral("Stated for every turn in this conversation until you restate it. It cannot be "
                                "changed while a turn is running.")
               : QStringLiteral("Copied onto a new conversation when it is created. Changing it never touches a "
                                "conversation that already exists.");
}

std::optional<CeilingCardWording> ceilingCardWording(const BudgetPlan& plan, const std::string& displayName) {
    const std::uint64_t minimum = plan.profile.planMinimumBytes();
    // A ceiling equal to the minimum is enough: with a minimum of 6 GB, a 4 GB ceiling gives a
    // card and a 6 GB ceiling gives none. The stated budget plays no part.
    if (!(plan.deviceCeilingBytes < minimum)) return std::nullopt;
    const QString name = QString::fromStdString(displayName);
    CeilingCardWording out;
    out.headline = QStringLiteral("Corvane will not run ") + name + QStringLiteral(" here.");
    out.message = QStringLiteral("This device offers ") + dialWordingBytes(plan.deviceCeilingBytes) +
                  QStringLiteral(". ") + name + QStringLiteral(" needs ") + dialWordingBytes(minimum) +
                  QStringLiteral(" before anything else. Downloading it is still allowed \u2014 an artifact can live "
                                 "here and run elsewhere.");
    // The named error identifies the model by plan.model, not by the display name used in the
    // sentences above.
    out.namedError = QString::fromStdString(
        RunError(RunError::BudgetBelowMinimum{plan.deviceCeilingBytes, minimum, plan.model}).description());
    return out;
}

QString memoryDialAccessibilityValue(const BudgetPlan& plan) {
    const QString budget = dialWordingBytes(plan.budgetBytes);
    // A refused plan returns from here, so its tiers are not spoken. The shortfall depends on the
    // refusal's reason as well as the two amounts, so BudgetPlan works it out.
    if (const auto refusal = plan.refusal()) {
        return budget + QStringLiteral(", refused, short by ") +
               dialWordingBytes(
                   BudgetPlan::refusalShortfallBytes(refusal->neededBytes, refusal->statedBytes, refusal->reason));
    }
    const BudgetFigures figures = BudgetFigures::of(plan);
    if (plan.strategy == BudgetPlan::Strategy::residency) {
        return budget + QStringLiteral(", floor ") + dialWordingBytes(plan.executionFloorBytes()) +
               QStringLiteral(", staged ") + dialWordingBytes(plan.stagedBytes()) + QStringLiteral(", ") +
               QString::number(figures.pinnedLayerCount) + QStringLiteral(" layers pinned at ") +
               dialWordingBytes(figures.pinnedBytes) + QStringLiteral(", hot set ") +
               dialWordingBytes(figures.expertBytes) + QStringLiteral(", free ") +
               dialWordingBytes(plan.spareBudgetBytes());
    }
    // Bounded layer streaming and the rung ladder both end here. The spare bytes called "free"
    // under residency are called "headroom" in this text.
    return budget + QStringLiteral(", bounded execution floor ") + dialWordingBytes(plan.executionFloorBytes()) +
           QStringLiteral(", headroom ") + dialWordingBytes(plan.spareBudgetBytes());
}

// Gives the budget alone: neither a refusal nor the tiers are mentioned.
QString memoryDialReadOnlyText(const BudgetPlan& plan) {
    return QStringLiteral("memory budget ") + dialWordingBytes(plan.budgetBytes) + QStringLiteral(", stated at start");
}

}  // namespace corvane
