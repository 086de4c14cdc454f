// Children placed left to right and wrapped onto further lines when the width runs out, like words;
// each child keeps its ideal size. The line breaking is a plain function, tested without widgets.
#pragma once

#include <QSizeF>
#include <vector>
#include "ui/kit/ItemListLayout.hpp"

namespace corvane {

struct FlowRowLine {
    std::vector<int> indices;
    qreal width = 0;
    qreal height = 0;
    bool operator==(const FlowRowLine&) const = default;
};

struct FlowRow {
    qreal spacing = 0;
    qreal lineSpacing = 0;

    // Lines for children of the given ideal sizes within `maximumWidth` (infinity: no limit). A child
    // wider than the maximum gets a line of its own; a line exactly as wide as the maximum fits.
    std::vector<FlowRowLine> rows(const std::vector<QSizeF>& sizes, qreal maximumWidth) const;
    // The size needed for a proposed width (nullopt: open).
    QSizeF sizeThatFits(const std::vector<QSizeF>& sizes, std::optional<qreal> proposedWidth) const;
    // The top-left corner of each child within bounds starting at `origin` of width `width`; the
    // children of a line are centred vertically on it.
    std::vector<QPointF> placements(const std::vector<QSizeF>& sizes, QPointF origin, qreal width) const;
};

class FlowLayout : public ItemListLayout {
public:
    FlowLayout(qreal spacing, qreal lineSpacing, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSizeF> idealSizes() const;
    FlowRow flow_;
};

}  // namespace corvane
