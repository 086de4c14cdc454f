#include "ui/kit/CVSwitchToggle.hpp"

#include <QEvent>
#include <QPainter>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {
constexpr int switchWidth = 40;
constexpr int switchHeight = 24;
constexpr int switchGap = 8;
}  // namespace

CVSwitchToggle::CVSwitchToggle(const QString& label, const QString& name, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setText(label);
    setFont(CVType::body());
    setCursor(Qt::PointingHandCursor);
    CVAccessibility::setLabel(this, name);
    connect(this, &QAbstractButton::toggled, this, [this] {
        updateAccessibility();
        update();
    });
    updateAccessibility();
}

void CVSwitchToggle::updateAccessibility() { CVAccessibility::setValue(this, spokenState(isChecked())); }

QSize CVSwitchToggle::sizeHint() const {
    const int textWidth = fontMetrics().horizontalAdvance(text());
    return {textWidth + switchGap + switchGap + switchWidth, std::max(switchHeight, fontMetrics().height())};
}

QRectF CVSwitchToggle::trackRect() const {
    return {static_cast<qreal>(width() - switchWidth), (height() - switchHeight) / 2.0, switchWidth, switchHeight};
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
    painter.fillPath(roundedPath(track, switchHeight / 2.0),
                     (isChecked() ? CVColor::interactive : CVColor::hairline).resolved(this));
    const qreal knob = switchHeight - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    const QRectF knobRect(x, track.top() + 2, knob, knob);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(0.18 * 255)));
    painter.drawEllipse(knobRect.translated(0, 1));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knobRect);
}

}  // namespace corvane
