// The card that says why a chat's stated memory budget cannot run, with the numbers, and offers to
// raise the budget to the minimum.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "conversations/plans/BudgetPlan.hpp"
#include "ui/design/CVMetrics.hpp"

class QPushButton;
class QVariantAnimation;

namespace corvane {

class CVTopMoveFadeEffect;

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

    // The card's insertion: shows it, moving in from the top edge while it fades in. Reduced motion
    // (given to the card, or asked by the shared accessibility settings when the card appears)
    // shows it in place at once.
    void present();
    // The card's removal: moves it out to the top edge while it fades, then hides it and deletes
    // it; under reduced motion it is hidden and deleted at once.
    void dismiss();
    // How present the card is drawn: 1 in place and opaque, 0 moved out and invisible.
    qreal presence() const;
    // The running insertion or removal; not running when none is being shown.
    const QVariantAnimation* transition() const { return transition_; }
    static constexpr double transitionSeconds = CVMotion::standard;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool reducesMotion() const;
    void runTransition(bool inserting);

    bool empty_ = true;
    bool reduceMotion_ = false;
    bool dismissed_ = false;
    QPushButton* raiseButton_ = nullptr;
    CVTopMoveFadeEffect* moveFade_ = nullptr;
    QVariantAnimation* transition_ = nullptr;
};

}  // namespace corvane
