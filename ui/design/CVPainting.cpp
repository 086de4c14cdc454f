/*
 * Builds rounded paths with a capped radius, and paints a card from two of them, one filled and
 * one stroked.
 */
#include "ui/design/CVPainting.hpp"

#include <QPainter>
#include <algorithm>

namespace corvane {

QPainterPath roundedPath(const QRectF& rect, qreal radius) {
    // A radius of 999 on a 200 by 40 rectangle becomes 20, a capsule; a negative width or height
    // gives 0.
    const qreal capped = std::max<qreal>(0, std::min({radius, rect.width() / 2, rect.height() / 2}));
    QPainterPath path;
    path.addRoundedRect(rect, capped, capped);
    return path;
}

void paintCardBackground(QPainter& painter, const QRectF& bounds, const QColor& fill, const QColor& stroke,
                         qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(bounds, radius), fill);
    // The inset takes a whole pixel off each dimension, so bounds of 1 or less would leave nothing
    // to stroke.
    if (stroke.alpha() > 0 && bounds.width() > 1 && bounds.height() > 1) {
        QPen pen(stroke, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Inset by half the line width, so the stroke stays inside the bounds.
        painter.drawPath(roundedPath(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
    }
    painter.restore();
}

}  // namespace corvane
