// The painted tier bar: what a plan's stated budget holds at the scale of the device ceiling, the
// refusal and beyond-budget hatches and the minimum and budget marks. Read-only; "memory tiers".
#pragma once

#include <QWidget>
#include <optional>

#include "conversations/plans/BudgetPlan.hpp"
#include "ui/budget/TierBarLayout.hpp"
#include "ui/design/CVColor.hpp"

class QPainter;

namespace corvane {

class TierBar : public QWidget {
public:
    TierBar(const BudgetPlan& plan, int height, bool showsThreshold, QWidget* parent = nullptr);

    // Draws `plan`; with `from`, the bar moves from that plan's layout as the progress goes 0 to 1.
    void setPlan(const BudgetPlan& plan, std::optional<BudgetPlan> from = std::nullopt);
    void setProgress(double progress);
    const BudgetPlan& plan() const { return plan_; }
    TierBarLayout currentLayout(double width) const;

    // Paints a layout into `bounds` (the bar's rectangle) for an appearance and contrast.
    static void paint(QPainter& painter, const QRectF& bounds, const TierBarLayout& layout, CVAppearance appearance,
                      bool increasedContrast);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BudgetPlan plan_;
    std::optional<BudgetPlan> from_;
    double progress_ = 1;
    bool showsThreshold_;
};

}  // namespace corvane
