// The memory dial view's fixed words: role titles and help, the ceiling card, the lock line and
// what the dial says to assistive technologies.
#pragma once

#include <QString>
#include <optional>

#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

enum class MemoryDialRole { conversation, defaultForNewChats };
enum class MemoryDialPresentation { compact, detailed };

QString memoryDialTitle(MemoryDialRole role);
QString memoryDialHelpText(MemoryDialRole role);
inline const QString memoryDialLockLine =
    QStringLiteral("Stop the turn to restate the budget. Corvane does not change a budget mid-run.");

struct CeilingCardWording {
    QString headline;
    QString message;
    QString namedError;
    bool operator==(const CeilingCardWording&) const = default;
};
// Present only when the device ceiling lies below the plan minimum.
std::optional<CeilingCardWording> ceilingCardWording(const BudgetPlan& plan, const std::string& displayName);

// The editable dial's value: "<budget>, refused, short by ...", or the budget and its tiers.
QString memoryDialAccessibilityValue(const BudgetPlan& plan);
// "memory budget <budget>, stated at start".
QString memoryDialReadOnlyText(const BudgetPlan& plan);

}  // namespace corvane
