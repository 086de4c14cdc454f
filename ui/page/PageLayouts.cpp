/*
 * Arranges content by the width at hand, in two ways. The columns geometry works out sizes and
 * rectangles for a pair of items, side by side or stacked, and the columns layout feeds it item
 * heights and applies the result. CVFirstFit instead holds two finished widgets and shows the wide
 * one if it fits. The two row widgets build on these, one on each. In both ways, height and
 * placement have to rest on the same width test, or a parent would reserve the wrong height.
 */
#include "ui/page/PageLayouts.hpp"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cmath>

namespace corvane {

// With a spacing of 16 and a trailing width of 120, a width of 600 leaves 464; a width of 100
// would give -36 and is held at 0.
qreal CVColumnsGeometry::leadingWidth(qreal width) const { return std::max<qreal>(0, width - spacing - trailingWidth); }

// Side by side, the taller column sets the height; stacked, both heights and the gap add up.
// Heights of 40 and 60 with a gap of 8 give 60 or 108. With no proposed width, minimumWideWidth is
// used. Anything but two items takes no height.
QSizeF CVColumnsGeometry::size(std::optional<qreal> proposedWidth, int subviews, const HeightForWidth& leading,
                               const HeightForWidth& trailing) const {
    const qreal width = proposedWidth.value_or(minimumWideWidth);
    if (subviews != 2) return {proposedWidth.value_or(0), 0};
    if (isWide(width)) return {width, std::max(leading(leadingWidth(width)), trailing(trailingWidth))};
    return {width, stackedSpacing + leading(width) + trailing(width)};
}

// Follows the same branches as size(), so the rectangles fit the height reported there. Each item
// gets its own height and starts at the top; the shorter column is not stretched.
std::optional<CVColumnsGeometry::Placement> CVColumnsGeometry::place(const QRectF& bounds, int subviews,
                                                                     const HeightForWidth& leading,
                                                                     const HeightForWidth& trailing) const {
    if (subviews != 2) return std::nullopt;
    const qreal width = bounds.width();
    if (isWide(width)) {
        const qreal lead = leadingWidth(width);
        return Placement{QRectF(bounds.x(), bounds.y(), lead, leading(lead)),
                         QRectF(bounds.x() + lead + spacing, bounds.y(), trailingWidth, trailing(trailingWidth))};
    }
    const qreal leadingHeight = leading(width);
    return Placement{QRectF(bounds.x(), bounds.y(), width, leadingHeight),
                     QRectF(bounds.x(), bounds.y() + leadingHeight + stackedSpacing, width, trailing(width))};
}

CVColumnsLayout::CVColumnsLayout(CVColumnsGeometry geometry, QWidget* parent)
    : ItemListLayout(parent), geometry_(geometry) {}

qreal CVColumnsLayout::itemHeight(int index, qreal width) const {
    auto* item = items_.value(index);
    if (item == nullptr) return 0;
    // The cast drops any fraction, so wrapping text is measured no wider than its column. Items
    // whose height does not depend on width fall back to their size hint.
    if (item->hasHeightForWidth()) return item->heightForWidth(static_cast<int>(width));
    return item->sizeHint().height();
}

QSize CVColumnsLayout::sizeHint() const {
    const QSizeF size = geometry_.size(
        std::nullopt, count(), [this](qreal w) { return itemHeight(0, w); },
        [this](qreal w) { return itemHeight(1, w); });
    // Rounded up, so a fractional height does not cut off the last pixel row.
    return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

QSize CVColumnsLayout::minimumSize() const { return {0, heightForWidth(0)}; }

int CVColumnsLayout::heightForWidth(int width) const {
    const QSizeF size = geometry_.size(
        width, count(), [this](qreal w) { return itemHeight(0, w); }, [this](qreal w) { return itemHeight(1, w); });
    return static_cast<int>(std::ceil(size.height()));
}

void CVColumnsLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const auto placement = geometry_.place(
        QRectF(rect), count(), [this](qreal w) { return itemHeight(0, w); },
        [this](qreal w) { return itemHeight(1, w); });
    if (!placement) {
        // Without exactly two items there is no placement, and the items collapse to empty
        // rectangles instead of keeping old positions.
        for (auto* item : items_) item->setGeometry(QRect());
        return;
    }
    // Items are matched by the order they were added: leading first, trailing second.
    items_[0]->setGeometry(placement->leading.toAlignedRect());
    items_[1]->setGeometry(placement->trailing.toAlignedRect());
}

// Takes over both widgets. The narrow one is hidden at once so the two do not overlap before the
// first resize, and the policy makes parent layouts ask heightForWidth.
CVFirstFit::CVFirstFit(QWidget* wide, QWidget* narrow, QWidget* parent)
    : QWidget(parent), wide_(wide), narrow_(narrow) {
    wide_->setParent(this);
    narrow_->setParent(this);
    narrow_->hide();
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize CVFirstFit::sizeHint() const { return wide_->sizeHint(); }

// Reports the narrow widget's minimum, so a parent may shrink this one below the wide widget's
// width; without that the narrow arrangement would not get its turn.
QSize CVFirstFit::minimumSizeHint() const {
    return {narrow_->minimumSizeHint().width(), narrow_->minimumSizeHint().height()};
}

int CVFirstFit::heightForWidth(int width) const {
    // Must stay the same test as in choose(). If the wide widget asks for 520 px, a width of 520
    // still shows it and 519 switches to the narrow one.
    QWidget* shown = wide_->sizeHint().width() <= width ? wide_ : narrow_;
    return shown->hasHeightForWidth() ? shown->heightForWidth(width) : shown->sizeHint().height();
}

void CVFirstFit::choose(int width) {
    showsWide_ = wide_->sizeHint().width() <= width;
    wide_->setVisible(showsWide_);
    narrow_->setVisible(!showsWide_);
    QWidget* shown = showsWide_ ? wide_ : narrow_;
    // No layout manages the two widgets, so the shown one is stretched over the whole area by
    // hand.
    shown->setGeometry(0, 0, width, height());
}

void CVFirstFit::resizeEvent(QResizeEvent* event) {
    choose(event->size().width());
    QWidget::resizeEvent(event);
}

CVListRow::CVListRow(qreal minimumWideWidth, qreal trailingWidth, QWidget* leading,
                     const std::vector<QWidget*>& trailing, QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 12, 0, 12);
    auto* columns = new CVColumnsLayout({16, minimumWideWidth, trailingWidth, 8});
    columns->addWidget(leading);
    // Added even when there are no trailing views, because the columns layout places its items
    // only when it has exactly two.
    auto* trailingColumn = new QWidget(this);
    auto* stack = new QVBoxLayout(trailingColumn);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    for (auto* view : trailing) stack->addWidget(view, 0, Qt::AlignRight);
    columns->addWidget(trailingColumn);
    outer->addLayout(columns);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Both builders run twice, once per arrangement, and must return new widgets each time.
CVQuietRow::CVQuietRow(const std::function<QWidget*()>& leading, const std::function<std::vector<QWidget*>()>& trailing,
                       QWidget* parent)
    : QWidget(parent) {
    auto makeTrailing = [&](QWidget* owner) {
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        for (auto* view : trailing()) {
            view->setParent(owner);
            row->addWidget(view, 0, Qt::AlignVCenter);
        }
        return row;
    };
    auto* wide = new QWidget();
    auto* wideRow = new QHBoxLayout(wide);
    wideRow->setContentsMargins(0, 0, 0, 0);
    wideRow->setSpacing(16);
    wideRow->addWidget(leading(), 0, Qt::AlignTop);
    wideRow->addStretch(1);
    wideRow->addLayout(makeTrailing(wide));
    auto* narrow = new QWidget();
    auto* narrowStack = new QVBoxLayout(narrow);
    narrowStack->setContentsMargins(0, 0, 0, 0);
    narrowStack->setSpacing(8);
    narrowStack->addWidget(leading());
    auto* trailingRow = makeTrailing(narrow);
    // The stretch comes after the views here, so they start at the left under the leading content;
    // in the wide row it comes before them and pushes them to the right.
    trailingRow->addStretch(1);
    narrowStack->addLayout(trailingRow);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 8, 0, 8);
    firstFit_ = new CVFirstFit(wide, narrow, this);
    outer->addWidget(firstFit_);
}

}  // namespace corvane
