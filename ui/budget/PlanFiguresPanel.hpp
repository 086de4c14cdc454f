// The figures panel under the dial: what the stated budget holds resident, what each token reads
// and the plan's sentences, on a raised rounded card. Rows are rebuilt only when their shape changes.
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
    std::vector<CVText*> texts() const { return texts_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    std::vector<PlanFigureRow> rows_;
    std::vector<CVText*> texts_;
    QVBoxLayout* layout_ = nullptr;
};

}  // namespace corvane
