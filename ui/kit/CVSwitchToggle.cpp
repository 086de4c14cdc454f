/*
 * Turns Qt's checked state into a knob position between 0 and 1, from which both the knob's place
 * and the track's colour are drawn. A change of state arrives through checkStateSet() or
 * nextCheckState(), which refresh the spoken value and call showValue(). That either jumps to the
 * new position or starts the animation, whose ticks write knobPosition_ and ask for a repaint. The
 * geometry methods and paintEvent() only read it.
 */
#include "ui/kit/CVSwitchToggle.hpp"

#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVAnimation.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {
constexpr int switchWidth = 40;
constexpr int switchHeight = 24;
constexpr int switchGap = 8;

QColor blendedColor(const QColor& from, const QColor& to, qreal amount) {
    const auto mix = [amount](float a, float b) { return a + (b - a) * static_cast<float>(amount); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                            mix(from.alphaF(), to.alphaF()));
}

}  // namespace

CVSwitchToggle::CVSwitchToggle(const QString& label, const QString& name, QWidget* parent)
    : QAbstractButton(parent), knobAnimation_(CVAnimation::make(this, knobAnimationSeconds, CVAnimation::easeOut())) {
    setCheckable(true);
    setText(label);
    setFont(CVType::body());
    setCursor(Qt::PointingHandCursor);
    CVAccessibility::setLabel(this, name);
    connect(knobAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knobPosition_ = value.toReal();
        update();
    });
    updateAccessibility();
}

void CVSwitchToggle::updateAccessibility() { CVAccessibility::setValue(this, spokenState(isChecked())); }

// Every change of the value passes here, also one made under a signal blocker (a refresh).
void CVSwitchToggle::checkStateSet() {
    QAbstractButton::checkStateSet();
    updateAccessibility();
    showValue(isChecked());
}

// A click comes this way: Qt holds back checkStateSet() while a click flips the state, so the
// spoken value and the slide are brought up to date here too.
void CVSwitchToggle::nextCheckState() {
    QAbstractButton::nextCheckState();
    updateAccessibility();
    showValue(isChecked());
}

void CVSwitchToggle::showValue(bool on) {
    const qreal target = on ? 1 : 0;
    const bool sliding = knobAnimation_->state() == QAbstractAnimation::Running;
    // During a slide the goal counts, not the place: at 0.4 on the way to 1, a second call for 1
    // leaves the slide alone, while a call for 0 turns it round.
    if (sliding ? knobAnimation_->endValue().toReal() == target : knobPosition_ == target) return;
    knobAnimation_->stop();
    // A toggle not yet on screen, or a reader who asked for less motion, sees the new state at once.
    if (!isVisible() || !CVAnimation::allowed()) {
        knobPosition_ = target;
        update();
        return;
    }
    // Starting from the current position keeps a reversed slide from jumping to the end first.
    knobAnimation_->setStartValue(knobPosition_);
    knobAnimation_->setEndValue(target);
    knobAnimation_->start();
}

QSize CVSwitchToggle::sizeHint() const {
    const int textWidth = fontMetrics().horizontalAdvance(text());
    // One gap parts label and switch, as in paintEvent(); the other is spare room for the text. A
    // label 100 px wide asks for 100 + 8 + 8 + 40 = 156.
    return {textWidth + switchGap + switchGap + switchWidth, std::max(switchHeight, fontMetrics().height())};
}

QRectF CVSwitchToggle::trackRect() const {
    return {static_cast<qreal>(width() - switchWidth), (height() - switchHeight) / 2.0, switchWidth, switchHeight};
}

QRectF CVSwitchToggle::knobRect() const {
    const QRectF track = trackRect();
    const qreal knob = switchHeight - 4;
    const qreal leading = track.left() + 2;
    const qreal trailing = track.right() - 2 - knob;
    // The knob is 24 - 4 = 20 px wide and travels 40 - 2 - 2 - 20 = 16 px, so position 0.5 puts it
    // 8 px from the off end.
    return {leading + (trailing - leading) * knobPosition_, track.top() + 2, knob, knob};
}

void CVSwitchToggle::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

void CVSwitchToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    painter.setPen(CVColor::ink.resolved(this));
    const QRect textRect(0, 0, width() - switchWidth - switchGap, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    const QRectF track = trackRect();
    painter.fillPath(
        roundedPath(track, switchHeight / 2.0),
        blendedColor(CVColor::hairline.resolved(this), CVColor::interactive.resolved(this), knobPosition_));
    const QRectF knob = knobRect();
    painter.setPen(Qt::NoPen);
    // The shadow, black at alpha 45, goes first so that the white knob covers all but its lower
    // rim.
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(0.18 * 255)));
    painter.drawEllipse(knob.translated(0, 1));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knob);
}

}  // namespace corvane
