// The figures panel under the dial: what the stated budget holds resident, what each token reads
// and the plan's sentences, on a raised rounded card. Rows are updated in place; a row is built
// again only when its own shape changes, and only texts that changed repaint.
#pragma once

#include <QWidget>
#include <vector>

#include "ui/budget/PlanFiguresModel.hpp"

class QVBoxLayout;

namespace corvane {

class CVText;

class PlanFiguresPanel : public QWidget {
public:
    explicit PlanFiguresPanel(const BudgetPlan& plan, QWidget* parent = nullptr);
    void setPlan(const BudgetPlan& plan);
    const std::vector<PlanFigureRow>& rows() const { return rows_; }
    // The texts shown, row by row (labels and values of a figure row, or the sentence).
    std::vector<CVText*> texts() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The widgets of one row: the row's own widget and its texts in reading order.
    struct Line {
        PlanFigureRow::Kind kind = PlanFigureRow::Kind::figures;
        QWidget* widget = nullptr;
        std::vector<CVText*> texts;
    };
    Line buildLine(const PlanFigureRow& row);
    static bool fits(const Line& line, const PlanFigureRow& row);
    static void fill(const Line& line, const PlanFigureRow& row);
    std::vector<PlanFigureRow> rows_;
    std::vector<Line> lines_;
    QVBoxLayout* layout_ = nullptr;
};

}  // namespace corvane
