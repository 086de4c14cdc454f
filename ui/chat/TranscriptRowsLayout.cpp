/*
 * Stacks rows vertically and remembers what it measured. sizes_ keeps the combined hints and
 * heights_ the total row height per inner width; both are filled on demand from const methods and
 * dropped together by invalidate. The measuring and placing passes skip empty items and share
 * itemHeight, so the rows take up the height that was reported for that width.
 */
#include "ui/chat/TranscriptRowsLayout.hpp"

#include <QWidget>
#include <algorithm>

namespace corvane {

TranscriptRowsLayout::TranscriptRowsLayout(QWidget* parent) : QLayout(parent) {}

TranscriptRowsLayout::~TranscriptRowsLayout() {
    // The layout owns its items, though not the widgets they wrap, which belong to their parent
    // widget.
    for (QLayoutItem* item : items_) delete item;
}

void TranscriptRowsLayout::addItem(QLayoutItem* item) {
    items_.push_back(item);
    invalidate();
}

QLayoutItem* TranscriptRowsLayout::itemAt(int index) const {
    // Qt walks a layout until it gets null, so an index out of range must return null.
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* TranscriptRowsLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    invalidate();
    // Ownership passes to the caller, since the destructor no longer sees this item.
    return item;
}

// Qt also calls this when a row's widget reports changed geometry, so any such change discards the
// measurements of all rows.
void TranscriptRowsLayout::invalidate() {
    sizes_.reset();
    heights_.clear();
    QLayout::invalidate();
}

int TranscriptRowsLayout::itemHeight(QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

const TranscriptRowsLayout::Sizes& TranscriptRowsLayout::sizes() const {
    if (sizes_) return *sizes_;
    // The sizes start at zero explicitly because a default QSize is -1 by -1, which would distort
    // the sums.
    Sizes sizes{{0, 0}, {0, 0}, {}, false};
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        const QSize minimum = item->minimumSize();
        sizes.hint = {std::max(sizes.hint.width(), hint.width()), sizes.hint.height() + hint.height()};
        sizes.minimum = {std::max(sizes.minimum.width(), minimum.width()), sizes.minimum.height() + minimum.height()};
        sizes.expanding |= item->expandingDirections();
        sizes.heightForWidth = sizes.heightForWidth || item->hasHeightForWidth();
        ++shown;
    }
    // Gaps lie between shown rows: three rows of 40, 60 and 20 with a spacing of 10 give 120 + 20
    // = 140 before margins. The max keeps an empty transcript from getting a negative gap.
    const int gaps = std::max(0, shown - 1) * spacing();
    const QMargins margins = contentsMargins();
    const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom() + gaps);
    sizes.hint += frame;
    sizes.minimum += frame;
    sizes_ = sizes;
    return *sizes_;
}

QSize TranscriptRowsLayout::sizeHint() const { return sizes().hint; }

QSize TranscriptRowsLayout::minimumSize() const { return sizes().minimum; }

Qt::Orientations TranscriptRowsLayout::expandingDirections() const { return sizes().expanding; }

int TranscriptRowsLayout::rowsHeight(int innerWidth) const {
    // The key is the width inside the margins, so callers must subtract them first, as
    // heightForWidth does.
    if (const auto found = heights_.find(innerWidth); found != heights_.end()) return found->second;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        height += itemHeight(item, innerWidth);
        ++shown;
    }
    height += std::max(0, shown - 1) * spacing();
    // A few widths come up while the column settles; more means the width keeps moving.
    if (heights_.size() >= 8) heights_.clear();
    heights_.emplace(innerWidth, height);
    return height;
}

int TranscriptRowsLayout::heightForWidth(int width) const {
    // Qt reads -1 as a height that does not depend on the width.
    if (!hasHeightForWidth()) return -1;
    const QMargins margins = contentsMargins();
    return rowsHeight(width - margins.left() - margins.right()) + margins.top() + margins.bottom();
}

void TranscriptRowsLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    int y = inner.top();
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        // Rows get their full height even if rect is shorter; nothing is squeezed, and later rows
        // then run past its bottom.
        const int height = itemHeight(item, inner.width());
        item->setGeometry(QRect(inner.left(), y, inner.width(), height));
        y += height + spacing();
    }
}

}  // namespace corvane
