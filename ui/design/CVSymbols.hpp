// The symbols the views name, each drawn as our own path in a unit square scaled to the size asked.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>
#include <string_view>

#include "ui/design/CVColor.hpp"

class QPainter;

namespace corvane {

struct CVSymbols {
    // Every symbol name the views use resolves; an unknown name draws a question mark in a circle.
    static bool has(std::string_view name);
    // The filled outline of the symbol within a square of `size` pixels at the origin.
    static QPainterPath path(std::string_view name, qreal size);
    static void paint(QPainter& painter, std::string_view name, const QRectF& square, const QColor& color);
};

// A symbol as a widget of a fixed square size in a colour token; hidden from accessibility.
class CVSymbolView : public QWidget {
public:
    CVSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent = nullptr);
    void setName(std::string name);
    void setColor(CVDynamicColor color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    int size_;
    CVDynamicColor color_;
};

}  // namespace corvane
