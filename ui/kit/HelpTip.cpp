/*
 * Toggles a popover from a small painted button and keeps showing_ in step with what is on screen.
 * A click goes through setShowing(), which builds the popover on first use and reuses it later;
 * when the platform closes it instead, eventFilter() sees the hide and resets the flag. The static
 * methods build label texts and touch no widget.
 */
#include "ui/kit/HelpTip.hpp"

#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

// Trimmed of white space and line breaks at both ends.
QString helpTipTrimmed(const QString& text) { return text.trimmed(); }

}  // namespace

QString HelpTip::defaultAccessibilityLabel(const QString& subject) {
    const QString trimmed = helpTipTrimmed(subject);
    if (trimmed.isEmpty()) return QStringLiteral("More information");
    return QStringLiteral("About ") + trimmed;
}

QString HelpTip::moreInformationLabel(const QString& text) {
    const QString trimmed = helpTipTrimmed(text);
    qsizetype end = trimmed.size();
    // Only the first end mark counts: "Counts files. Skips links." gives "More information: Counts
    // files". Without a mark the whole text is used, and a text that starts with one falls back to
    // the plain label.
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed[i];
        if (c == '.' || c == '?' || c == '!') {
            end = i;
            break;
        }
    }
    const QString sentence = helpTipTrimmed(trimmed.left(end));
    if (sentence.isEmpty()) return QStringLiteral("More information");
    return QStringLiteral("More information: ") + sentence;
}

HelpTip::HelpTip(const QString& text, const QString& accessibilityLabel, QWidget* parent)
    : QAbstractButton(parent), text_(text) {
    setToolTip(text);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(14, 14);
    CVAccessibility::setLabel(this, accessibilityLabel);
    CVAccessibility::setHint(this, text);
    connect(this, &QAbstractButton::clicked, this, [this] { setShowing(!showing_); });
}

// The popover is a window without a parent, so it must be deleted here; if it was never opened,
// the pointer is null and delete does nothing.
HelpTip::~HelpTip() { delete popover_; }

void HelpTip::setShowing(bool showing) {
    showing_ = showing;
    if (!showing) {
        if (popover_ != nullptr) popover_->hide();
        return;
    }
    if (popover_ == nullptr) {
        popover_ = new QFrame(nullptr, Qt::Popup);
        popover_->setAutoFillBackground(true);
        popover_->setPalette(palette());
        auto* layout = new QVBoxLayout(popover_);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* body = (new CVText(text_, CVType::footnote(), CVColor::ink, popover_))->wrapping();
        layout->addWidget(body);
        // Less the two 16 px margins, 268 px are left for the wrapped text.
        popover_->setFixedWidth(300);
        popover_->installEventFilter(this);
    }
    // The size has to be settled before the move, which reckons with it: above an anchor at (500,
    // 400), a popover of 300 by 80 lands at (350, 320).
    popover_->adjustSize();
    // Its arrow edge at the bottom: the popover sits above the button.
    const QPoint anchor = mapToGlobal(QPoint(width() / 2, 0));
    popover_->move(anchor.x() - popover_->width() / 2, anchor.y() - popover_->height());
    popover_->show();
}

bool HelpTip::eventFilter(QObject* watched, QEvent* event) {
    // The platform closed the popover (a click outside, Escape): the tip is no longer showing.
    if (watched == popover_ && event->type() == QEvent::Hide) showing_ = false;
    return QAbstractButton::eventFilter(watched, event);
}

void HelpTip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    CVSymbols::paint(painter, "info.circle", QRectF(rect()), CVColor::inkTertiary.resolved(this));
}

}  // namespace corvane
