// The layer ladder: one small cell per layer of the current pass, coloured by what the layer is
// doing, in one row scaled to the width or as a wrapping grid; its texts and geometry.
#pragma once

#include <QRectF>
#include <QWidget>
#include <string>
#include <vector>

#include "run-control/snapshot/RunSnapshotValues.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

// "Not reported"; "layer K of N, D done" naming the first computing cell; else "D of N layers done".
std::string layerProgressText(const std::vector<LayerCell>& cells);
// "layer K", stored and widened bytes, the wall time when known, "staged" or "serial".
std::string layerCellHelpText(const LayerCell& cell);
CVDynamicColor layerStatusColor(LayerCell::Status status);

struct LayerLadderRow {
    double gap = 0;
    double cellWidth = 0;
    bool operator==(const LayerLadderRow&) const = default;
};

class LayerLadder : public QWidget {
public:
    LayerLadder(double cellWidth, double cellHeight, bool wraps, QWidget* parent = nullptr);
    // Repaints only when the cells changed.
    void setCells(const std::vector<LayerCell>& cells);
    const std::vector<LayerCell>& cells() const { return cells_; }

    // "not reported"; else "D of N layers complete" and the first computing (else staged) cell.
    static std::string accessibilitySummary(const std::vector<LayerCell>& cells);
    // Gap and cell width of `count` cells in one row `width` wide, cells never wider than
    // `maximumCellWidth`. Cells are 1 apart; when the width cannot hold a point per gap and a point
    // per cell, the cells touch and share the width.
    static LayerLadderRow rowLayout(std::size_t count, double width, double maximumCellWidth);
    static std::vector<QRectF> rowRects(std::size_t count, double width, double maximumCellWidth, double cellHeight);
    // Rows of 32 cells, 2 apart each way, the cells of a row sharing its width, 0.45 x cellHeight tall.
    static std::vector<QRectF> gridRects(std::size_t count, double width, double cellHeight);

    // The progress the ladder offers assistive technologies: done cells against the cell count (1 when empty).
    int progressValue() const;
    int progressMaximum() const;
    // The cell under a point in the one-row layout, or -1.
    int cellAt(QPointF point) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::vector<QRectF> rects(double width) const;
    std::vector<LayerCell> cells_;
    double cellWidth_;
    double cellHeight_;
    bool wraps_;
};

}  // namespace corvane
