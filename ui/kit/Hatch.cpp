/*
 * Draws a clipped pattern of diagonal lines, or one flat tint when increased contrast is on.
 * diagonalPath() builds the lines from plain numbers, so lineCount() can count them without a
 * widget.
 */
#include "ui/kit/Hatch.hpp"

#include <QPainter>
#include <algorithm>

#include "ui/design/CVContrast.hpp"

namespace corvane {

Hatch::Hatch(CVDynamicColor color, qreal spacing, qreal lineWidth, QWidget* parent)
    : QWidget(parent), color_(color), spacing_(std::max<qreal>(spacing, 1)), lineWidth_(lineWidth) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QPainterPath Hatch::diagonalPath(qreal width, qreal height, qreal spacing) {
    QPainterPath path;
    spacing = std::max<qreal>(spacing, 1);
    // Starting a full height to the left covers the top left corner. With width 10, height 4 and
    // spacing 5 the lines start at -4, 1 and 6, three in all.
    qreal x = -height;
    if (!(width > -height)) return path;
    while (x < width) {
        path.moveTo(x, height);
        path.lineTo(x + height, 0);
        x += spacing;
    }
    return path;
}

int Hatch::lineCount(qreal width, qreal height, qreal spacing) {
    const QPainterPath path = diagonalPath(width, height, spacing);
    int count = 0;
    for (int i = 0; i < path.elementCount(); ++i)
        if (path.elementAt(i).isMoveTo()) ++count;
    return count;
}

void Hatch::paintEvent(QPaintEvent*) {
    if (width() <= 0 || height() <= 0) return;
    QPainter painter(this);
    // The path reaches past the left and right edges of the widget.
    painter.setClipRect(rect());
    QColor color = color_.resolved(this);
    if (CVContrast::current().increased) {
        color.setAlphaF(color.alphaF() * static_cast<float>(CVContrast::flatFillOpacity));
        painter.fillRect(rect(), color);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    // Scaling keeps the colour's own transparency: alpha 0.5 becomes 0.275.
    color.setAlphaF(color.alphaF() * 0.55F);
    QPen pen(color, lineWidth_, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.drawPath(diagonalPath(width(), height(), spacing_));
}

}  // namespace corvane
