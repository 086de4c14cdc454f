/*
 * Breaks children into lines and turns these into sizes and positions. rows() decides the breaks
 * for both sizeThatFits() and placements(), so the height a FlowLayout reports for a width agrees
 * with where setGeometry() puts the items at that width. FlowLayout itself collects the items'
 * sizes and converts the results to whole pixels.
 */
#include "ui/kit/FlowLayout.hpp"

#include <QWidget>
#include <cmath>
#include <limits>

namespace corvane {

std::vector<FlowRowLine> FlowRow::rows(const std::vector<QSizeF>& sizes, qreal maximumWidth) const {
    std::vector<FlowRowLine> lines;
    FlowRowLine current;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const QSizeF size = sizes[i];
        // The first child of a line is taken without a width test, so one that is too wide still
        // gets a place and no empty line arises.
        if (current.indices.empty()) {
            current = {{static_cast<int>(i)}, size.width(), size.height()};
            continue;
        }
        const qreal candidate = current.width + spacing + size.width();
        // With spacing 10 and a maximum of 100, widths 40 and 50 make exactly 100 and stay
        // together; a further 30 would make 140 and opens a new line.
        if (candidate > maximumWidth) {
            lines.push_back(std::move(current));
            current = {{static_cast<int>(i)}, size.width(), size.height()};
        } else {
            current.indices.push_back(static_cast<int>(i));
            current.width = candidate;
            current.height = std::max(current.height, size.height());
        }
    }
    if (!current.indices.empty()) lines.push_back(std::move(current));
    return lines;
}

QSizeF FlowRow::sizeThatFits(const std::vector<QSizeF>& sizes, std::optional<qreal> proposedWidth) const {
    const qreal maximum = proposedWidth ? *proposedWidth : std::numeric_limits<qreal>::infinity();
    const auto lines = rows(sizes, maximum);
    // Must come before the count less one below, which would wrap round for zero lines, as size()
    // is unsigned.
    if (lines.empty()) return {0, 0};
    qreal width = 0, height = 0;
    for (const auto& line : lines) {
        width = std::max(width, line.width);
        height += line.height;
    }
    height += lineSpacing * static_cast<qreal>(lines.size() - 1);
    return {std::max<qreal>(0, std::min(width, maximum)), height};
}

std::vector<QPointF> FlowRow::placements(const std::vector<QSizeF>& sizes, QPointF origin, qreal width) const {
    std::vector<QPointF> out(sizes.size());
    qreal y = origin.y();
    for (const auto& line : rows(sizes, width)) {
        qreal x = origin.x();
        for (const int index : line.indices) {
            const QSizeF size = sizes[static_cast<std::size_t>(index)];
            out[static_cast<std::size_t>(index)] = {x, y + (line.height - size.height()) / 2};
            x += size.width() + spacing;
        }
        y += line.height + lineSpacing;
    }
    return out;
}

FlowLayout::FlowLayout(qreal spacing, qreal lineSpacing, QWidget* parent)
    : ItemListLayout(parent), flow_{spacing, lineSpacing} {}

std::vector<QSizeF> FlowLayout::idealSizes() const {
    std::vector<QSizeF> sizes;
    // An empty item, such as a hidden widget, still gets an entry, because setGeometry() matches
    // sizes to items by index.
    for (auto* item : items_) sizes.emplace_back(item->isEmpty() ? QSize(0, 0) : item->sizeHint());
    return sizes;
}

QSize FlowLayout::sizeHint() const {
    const QSizeF size = flow_.sizeThatFits(idealSizes(), std::nullopt);
    // Rounded up, since a width cut from 100.5 to 100 would push the last child onto a new line.
    return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

// At width 0, children with a width stand one to a line, so this is the tallest case: three of
// height 20 with line spacing 2 need 64.
QSize FlowLayout::minimumSize() const { return {0, heightForWidth(0)}; }

int FlowLayout::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(flow_.sizeThatFits(idealSizes(), width).height()));
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const auto sizes = idealSizes();
    const auto points = flow_.placements(sizes, rect.topLeft(), rect.width());
    for (int i = 0; i < items_.size(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        items_[i]->setGeometry(QRect(QPoint(static_cast<int>(points[index].x()), static_cast<int>(points[index].y())),
                                     sizes[index].toSize()));
    }
}

}  // namespace corvane
