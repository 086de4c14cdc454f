// The window shell's own symbols ("square.and.pencil", "gearshape", "slider.horizontal.3"), drawn
// as strokes in a unit square; the drives and the folder badge come from the catalog's set and every
// other name from the design system's.
#pragma once

#include <QPainterPath>
#include <QWidget>
#include <string>
#include <string_view>

#include "ui/design/CVColor.hpp"

class QPainter;

namespace corvane {

struct ShellSymbols {
    static bool has(std::string_view name);
    // The filled outline within a square of `size` pixels at the origin.
    static QPainterPath path(std::string_view name, qreal size);
    static void paint(QPainter& painter, std::string_view name, const QRectF& square, const QColor& color);
};

// A shell symbol in a square of `size` pixels in a colour token; hidden from assistive technologies.
class ShellSymbolView : public QWidget {
public:
    ShellSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent = nullptr);
    const std::string& name() const { return name_; }
    void setColor(CVDynamicColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    CVDynamicColor color_;
};

}  // namespace corvane
