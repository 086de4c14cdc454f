// The window shell's own symbols ("square.and.pencil", "gearshape", "slider.horizontal.3"), drawn
// as strokes in a unit square; every other name is drawn by the shared set.
#pragma once

#include <QPainterPath>
#include <string_view>

class QPainter;

namespace corvane {

struct ShellSymbols {
    static bool has(std::string_view name);
    // The filled outline within a square of `size` pixels at the origin.
    static QPainterPath path(std::string_view name, qreal size);
    static void paint(QPainter& painter, std::string_view name, const QRectF& square, const QColor& color);
};

}  // namespace corvane
