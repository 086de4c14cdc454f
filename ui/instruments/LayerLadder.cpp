/*
 * Paints one box per layer, coloured by status, in a single row or wrapped into rows of 32, and
 * describes the same cells in words. setCells replaces the data; painting and hit testing then
 * derive the geometry from the cells and the current width, so box i belongs to cell i. The layout
 * arithmetic and the texts are free or static functions that take their input as arguments. The
 * accessible object keeps no copy of the cells and reads the ladder when asked.
 */
#include "ui/instruments/LayerLadder.hpp"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "platform/text/NumberText.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/instruments/InstrumentPainting.hpp"

namespace corvane {

namespace {

constexpr std::size_t layerLadderGridRow = 32;
constexpr double layerLadderGridGap = 2;

// Takes the first match in list order. The pointer refers into the caller's vector and is valid
// only while that vector is unchanged.
const LayerCell* firstLayerCell(const std::vector<LayerCell>& cells, LayerCell::Status status) {
    const auto it =
        std::find_if(cells.begin(), cells.end(), [status](const LayerCell& cell) { return cell.status == status; });
    return it == cells.end() ? nullptr : &*it;
}

// The layer's number as the texts show it: its index plus one (saturating).
std::string layerNumberText(std::int64_t index) {
    // Adding one to the largest index would overflow a signed integer, which is undefined, so the
    // result is written out.
    if (index == INT64_MAX) return "9223372036854775808";
    return std::to_string(index + 1);
}

std::string layerBytesText(std::int64_t bytes) {
    // Negative counts are raised to zero before the cast; otherwise -1 would become about 1.8e19
    // bytes.
    return CVFormat::bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)));
}

// The ladder as a progress indicator: value D of total n (1 when empty), with the spoken value.
class LayerLadderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit LayerLadderAccessible(LayerLadder* ladder) : QAccessibleWidget(ladder, QAccessible::ProgressBar) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast to the exact interface matters: with two base classes the value interface can
        // sit at another address than the object, and the void pointer carries no type to correct
        // it.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return QStringLiteral("Layer progress");
        if (kind == QAccessible::Value) return instrumentText(LayerLadder::accessibilitySummary(ladder()->cells()));
        return QAccessibleWidget::text(kind);
    }
    int childCount() const override { return 0; }
    QVariant currentValue() const override { return ladder()->progressValue(); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return ladder()->progressMaximum(); }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    LayerLadder* ladder() const { return static_cast<LayerLadder*>(widget()); }
};

QAccessibleInterface* layerLadderAccessibleFactory(const QString&, QObject* object) {
    // Null tells Qt that this factory does not handle the object, so others can be tried.
    if (auto* ladder = dynamic_cast<LayerLadder*>(object)) return new LayerLadderAccessible(ladder);
    return nullptr;
}

}  // namespace

std::string layerProgressText(const std::vector<LayerCell>& cells) {
    if (cells.empty()) return "Not reported";
    const std::string n = std::to_string(cells.size());
    const std::string done = std::to_string(completedLayerCount(cells));
    // A layer in progress takes priority. With 40 cells, a completed count of 12 and index 12
    // computing, the text is "layer 13 of 40, 12 done"; with none computing it is "12 of 40 layers
    // done".
    if (const auto* computing = firstLayerCell(cells, LayerCell::Status::computing)) {
        return "layer " + layerNumberText(computing->index) + " of " + n + ", " + done + " done";
    }
    return done + " of " + n + " layers done";
}

std::string layerCellHelpText(const LayerCell& cell) {
    std::string text = "layer " + layerNumberText(cell.index) + ", stored " + layerBytesText(cell.storedBytes) +
                       ", widened " + layerBytesText(cell.widenedBytes);
    // An absent time drops this part, while an infinite or NaN time shows the missing marker, so
    // the two cases stay distinct.
    if (cell.wallSeconds) {
        text += ", " + (std::isfinite(*cell.wallSeconds) ? fixedText(*cell.wallSeconds, 3) + " s"
                                                         : std::string(CVFormat::missing));
    }
    text += cell.wasStaged ? ", staged" : ", serial";
    return text;
}

