#include "ui/budget/HatchTile.hpp"

#include <QPainter>
#include <cmath>

#include "ui/kit/Hatch.hpp"

namespace corvane {

namespace {

bool hatchTileWhole(double value) { return std::isfinite(value) && value == std::floor(value); }

}  // namespace

QImage HatchTile::render(QColor color, double anchorX, int spacing, int height, double lineWidth) {
    QImage tile(spacing, height, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::transparent);
    const double phase = anchorX - std::floor(anchorX);
    // Enough periods to the left that every line crossing the tile, pen width included, is drawn.
    const double before = std::ceil((height + lineWidth + 2) / spacing) * spacing;
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.translate(phase - before, 0);
    painter.drawPath(Hatch::diagonalPath(before + spacing + lineWidth + 2, height, spacing));
    return tile;
}

bool HatchTile::fill(QPainter& painter, const QRectF& rect, QColor color, double spacing, double lineWidth) {
    const QTransform device = painter.deviceTransform();
    if (device.type() > QTransform::TxTranslate || !hatchTileWhole(device.dx()) || !hatchTileWhole(device.dy()))
        return false;
    if (!hatchTileWhole(spacing) || spacing < 1 || !hatchTileWhole(rect.height()) || !hatchTileWhole(rect.y()))
        return false;
    if (!(rect.width() > 0) || !(rect.height() > 0)) return true;
    const double height = rect.height();
    const QPen pen(color, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    // The lines stop where the rect does: the first line left out (it would start at the rect's
    // right edge or after) would still touch the last pixel or so, which a tile would paint. Those
    // last pixels get the real lines instead.
    const QPainterPath lines = Hatch::diagonalPath(rect.width(), height, spacing);
    double firstLeftOut = -height;
    if (const int count = lines.elementCount(); count >= 2) firstLeftOut = lines.elementAt(count - 2).x + spacing;
    const double cut = std::max(rect.left(), std::floor(rect.x() + firstLeftOut - lineWidth - 1));

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (cut > rect.left()) {
        const double anchor = rect.x() + device.dx();
        const QImage tile = render(color, anchor, static_cast<int>(spacing), static_cast<int>(height), lineWidth);
        painter.setBrushOrigin(QPointF(std::floor(anchor) - device.dx(), rect.y()));
        QRectF tiled = rect.toAlignedRect();
        tiled.setRight(cut);
        painter.fillRect(tiled, QBrush(tile));
    }
    QPainterPath last;
    for (int i = 0; i + 1 < lines.elementCount(); i += 2) {
        const auto from = lines.elementAt(i);
        const auto to = lines.elementAt(i + 1);
        if (rect.x() + to.x + lineWidth + 1 < cut) continue;
        last.moveTo(from.x, from.y);
        last.lineTo(to.x, to.y);
    }
    painter.setClipRect(QRectF(cut, rect.y(), rect.right() + 1 - cut, height), Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.translate(rect.x(), rect.y());
    painter.drawPath(last);
    painter.restore();
    return true;
}

}  // namespace corvane
