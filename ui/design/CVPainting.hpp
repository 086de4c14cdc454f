// Drawing helpers every painted view shares: the card background (a rounded fill with a one-pixel
// stroke inside its bounds) and capsules.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace corvane {

// A rounded rectangle whose radius is capped at half the shorter side (a capsule at CVRadius::pill).
QPainterPath roundedPath(const QRectF& rect, qreal radius);

// Fill of `bounds` with `radius`, then a 1-pixel stroke drawn wholly inside the same shape.
void paintCardBackground(QPainter& painter, const QRectF& bounds, const QColor& fill, const QColor& stroke,
                         qreal radius);

}  // namespace corvane
