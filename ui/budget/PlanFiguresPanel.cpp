/*
 * Turns a budget plan into a stack of text rows and keeps the widgets in step as the plan changes.
 * setPlan gets the rows from planFigureRows, compares them with the stored ones, then refills,
 * rebuilds, appends or drops lines by index. Between calls rows_ and lines_ run in parallel, and
 * the order of lines_ is also the order in the layout. The widgets belong to their Qt parents; a
 * Line merely points at them.
 */
#include "ui/budget/PlanFiguresPanel.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

PlanFiguresPanel::PlanFiguresPanel(const BudgetPlan& plan, QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(CVSpace::s, CVSpace::s, CVSpace::s, CVSpace::s);
    layout_->setSpacing(CVSpace::s);
    setPlan(plan);
}

std::vector<CVText*> PlanFiguresPanel::texts() const {
    std::vector<CVText*> out;
    for (const auto& line : lines_) out.insert(out.end(), line.texts.begin(), line.texts.end());
    return out;
}

// A line can be reused when it has the same kind and, for figures, two texts per cell: a row of 3
// cells needs a line of 6 texts.
bool PlanFiguresPanel::fits(const Line& line, const PlanFigureRow& row) {
    if (line.kind != row.kind) return false;
    return row.kind == PlanFigureRow::Kind::sentence || line.texts.size() == row.cells.size() * 2;
}

void PlanFiguresPanel::fill(const Line& line, const PlanFigureRow& row) {
    // CVText ignores a text it already shows, so an unchanged label neither relayouts nor repaints.
    if (row.kind == PlanFigureRow::Kind::sentence) {
        line.texts.front()->setText(row.sentence);
        return;
    }
    // Labels sit at even indexes and values at odd ones, so cell 1 is texts 2 and 3, as buildLine
    // pushed them. The indexes are not checked here, so fits must have accepted the pair.
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
        line.texts[2 * i]->setText(row.cells[i].label);
        line.texts[2 * i + 1]->setText(row.cells[i].value);
    }
}

// The new row has a parent but no place in the layout yet; setPlan puts it there.
PlanFiguresPanel::Line PlanFiguresPanel::buildLine(const PlanFigureRow& row) {
    Line line;
    line.kind = row.kind;
    if (row.kind == PlanFigureRow::Kind::sentence) {
        auto* text = (new CVText(row.sentence, CVType::figureSmall(), CVColor::inkTertiary, this))->wrapping();
        line.widget = text;
        line.texts.push_back(text);
        return line;
    }
    line.widget = new QWidget(this);
    auto* cells = new QHBoxLayout(line.widget);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(CVSpace::m);
    for (const auto& cell : row.cells) {
        auto* cellWidget = new QWidget(line.widget);
        auto* stack = new QVBoxLayout(cellWidget);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(2);
        auto* label = new CVText(cell.label, CVType::footnote(), CVColor::inkSecondary, cellWidget);
        auto* value = (new CVText(cell.value, CVType::figure(), CVColor::ink, cellWidget))->wrapping();
        stack->addWidget(label);
        stack->addWidget(value);
        line.texts.push_back(label);
        line.texts.push_back(value);
        cells->addWidget(cellWidget, 1, Qt::AlignTop);
    }
    return line;
}

void PlanFiguresPanel::setPlan(const BudgetPlan& plan) {
    auto rows = planFigureRows(plan);
    if (rows == rows_ && lines_.size() == rows.size()) return;
    rows_ = std::move(rows);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (i < lines_.size() && fits(lines_[i], rows_[i])) {
            fill(lines_[i], rows_[i]);
            continue;
        }
        Line line = buildLine(rows_[i]);
        // replaceWidget hands back the old layout item, which the caller must delete; the old
        // widget survives that and is retired separately.
        if (i < lines_.size()) {
            // Only this row changed shape: its new widgets take the old ones' place.
            delete layout_->replaceWidget(lines_[i].widget, line.widget);
            // Deletion waits for the event loop, so the old widget is hidden now to keep it from
            // lingering on screen.
            lines_[i].widget->hide();
            lines_[i].widget->deleteLater();
            lines_[i] = std::move(line);
        } else {
            layout_->addWidget(line.widget);
            lines_.push_back(std::move(line));
        }
        // A panel already on screen shows what it gains at once.
        if (isVisible()) lines_[i].widget->show();
    }
    // Surplus lines go from the end: with 5 lines and 3 rows, indexes 4 and 3 are removed.
    while (lines_.size() > rows_.size()) {
        QWidget* gone = lines_.back().widget;
        layout_->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
        lines_.pop_back();
    }
}

void PlanFiguresPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const CVAppearance appearance = appearanceOf(this);
    paintCardBackground(painter, QRectF(rect()), CVColor::surfaceRaised.resolved(appearance),
                        CVColor::hairline.resolved(appearance), CVRadius::small);
}

}  // namespace corvane