CVDynamicColor layerStatusColor(LayerCell::Status status) {
    switch (status) {
        case LayerCell::Status::pending:
            return CVColor::track;
        case LayerCell::Status::staged:
            return CVColor::accent;
        case LayerCell::Status::computing:
            return CVColor::sky;
        case LayerCell::Status::done:
            return CVColor::inkTertiary;
    }
    return CVColor::track;
}

std::string LayerLadder::accessibilitySummary(const std::vector<LayerCell>& cells) {
    if (cells.empty()) return "not reported";
    const std::string n = std::to_string(cells.size());
    std::string text = std::to_string(completedLayerCount(cells)) + " of " + n + " layers complete";
    // Computing wins over staged, and at most one of the two is mentioned. layerProgressText never
    // mentions a staged layer.
    if (const auto* computing = firstLayerCell(cells, LayerCell::Status::computing)) {
        text += ", layer " + layerNumberText(computing->index) + " of " + n + " is computing";
    } else if (const auto* staged = firstLayerCell(cells, LayerCell::Status::staged)) {
        text += ", layer " + layerNumberText(staged->index) + " of " + n + " is staged";
    }
    return text;
}

// Ten cells in a width of 100 leave 91 after nine gaps, so each is 9.1 wide with a gap of 1, if
// the maximum allows. Eighty cells would leave only 21, less than one point each, so they touch at
// 100 / 80 = 1.25. When the maximum caps the cells, the rest of the width stays empty.
LayerLadderRow LayerLadder::rowLayout(std::size_t count, double width, double maximumCellWidth) {
    const double w = instrumentExtent(width);
    const double maximum = instrumentExtent(maximumCellWidth);
    if (count == 0 || w <= 0) return {};
    const auto n = static_cast<double>(count);
    // A point per gap and a point per cell: otherwise the gaps would eat the cells, so they touch.
    if (w - (n - 1) < n) return {0, std::min(w / n, maximum)};
    // A single cell has no gaps, and n - 1 would be a zero divisor.
    const double gap = count == 1 ? 1.0 : std::min(w / (n - 1), 1.0);
    return {gap, std::min(std::max(w - gap * (n - 1), 0.0) / n, maximum)};
}

std::vector<QRectF> LayerLadder::rowRects(std::size_t count, double width, double maximumCellWidth, double cellHeight) {
    const auto row = rowLayout(count, width, maximumCellWidth);
    const double height = instrumentExtent(cellHeight);
    std::vector<QRectF> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.emplace_back(static_cast<double>(i) * (row.cellWidth + row.gap), 0, row.cellWidth, height);
    }
    return out;
}

// A row shares the full width among its own cells, so a short last row has wider ones. For 40
// cells, width 126 and cell height 10, the first 32 are (126 - 62) / 32 = 2 wide; the other 8 are
// (126 - 14) / 8 = 14 wide at y = 4.5 + 2 = 6.5.
std::vector<QRectF> LayerLadder::gridRects(std::size_t count, double width, double cellHeight) {
    const double w = instrumentExtent(width);
    // heightForWidth repeats this 0.45 factor; the two must change together, or the rows no longer
    // fit the height.
    const double height = 0.45 * instrumentExtent(cellHeight);
    std::vector<QRectF> out;
    out.reserve(count);
    for (std::size_t start = 0; start < count; start += layerLadderGridRow) {
        const std::size_t inRow = std::min(layerLadderGridRow, count - start);
        const double y = static_cast<double>(start / layerLadderGridRow) * (height + layerLadderGridGap);
        const double cell =
            std::max(w - layerLadderGridGap * static_cast<double>(inRow - 1), 0.0) / static_cast<double>(inRow);
        for (std::size_t i = 0; i < inRow; ++i) {
            out.emplace_back(static_cast<double>(i) * (cell + layerLadderGridGap), y, cell, height);
        }
    }
    return out;
}

LayerLadder::LayerLadder(double cellWidth, double cellHeight, bool wraps, QWidget* parent)
    : QWidget(parent), cellWidth_(cellWidth), cellHeight_(cellHeight), wraps_(wraps) {
    // The initialiser of a local static runs once, so further ladders do not install the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(layerLadderAccessibleFactory);
        return true;
    }();
    (void)installed;
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
    setAccessibleName(QStringLiteral("Layer progress"));
}

