// The diagonal-line fill of a tier bar; a flat tint under increased contrast.
#pragma once

#include <QPainterPath>
#include <QWidget>

#include "ui/design/CVColor.hpp"

namespace corvane {

class Hatch : public QWidget {
public:
    // A spacing of zero or less is raised to one pixel, so the lines always advance.
    Hatch(CVDynamicColor color, qreal spacing, qreal lineWidth, QWidget* parent = nullptr);
    // Lines rising at 45 degrees from (x, h) to (x + h, 0), x from -h in steps of `spacing` while x < w.
    static QPainterPath diagonalPath(qreal width, qreal height, qreal spacing);
    static int lineCount(qreal width, qreal height, qreal spacing);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CVDynamicColor color_;
    qreal spacing_;
    qreal lineWidth_;
};

}  // namespace corvane
