/*
 * Joins the toolkit-free row geometry to Qt: the layout wraps its items as functions from width to
 * height, hands them to the shared size and placement functions, and turns the results into
 * whole-pixel rectangles. SettingRow builds the label column and adds it and the control to that
 * layout. Sizing and placing use the same metrics and the same measuring functions, so the height
 * a row asks for matches the arrangement it then gets.
 */
#include "ui/shell/SettingRow.hpp"

#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

// A child takes the width it is offered when it wraps or grows; a switch, a button or a menu keeps
// its own width at the leading edge of what it is offered, as a control placed there would.
int settingRowChildWidth(const QLayoutItem& item, int offered) {
    // With the default metrics a 560-wide row offers the control 560 - 260 - 12 = 288. A switch
    // whose hint is 50 wide stays at 50, while a wrapping text takes the 288 unless its maximum is
    // smaller.
    int width = std::min(offered, item.maximumSize().width());
    if (!item.hasHeightForWidth() && !(item.expandingDirections() & Qt::Horizontal))
        width = std::min(width, item.sizeHint().width());
    return std::max(width, 0);
}

}  // namespace

CVSettingRowLayout::CVSettingRowLayout(SettingRowMetrics metrics, QWidget* parent)
    : ItemListLayout(parent), metrics_(metrics) {}

void CVSettingRowLayout::setForcesStack(bool forcesStack) {
    // The arrangement affects both size and placement, so the layout must be invalidated for its
    // parent to ask for the height again.
    metrics_.forcesStack = forcesStack;
    invalidate();
}

std::vector<SettingRowChildHeight> CVSettingRowLayout::childHeights() const {
    std::vector<SettingRowChildHeight> heights;
    for (QLayoutItem* item : items_) {
        // Each function holds a bare item pointer, so the list is made anew for each measurement
        // and must not be kept after items change.
        heights.push_back([item](double width) -> double {
            // Rounding down keeps the height from being measured at a wider width than the child
            // gets in whole pixels; a negative width counts as 0.
            const int w = static_cast<int>(std::floor(std::max(width, 0.0)));
            if (item->hasHeightForWidth()) return item->heightForWidth(w);
            return item->sizeHint().height();
        });
    }
    return heights;
}

QSize CVSettingRowLayout::sizeHint() const {
    // With no width proposed the geometry assumes minimumWideWidth, so the hint is that of the
    // side-by-side row unless stacking is forced.
    const SettingRowSize size = settingRowSize(metrics_, std::nullopt, childHeights());
    return {static_cast<int>(size.width), static_cast<int>(std::ceil(size.height))};
}

QSize CVSettingRowLayout::minimumSize() const {
    // A minimum width of 0 lets the row shrink below the side-by-side threshold and stack, instead
    // of holding its window at that width.
    return {0, heightForWidth(static_cast<int>(metrics_.minimumWideWidth))};
}

int CVSettingRowLayout::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(settingRowSize(metrics_, width, childHeights()).height));
}

void CVSettingRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const auto heights = childHeights();
    const auto places = settingRowPlacements(
        metrics_, {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())}, heights);
    for (std::size_t i = 0; i < places.size(); ++i) {
        QLayoutItem* item = items_[static_cast<qsizetype>(i)];
        // The label column always fills its column; only the control may keep a width of its own.
        const int offered = static_cast<int>(places[i].width);
        const int width = i == 0 ? offered : settingRowChildWidth(*item, offered);
        // The height is measured at the final width, because a control cut back to its own width
        // can need a different height than at the offered one.
        item->setGeometry(QRect(static_cast<int>(places[i].x), static_cast<int>(places[i].y), width,
                                static_cast<int>(std::ceil(heights[i](width)))));
    }
}

SettingRow::SettingRow(const QString& title, std::optional<QString> caption, QWidget* control, QWidget* parent)
    : QWidget(parent), control_(control) {
    layout_ = new CVSettingRowLayout(SettingRowMetrics{}, this);
    labelColumn_ = new QWidget(this);
    auto* column = new QVBoxLayout(labelColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    auto* titleText =
        (new CVText(title, CVType::make(CVType::subheadlineSize + 1, CVType::Design::standard, QFont::Medium),
                    CVColor::ink, labelColumn_))
            ->wrapping();
    titleText->setObjectName(QStringLiteral("setting-row-title"));
    column->addWidget(titleText);
    if (caption) {
        auto* captionText =
            (new CVText(*caption, CVType::make(CVType::subheadlineSize + 1, CVType::Design::standard, QFont::Normal),
                        CVColor::inkTertiary, labelColumn_))
                ->wrapping();
        captionText->setObjectName(QStringLiteral("setting-row-caption"));
        column->addWidget(captionText);
    }
    // Any height beyond the texts' own (a taller control beside them) stays below the caption.
    column->addStretch(1);
    // Order matters: the geometry treats item 0 as the label column and item 1 as the control.
    layout_->addWidget(labelColumn_);
    if (control_) {
        control_->setParent(this);
        layout_->addWidget(control_);
    }
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

SettingFigure::SettingFigure(const QString& text, CVDynamicColor color, QWidget* parent)
    : CVText(text, CVType::figure(), color, parent) {
    // Plain text shows a value containing markup characters, such as "<b>", literally.
    setTextFormat(Qt::PlainText);
}

}  // namespace corvane
