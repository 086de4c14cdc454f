/*
 * Turns a refused memory budget into wording, lays that wording out as a card, and moves and fades
 * the card in and out. The constructor takes its text from wording(), and the card stays empty
 * when there is no refusal. Afterwards present() and dismiss() drive one reused animation through
 * runTransition(), which moves the presence value of a graphics effect between 0 and 1. dismissed_
 * is set once and not cleared, so a dismissed card cannot be presented again, and dismissal ends
 * in deleteLater(), so the card must live on the heap.
 */
#include "ui/cards/RefusalCard.hpp"

#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "display-text/CVFormat.hpp"
#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVAnimation.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

QString refusalBytes(std::uint64_t count) { return QString::fromStdString(CVFormat::bytes(count)); }

bool isAboveCeiling(const BudgetPlan::Refusal& refusal) {
    return refusal.reason == BudgetPlan::Refusal::Reason::aboveDeviceCeiling;
}

}  // namespace

std::vector<QString> RefusalCard::refusalLines(const BudgetPlan::Refusal& refusal) {
    const auto shortfall = BudgetPlan::refusalShortfallBytes(refusal.neededBytes, refusal.statedBytes, refusal.reason);
    // For this reason neededBytes holds what the device offers, not a minimum, which is why the
    // two cases need different sentences.
    if (isAboveCeiling(refusal)) {
        return {QStringLiteral("This device offers ") + refusalBytes(refusal.neededBytes) +
                    QStringLiteral(" to the process."),
                QStringLiteral("You stated ") + refusalBytes(refusal.statedBytes) + QStringLiteral(" \u2014 ") +
                    refusalBytes(shortfall) + QStringLiteral(" more than exists.")};
    }
    return {QStringLiteral("Minimum supported budget: ") + refusalBytes(refusal.neededBytes) + QStringLiteral("."),
            QStringLiteral("You stated ") + refusalBytes(refusal.statedBytes) + QStringLiteral(". Short by ") +
                refusalBytes(shortfall) + QStringLiteral(".")};
}

RefusalCardWording RefusalCard::wording(const std::string& modelName, const BudgetPlan::Refusal& refusal,
                                        std::uint64_t deviceCeilingBytes) {
    const auto shortfall = BudgetPlan::refusalShortfallBytes(refusal.neededBytes, refusal.statedBytes, refusal.reason);
    RefusalCardWording out;
    out.headline = isAboveCeiling(refusal) ? QStringLiteral("This device cannot offer that budget.")
                                           : QStringLiteral("This budget cannot run ") +
                                                 QString::fromStdString(modelName) + QStringLiteral(".");
    out.lines = refusalLines(refusal);
    // An offer has to be one the device can meet. With a ceiling of 8 GB, a need of 6 GB or
    // exactly 8 GB gets a raise title, and a need of 10 GB gets none.
    if (!isAboveCeiling(refusal) && refusal.neededBytes <= deviceCeilingBytes)
        out.raiseTitle = QStringLiteral("Raise to ") + refusalBytes(refusal.neededBytes);
    out.accessibilityValue = QStringLiteral("short by ") + refusalBytes(shortfall);
    return out;
}

RefusalCard::RefusalCard(const BudgetPlan& plan, std::function<void(std::uint64_t)> onRaise, bool reduceMotion,
                         QWidget* parent)
    : RefusalCard(plan.modelName, plan.refusal(), plan.deviceCeilingBytes, std::move(onRaise), reduceMotion, parent) {}

