// The card that says why a chat's stated memory budget cannot run, with the numbers, and offers to
// raise the budget to the minimum.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "conversations/plans/BudgetPlan.hpp"

class QPushButton;

namespace corvane {

struct RefusalCardWording {
    QString headline;
    std::vector<QString> lines;
    // "Raise to …", only for the three below-minimum reasons.
    std::optional<QString> raiseTitle;
    QString accessibilityValue;
};

class RefusalCard : public QWidget {
public:
    // Draws nothing (and takes no space) when the plan has no refusal.
    RefusalCard(const BudgetPlan& plan, std::function<void(std::uint64_t)> onRaise, bool reduceMotion,
                QWidget* parent = nullptr);
    // The same card from the plan's model name, refusal and device ceiling.
    RefusalCard(const std::string& modelName, const std::optional<BudgetPlan::Refusal>& refusal,
                std::uint64_t deviceCeilingBytes, std::function<void(std::uint64_t)> onRaise, bool reduceMotion,
                QWidget* parent = nullptr);

    // No raise is offered above the device ceiling, nor when the minimum itself exceeds the ceiling
    // (raising the budget there would only be refused again).
    static RefusalCardWording wording(const std::string& modelName, const BudgetPlan::Refusal& refusal,
                                      std::uint64_t deviceCeilingBytes);
    static std::vector<QString> refusalLines(const BudgetPlan::Refusal& refusal);
    bool isEmpty() const { return empty_; }
    QPushButton* raiseButton() const { return raiseButton_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool empty_ = true;
    QPushButton* raiseButton_ = nullptr;
};

}  // namespace corvane
