// What each of the three budget presets shows: its budget, whether the stated budget equals it,
// whether the device can offer it, and its help, spoken value and over-ceiling note.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

struct BudgetPresetItem {
    BudgetPlan::Preset preset = BudgetPlan::Preset::floor;
    QString title;
    std::uint64_t budgetBytes = 0;
    QString budgetText;
    bool selected = false;
    bool over = false;
    bool enabled = true;
    // The tooltip: the description, and past the ceiling " Over this device's ceiling by ...".
    QString help;
    // The accessibility hint: the description alone.
    QString hint;
    QString accessibilityValue;
    // "<title> needs <excess> more than this device offers.", only past the ceiling.
    std::optional<QString> note;
    bool operator==(const BudgetPresetItem&) const = default;
};

// Floor, Balanced and Generous, in that order.
std::vector<BudgetPresetItem> budgetPresetItems(const BudgetPlan& plan, bool readOnly);

}  // namespace corvane
