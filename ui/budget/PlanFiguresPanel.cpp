#include "ui/budget/PlanFiguresPanel.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

// Whether two row lists differ only in their texts.
bool planFiguresSameShape(const std::vector<PlanFigureRow>& a, const std::vector<PlanFigureRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].cells.size() != b[i].cells.size()) return false;
    return true;
}

}  // namespace

PlanFiguresPanel::PlanFiguresPanel(const BudgetPlan& plan, QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(CVSpace::s, CVSpace::s, CVSpace::s, CVSpace::s);
    layout_->setSpacing(CVSpace::s);
    rows_ = planFigureRows(plan);
    rebuild();
}

void PlanFiguresPanel::setPlan(const BudgetPlan& plan) {
    auto rows = planFigureRows(plan);
    if (rows == rows_) return;
    const bool sameShape = planFiguresSameShape(rows, rows_);
    rows_ = std::move(rows);
    if (!sameShape) {
        rebuild();
        return;
    }
    std::size_t next = 0;
    for (const auto& row : rows_) {
        if (row.kind == PlanFigureRow::Kind::sentence) {
            texts_[next++]->setText(row.sentence);
            continue;
        }
        for (const auto& cell : row.cells) {
            texts_[next++]->setText(cell.label);
            texts_[next++]->setText(cell.value);
        }
    }
}

void PlanFiguresPanel::rebuild() {
    while (auto* item = layout_->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        if (auto* inner = item->layout()) {
            while (auto* child = inner->takeAt(0)) {
                if (auto* cellWidget = child->widget()) cellWidget->deleteLater();
                delete child;
            }
        }
        delete item;
    }
    texts_.clear();
    for (const auto& row : rows_) {
        if (row.kind == PlanFigureRow::Kind::sentence) {
            auto* text = (new CVText(row.sentence, CVType::figureSmall(), CVColor::inkTertiary, this))->wrapping();
            texts_.push_back(text);
            layout_->addWidget(text);
            continue;
        }
        auto* line = new QHBoxLayout();
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(CVSpace::m);
        for (const auto& cell : row.cells) {
            auto* cellWidget = new QWidget(this);
            auto* stack = new QVBoxLayout(cellWidget);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(2);
            auto* label = new CVText(cell.label, CVType::footnote(), CVColor::inkSecondary, cellWidget);
            auto* value = (new CVText(cell.value, CVType::figure(), CVColor::ink, cellWidget))->wrapping();
            stack->addWidget(label);
            stack->addWidget(value);
            texts_.push_back(label);
            texts_.push_back(value);
            line->addWidget(cellWidget, 1, Qt::AlignTop);
        }
        layout_->addLayout(line);
    }
}

void PlanFiguresPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const CVAppearance appearance = appearanceOf(this);
    paintCardBackground(painter, QRectF(rect()), CVColor::surfaceRaised.resolved(appearance),
                        CVColor::hairline.resolved(appearance), CVRadius::small);
}

}  // namespace corvane
