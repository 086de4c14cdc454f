// The figures panel follows its plan in place: its texts always read as the plan's rows, a row that
// keeps its shape keeps its widgets while another row changes shape, and rows that go leave nothing
// on screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <optional>
#include <utility>

#include "ui/budget/PlanFiguresPanel.hpp"
#include "ui/design/CVText.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

namespace corvane {

namespace {

using budgettesting::GB;

// The texts a panel should show for its rows, in reading order.
QStringList figuresPanelExpectedTexts(const std::vector<PlanFigureRow>& rows) {
    QStringList out;
    for (const auto& row : rows) {
        if (row.kind == PlanFigureRow::Kind::sentence) {
            out << row.sentence;
            continue;
        }
        for (const auto& cell : row.cells) out << cell.label << cell.value;
    }
    return out;
}

QStringList figuresPanelShownTexts(const PlanFiguresPanel& panel) {
    QStringList out;
    for (const auto* text : panel.texts()) out << text->text();
    return out;
}

std::size_t figuresPanelVisibleTexts(const PlanFiguresPanel& panel) {
    std::size_t visible = 0;
    for (const auto* text : panel.findChildren<CVText*>())
        if (text->isVisible()) ++visible;
    return visible;
}

bool figuresPanelSameRowShape(const PlanFigureRow& a, const PlanFigureRow& b) {
    return a.kind == b.kind && a.cells.size() == b.cells.size();
}

bool figuresPanelSameShape(const std::vector<PlanFigureRow>& a, const std::vector<PlanFigureRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!figuresPanelSameRowShape(a[i], b[i])) return false;
    return true;
}

// Budgets from 1 to 256 GB and back, in half-gigabyte steps: a drag across the whole dial.
std::vector<std::uint64_t> figuresPanelSweep() {
    std::vector<std::uint64_t> budgets;
    for (std::uint64_t half = 2; half <= 512; ++half) budgets.push_back(half * GB / 2);
    for (std::uint64_t half = 511; half >= 2; --half) budgets.push_back(half * GB / 2);
    return budgets;
}

TEST(BudgetFiguresPanel, TextsFollowEveryPlanOfADrag) {
    const auto ceiling = 256 * GB;
    PlanFiguresPanel panel(budgettesting::layers61Plan(60 * GB, ceiling));
    panel.resize(640, 400);
    panel.show();
    QApplication::processEvents();
    int shapeChanges = 0;
    for (const auto budget : figuresPanelSweep()) {
        const BudgetPlan plan = budgettesting::layers61Plan(budget, ceiling);
        const auto before = panel.rows();
        panel.setPlan(plan);
        QApplication::processEvents();
        if (!figuresPanelSameShape(before, panel.rows())) ++shapeChanges;
        ASSERT_EQ(figuresPanelShownTexts(panel), figuresPanelExpectedTexts(planFigureRows(plan)))
            << "budget " << budget / (GB / 2) << " half-gigabytes";
        for (const auto* text : panel.texts()) EXPECT_TRUE(text->isVisible());
        // No text of a row the plan no longer has is left on screen.
        EXPECT_EQ(figuresPanelVisibleTexts(panel), panel.texts().size());
    }
    // The sweep must cross rows changing shape, or it proves nothing about rebuilding them.
    EXPECT_GT(shapeChanges, 0);
}

TEST(BudgetFiguresPanel, ARowKeepingItsShapeKeepsItsWidgets) {
    const auto ceiling = 256 * GB;
    // Find two neighbouring budgets whose rows differ in shape yet share the first row's shape.
    std::optional<std::pair<BudgetPlan, BudgetPlan>> pair;
    const auto sweep = figuresPanelSweep();
    for (std::size_t i = 0; i + 1 < sweep.size() && !pair; ++i) {
        const BudgetPlan a = budgettesting::layers61Plan(sweep[i], ceiling);
        const BudgetPlan b = budgettesting::layers61Plan(sweep[i + 1], ceiling);
        const auto rowsA = planFigureRows(a);
        const auto rowsB = planFigureRows(b);
        if (!rowsA.empty() && !rowsB.empty() && !figuresPanelSameShape(rowsA, rowsB) &&
            figuresPanelSameRowShape(rowsA.front(), rowsB.front()))
            pair.emplace(a, b);
    }
    ASSERT_TRUE(pair.has_value());
    PlanFiguresPanel panel(pair->first);
    panel.resize(640, 400);
    panel.show();
    QApplication::processEvents();
    const auto firstRow = planFigureRows(pair->first).front();
    const std::size_t firstRowTexts = firstRow.kind == PlanFigureRow::Kind::sentence ? 1 : firstRow.cells.size() * 2;
    const auto before = panel.texts();
    panel.setPlan(pair->second);
    QApplication::processEvents();
    const auto after = panel.texts();
    ASSERT_GE(after.size(), firstRowTexts);
    for (std::size_t i = 0; i < firstRowTexts; ++i) EXPECT_EQ(after[i], before[i]) << "text " << i;
    EXPECT_EQ(figuresPanelShownTexts(panel), figuresPanelExpectedTexts(planFigureRows(pair->second)));
    // And back again: the panel never keeps texts for rows it no longer has.
    panel.setPlan(pair->first);
    QApplication::processEvents();
    EXPECT_EQ(figuresPanelShownTexts(panel), figuresPanelExpectedTexts(planFigureRows(pair->first)));
    for (std::size_t i = 0; i < firstRowTexts; ++i) EXPECT_EQ(panel.texts()[i], before[i]) << "text " << i;
}

}  // namespace

}  // namespace corvane
