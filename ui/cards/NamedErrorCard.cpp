/*
 * Builds an error card as one vertical stack in the constructor and paints its background behind
 * the child widgets. Figures, the raw error with its disclosure button, and the actions are added
 * when given. A click on the disclosure and a call from code both end in setShowingRaw, which
 * brings the flag, the raw text and the button into step.
 */
#include "ui/cards/NamedErrorCard.hpp"

#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/ValueText.hpp"

namespace corvane {

NamedErrorCard::NamedErrorCard(const QString& headline, const QString& message, std::optional<QString> namedError,
                               StatusChipTone tone, const std::vector<std::pair<QString, QString>>& numbers,
                               QWidget* actions, QWidget* parent)
    : QWidget(parent), tone_(tone) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    stack->addWidget((new CVText(headline, CVType::headline(), toneColor(tone), this))->wrapping());
    stack->addWidget((new CVText(message, CVType::body(), CVColor::ink, this))->wrapping());
    if (!numbers.empty()) {
        auto* figures = new QVBoxLayout();
        figures->setSpacing(4);
        for (const auto& [label, value] : numbers) {
            figures->addWidget(
                new MetricRow(label, value, ValueProvenance::measured, std::nullopt, std::nullopt, this));
            ++figureRows_;
        }
        stack->addLayout(figures);
    }
    // Tests for presence, not content: an empty string still builds the disclosure. With
    // std::nullopt both disclosure_ and raw_ stay null, which setShowingRaw has to allow for.
    if (namedError) {
        disclosure_ = new QToolButton(this);
        disclosure_->setAutoRaise(true);
        disclosure_->setCheckable(true);
        disclosure_->setArrowType(Qt::RightArrow);
        disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        disclosure_->setText(QStringLiteral("NAMED ERROR"));
        QFont font = CVType::label();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
        disclosure_->setFont(font);
        CVAccessibility::setLabel(disclosure_, QStringLiteral("Named error"));
        connect(disclosure_, &QToolButton::toggled, this, [this](bool on) { setShowingRaw(on); });
        stack->addWidget(disclosure_, 0, Qt::AlignLeft);
        auto* raw = (new CVText(*namedError, CVType::figureSmall(), CVColor::inkSecondary, this))->wrapping();
        raw->setTextInteractionFlags(Qt::TextSelectableByMouse);
        raw->setContentsMargins(0, 4, 0, 0);
        // Starts hidden to agree with showingRaw_ being false and the arrow pointing right.
        raw->hide();
        raw_ = raw;
        stack->addWidget(raw);
    }
    if (actions != nullptr) {
        // Makes the card the owner of the actions, so they are deleted along with it.
        actions->setParent(this);
        stack->addWidget(actions, 0, Qt::AlignLeft);
    }
    CVAccessibility::setLabel(this, headline);
}

void NamedErrorCard::setShowingRaw(bool showing) {
    showingRaw_ = showing;
    if (raw_ != nullptr) raw_->setVisible(showing);
    if (disclosure_ != nullptr) {
        // A call from code would otherwise emit toggled from setChecked and come back into this
        // method through the connected lambda. After a click the button already has this state,
        // and just the arrow is new.
        const QSignalBlocker blocker(disclosure_);
        disclosure_->setChecked(showing);
        disclosure_->setArrowType(showing ? Qt::DownArrow : Qt::RightArrow);
    }
}

void NamedErrorCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCardBackground(painter, QRectF(rect()), CVColor::surface.resolved(this),
                        toneColor(tone_).withOpacity(0.5).resolved(this), CVRadius::card);
}

}  // namespace corvane
