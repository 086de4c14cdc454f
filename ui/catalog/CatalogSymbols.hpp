// The symbols the catalog pages name that the design system does not draw yet (cubes, the
// shipping box, drives), as our own paths; the design system's own drawing wins once it has the name.
#pragma once

#include <QPainterPath>
#include <QWidget>
#include <string>
#include <string_view>

#include "ui/design/CVColor.hpp"

class QPainter;

namespace corvane {

struct CatalogSymbols {
    static bool has(std::string_view name);
    static QPainterPath path(std::string_view name, qreal size);
    // Fills the symbol into `square` (centred, the smaller side).
    static void paint(QPainter& painter, std::string_view name, const QRectF& square, const QColor& color);
};

// A catalog symbol in a square of `size` pixels; hidden from assistive technologies.
class CatalogSymbolView : public QWidget {
public:
    CatalogSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    CVDynamicColor color_;
};

}  // namespace corvane