void LayerLadder::setCells(const std::vector<LayerCell>& cells) {
    if (cells == cells_) return;
    // Compared before cells_ is replaced. Going from 32 to 33 cells adds a second row and needs a
    // new layout pass; an unwrapped ladder keeps its height whatever the count.
    const bool rowsChanged = wraps_ && (cells.size() + layerLadderGridRow - 1) / layerLadderGridRow !=
                                           (cells_.size() + layerLadderGridRow - 1) / layerLadderGridRow;
    cells_ = cells;
    if (rowsChanged) updateGeometry();
    update();
    if (QAccessible::isActive()) {
        // Built after the assignment because progressValue reads cells_.
        QAccessibleValueChangeEvent change(this, progressValue());
        QAccessible::updateAccessibility(&change);
    }
}

int LayerLadder::progressValue() const {
    return static_cast<int>(std::min<std::int64_t>(completedLayerCount(cells_), INT32_MAX));
}
int LayerLadder::progressMaximum() const {
    // One instead of zero keeps the progress range of an empty ladder from collapsing to nothing.
    return cells_.empty() ? 1 : static_cast<int>(std::min<std::size_t>(cells_.size(), INT32_MAX));
}

std::vector<QRectF> LayerLadder::rects(double width) const {
    return wraps_ ? gridRects(cells_.size(), width, cellHeight_)
                  : rowRects(cells_.size(), width, cellWidth_, cellHeight_);
}

int LayerLadder::cellAt(QPointF point) const {
    // Wrapped ladders report no cell, so event() shows no tooltip for them.
    if (wraps_) return -1;
    const auto row = rowLayout(cells_.size(), width(), cellWidth_);
    const double pitch = row.cellWidth + row.gap;
    if (!(pitch > 0) || point.x() < 0 || point.y() < 0 || point.y() > cellHeight_) return -1;
    // With cells 9.1 wide and a gap of 1 the pitch is 10.1. At x = 25 the index is 2 with 4.8 left
    // over, a hit; at x = 9.6 the index is 0 but the point lies past 9.1, in the gap, so the
    // result is -1.
    const auto index = static_cast<std::size_t>(point.x() / pitch);
    if (index >= cells_.size() || point.x() - static_cast<double>(index) * pitch > row.cellWidth) return -1;
    return static_cast<int>(index);
}

QSize LayerLadder::sizeHint() const { return {200, heightForWidth(200)}; }
QSize LayerLadder::minimumSizeHint() const { return {0, wraps_ ? 0 : heightForWidth(0)}; }

int LayerLadder::heightForWidth(int width) const {
    if (!wraps_) return static_cast<int>(std::ceil(instrumentExtent(cellHeight_)));
    const std::size_t rows = (cells_.size() + layerLadderGridRow - 1) / layerLadderGridRow;
    // Also protects rows - 1 below, which would wrap round for an unsigned zero. For 40 cells of
    // height 10 the result is 2 * 4.5 + 2 = 11.
    if (rows == 0) return 0;
    (void)width;
    const double height = 0.45 * instrumentExtent(cellHeight_);
    return static_cast<int>(
        std::ceil(static_cast<double>(rows) * height + static_cast<double>(rows - 1) * layerLadderGridGap));
}

bool LayerLadder::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int cell = cellAt(help->pos());
        if (cell >= 0) {
            QToolTip::showText(help->globalPos(),
                               instrumentText(layerCellHelpText(cells_[static_cast<std::size_t>(cell)])), this);
        } else {
            QToolTip::hideText();
            // Ignoring the event lets Qt offer the tooltip request to the parent widget.
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

void LayerLadder::paintEvent(QPaintEvent*) {
    if (cells_.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const auto boxes = rects(width());
    // A row is centred when the widget is taller than its cells: height 20 with cells of 10 starts
    // at 5. A grid starts at the top.
    const double top = wraps_ ? 0 : std::max((height() - instrumentExtent(cellHeight_)) / 2, 0.0);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!(boxes[i].width() > 0)) continue;
        painter.setBrush(layerStatusColor(cells_[i].status).resolved(this));
        painter.drawPath(roundedPath(boxes[i].translated(0, top), 1));
    }
}

}  // namespace corvane
