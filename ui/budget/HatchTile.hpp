// One period of the tier bar's diagonal hatch as an image, so a wide hatch fills as a tiled texture
// instead of stroking every line: the lines repeat exactly every `spacing` whole pixels.
#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <optional>

class QPainter;

namespace corvane {

struct HatchTile {
    // The lines of a hatch anchored at `anchorX` (its left edge, in device pixels), `spacing` apart,
    // as a `spacing` x `height` tile whose column 0 lies on device column floor(anchorX).
    static QImage render(QColor color, double anchorX, int spacing, int height, double lineWidth);

    // Fills `rect` with the hatch lines of `Hatch::diagonalPath` anchored at the rect's top left, the
    // painter's clip applying as to the stroked lines. Returns false (drawing nothing) where tiles
    // cannot match the lines: a painter that scales or sits off the pixel grid, a spacing or height
    // that is not a whole number of pixels.
    static bool fill(QPainter& painter, const QRectF& rect, QColor color, double spacing, double lineWidth);
};

}  // namespace corvane
