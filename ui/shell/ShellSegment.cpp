/*
 * Paints a checkable rounded box with a centred title, in the tint when chosen and in quiet
 * colours otherwise. The font gets heavier when chosen, so both size hints measure the heavier
 * one, and checking a segment never shifts its neighbours.
 */
#include "ui/shell/ShellSegment.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/design/CVColor.hpp"
#include "ui/design/CVContrast.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {
namespace {

QFont shellSegmentFont(bool chosen) {
    return CVType::make(CVType::headlineSize - 1, CVType::Design::standard, chosen ? QFont::DemiBold : QFont::Normal);
}

}  // namespace

ShellSegment::ShellSegment(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ShellSegment::sizeHint() const {
    const QFontMetrics metrics(shellSegmentFont(true));
    return {metrics.horizontalAdvance(text()) + 24, 28};
}

// Room for about four characters, so a narrow column can squeeze the segment below the width of
// its title.
QSize ShellSegment::minimumSizeHint() const {
    return {QFontMetrics(shellSegmentFont(true)).averageCharWidth() * 4, 28};
}

void ShellSegment::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool chosen = isChecked();
    // The half-pixel inset puts the one-wide outline on whole pixels and keeps it inside the
    // widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 6, 6);
    if (chosen) {
        painter.fillPath(shape, CVColor::interactiveWash().resolved(this));
        painter.setPen(QPen(CVColor::interactive.resolved(this), 1));
    } else {
        painter.fillPath(shape, CVColor::surface.resolved(this));
        painter.setPen(QPen(CVContrast::current().hairline().resolved(this), 1));
    }
    painter.drawPath(shape);
    // Comes after the box is drawn, so a disabled segment fades its title only.
    if (!isEnabled()) painter.setOpacity(0.4);
    painter.setFont(shellSegmentFont(chosen));
    painter.setPen((chosen ? CVColor::ink : CVColor::inkSecondary).resolved(this));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace corvane
