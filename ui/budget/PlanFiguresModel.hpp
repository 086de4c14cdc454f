// The rows of the plan figures panel by strategy: labelled figures of what stays resident and what
// each token reads, the longest chat of a rung ladder, and the plan's sentences.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

struct PlanFigureCell {
    QString label;
    QString value;
    bool operator==(const PlanFigureCell&) const = default;
};

struct PlanFigureRow {
    enum class Kind { figures, sentence };
    Kind kind = Kind::figures;
    // One or two cells for a figure row.
    std::vector<PlanFigureCell> cells;
    QString sentence;
    bool operator==(const PlanFigureRow&) const = default;
};

std::vector<PlanFigureRow> planFigureRows(const BudgetPlan& plan);

// "Later-token read" when layers (or, streaming, deterministic bytes) are pinned ahead, else
// "Read per token".
QString planReadLabel(const BudgetPlan& plan);
// "<n> tokens" with "," grouping, when the rung ladder admits a longest conversation.
std::optional<QString> longestChatText(const BudgetPlan& plan);

}  // namespace corvane