RefusalCard::RefusalCard(const std::string& modelName, const std::optional<BudgetPlan::Refusal>& refusal,
                         std::uint64_t deviceCeilingBytes, std::function<void(std::uint64_t)> onRaise,
                         bool reduceMotion, QWidget* parent)
    : QWidget(parent), reduceMotion_(reduceMotion) {
    // Returns before any layout or child is made. empty_ keeps its initial true, which makes
    // present() and paintEvent() do nothing.
    if (!refusal) {
        setFixedSize(0, 0);
        hide();
        return;
    }
    empty_ = false;
    const auto words = wording(modelName, *refusal, deviceCeilingBytes);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    stack->addWidget((new CVText(words.headline, CVType::headline(), CVColor::danger, this))->wrapping());
    auto* facts = new QVBoxLayout();
    facts->setSpacing(8);
    for (const auto& line : words.lines)
        facts->addWidget((new CVText(line, CVType::body(), CVColor::ink, this))->wrapping());
    stack->addLayout(facts);
    stack->addWidget(
        (new CVText(QStringLiteral("Corvane refuses this configuration rather than quietly using more memory "
                                   "than you stated."),
                    CVType::footnote(), CVColor::inkSecondary, this))
            ->wrapping());
    if (words.raiseTitle && onRaise) {
        raiseButton_ = new QPushButton(*words.raiseTitle, this);
        raiseButton_->setDefault(true);
        // Copied because the lambda can outlive the refusal reference passed in.
        const std::uint64_t limit = refusal->neededBytes;
        connect(raiseButton_, &QPushButton::clicked, this, [onRaise, limit] { onRaise(limit); });
        stack->addWidget(raiseButton_, 0, Qt::AlignLeft);
    }
    CVAccessibility::setLabel(this, QStringLiteral("configuration refused"));
    CVAccessibility::setValue(this, words.accessibilityValue);
}

bool RefusalCard::reducesMotion() const { return reduceMotion_ || !CVAnimation::allowed(); }

qreal RefusalCard::presence() const {
    // Looks at the card's own hidden state, so a hidden ancestor does not make this 0.
    if (isHidden()) return 0;
    return moveFade_ != nullptr ? moveFade_->presence() : 1;
}

void RefusalCard::present() {
    if (empty_ || dismissed_) return;
    if (transition_ != nullptr) transition_->stop();
    show();
    if (reducesMotion()) {
        setGraphicsEffect(nullptr);  // deletes the effect
        // Has to be cleared with it, since presence() and the valueChanged handler test this
        // pointer before using the effect.
        moveFade_ = nullptr;
        return;
    }
    runTransition(true);
}

void RefusalCard::dismiss() {
    if (dismissed_) return;
    dismissed_ = true;
    // Stopping part way does not emit finished, so an insertion cut short here does not delete the
    // card before it has moved out.
    if (transition_ != nullptr) transition_->stop();
    if (empty_ || isHidden() || reducesMotion()) {
        hide();
        deleteLater();
        return;
    }
    runTransition(false);
}

void RefusalCard::runTransition(bool inserting) {
    // The effect can also be missing on removal, when the card was shown under reduced motion and
    // motion is allowed by now. It then starts at 1, in place, instead of 0.
    if (moveFade_ == nullptr) {
        moveFade_ = new CVTopMoveFadeEffect(this);
        moveFade_->setPresence(inserting ? 0 : 1);
        setGraphicsEffect(moveFade_);
    }
    // Made once and reused, so the handlers below are not connected twice and a change of
    // direction acts on the same animation.
    if (transition_ == nullptr) {
        transition_ = CVAnimation::make(this, transitionSeconds, CVAnimation::easeInOut());
        connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            if (moveFade_ != nullptr) moveFade_->setPresence(value.toReal());
        });
        connect(transition_, &QVariantAnimation::finished, this, [this] {
            // The same handler serves both directions; an insertion that ends leaves the card in
            // place.
            if (!dismissed_) return;
            hide();
            deleteLater();
        });
    }
    // A reversal starts from where the card is drawn now.
    transition_->setStartValue(moveFade_->presence());
    // A card dismissed at presence 0.4 runs from 0.4 to 0 rather than jumping to 1 first.
    transition_->setEndValue(inserting ? 1.0 : 0.0);
    transition_->start();
}

void RefusalCard::paintEvent(QPaintEvent*) {
    if (empty_) return;
    QPainter painter(this);
    paintCardBackground(painter, QRectF(rect()), CVColor::surface.resolved(this),
                        CVColor::danger.withOpacity(0.5).resolved(this), CVRadius::card);
}

}  // namespace corvane
