/*
 * Turns a plan into one display item per preset, in the order of allBudgetPlanPresets, with the
 * strings and flags already worked out so that a widget need only copy them.
 */
#include "ui/budget/BudgetPresetsModel.hpp"

#include "display-text/CVFormat.hpp"

namespace corvane {

std::vector<BudgetPresetItem> budgetPresetItems(const BudgetPlan& plan, bool readOnly) {
    std::vector<BudgetPresetItem> items;
    for (const BudgetPlan::Preset preset : allBudgetPlanPresets) {
        BudgetPresetItem item;
        item.preset = preset;
        item.title = QString::fromUtf8(rawValue(preset).data(), static_cast<qsizetype>(rawValue(preset).size()));
        item.budgetBytes = plan.budgetBytesFor(preset);
        item.budgetText = QString::fromStdString(CVFormat::bytes(item.budgetBytes));
        // Compares bytes, not presets: two presets with equal budgets are both selected, and a
        // budget that matches no preset selects none.
        item.selected = item.budgetBytes == plan.budgetBytes;
        // Strict, so a preset exactly at the ceiling is still offered.
        item.over = plan.deviceCeilingBytes < item.budgetBytes;
        item.enabled = !item.over && !readOnly;
        item.hint = QString::fromStdString(plan.rungDescriptions(preset));
        item.help = item.hint;
        if (item.over) {
            // The unsigned subtraction cannot wrap here, because over means the budget exceeds the
            // ceiling.
            const QString excess = QString::fromStdString(CVFormat::bytes(item.budgetBytes - plan.deviceCeilingBytes));
            item.help += QStringLiteral(" Over this device's ceiling by ") + excess;
            item.note = item.title + QStringLiteral(" needs ") + excess +
                        QStringLiteral(" more than this device offers.");
        }
        item.accessibilityValue = item.selected ? QStringLiteral("selected") : QStringLiteral("not selected");
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace corvane
