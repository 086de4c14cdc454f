/*
 * Paints a plan as a horizontal bar and can move it from one plan to another. setPlan stores the
 * target and an optional start, setProgress advances between them, and both schedule a repaint in
 * which currentLayout works out the geometry for the present width. The static paint works from
 * its arguments, so it can render a layout without a TierBar. No timer runs here: the caller
 * drives the progress.
 */
#include "ui/budget/TierBar.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/budget/HatchTile.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVContrast.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/kit/Hatch.hpp"

namespace corvane {

namespace {

// A hatch over `rect`: diagonal lines at 0.55 of the colour's opacity, or a flat fill at 0.3 under
// increased contrast; `opacity` scales either.
void tierBarHatch(QPainter& painter, const QRectF& rect, QColor color, double opacity, bool increasedContrast) {
    // Written as negated tests so that a NaN size is turned away along with zero and negative
    // ones.
    if (!(rect.width() > 0) || !(rect.height() > 0)) return;
    painter.save();
    // Intersecting keeps the caller's rounded clip in force.
    painter.setClipRect(rect, Qt::IntersectClip);
    if (increasedContrast) {
        color.setAlphaF(color.alphaF() * static_cast<float>(CVContrast::flatFillOpacity * opacity));
        painter.fillRect(rect, color);
    } else {
        // The factors multiply: an opaque colour with an opacity of 0.5 is drawn at alpha 0.275.
        color.setAlphaF(color.alphaF() * static_cast<float>(0.55 * opacity));
        // A tiled period of the lines paints the same pixels far faster than stroking each line.
        if (HatchTile::fill(painter, rect, color, TierBarLayout::hatchSpacing, TierBarLayout::hatchLineWidth)) {
            painter.restore();
            return;
        }
        // When HatchTile::fill returns false the lines are stroked one path at a time; the path is
        // built from the origin, hence the translation.
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(color, TierBarLayout::hatchLineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        painter.setPen(pen);
        painter.translate(rect.x(), rect.y());
        painter.drawPath(Hatch::diagonalPath(rect.width(), rect.height(), TierBarLayout::hatchSpacing));
    }
    painter.restore();
}

void tierBarFill(QPainter& painter, const QRectF& rect, QColor color, double opacity = 1) {
    if (!(rect.width() > 0)) return;
    color.setAlphaF(color.alphaF() * static_cast<float>(opacity));
    painter.fillRect(rect, color);
}

}  // namespace

TierBar::TierBar(const BudgetPlan& plan, int height, bool showsThreshold, QWidget* parent)
    : QWidget(parent), plan_(plan), showsThreshold_(showsThreshold) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    CVAccessibility::setLabel(this, QStringLiteral("memory tiers"));
    CVAccessibility::setValue(this, tierBarAccessibilityValue(plan_));
}

// With a start plan the progress begins at 0, so the next paint shows the old geometry; without
// one it is 1 and the new plan appears at once. The spoken value describes the target from the
// start.
void TierBar::setPlan(const BudgetPlan& plan, std::optional<BudgetPlan> from) {
    plan_ = plan;
    from_ = std::move(from);
    progress_ = from_ ? 0 : 1;
    CVAccessibility::setValue(this, tierBarAccessibilityValue(plan_));
    update();
}

void TierBar::setProgress(double progress) {
    progress_ = progress;
    // Once the start is dropped, later progress values change nothing until setPlan gives a new
    // one.
    if (progress_ >= 1) from_.reset();
    update();
}

// Both layouts are worked out again for the given width, so a resize in mid-move keeps the right
// scale.
TierBarLayout TierBar::currentLayout(double width) const {
    TierBarLayout to(plan_, width, showsThreshold_);
    if (!from_) return to;
    return TierBarLayout::interpolated(TierBarLayout(*from_, width, showsThreshold_), to, progress_);
}

void TierBar::paint(QPainter& painter, const QRectF& bounds, const TierBarLayout& layout, CVAppearance appearance,
                    bool increasedContrast) {
    painter.save();
    painter.setClipPath(roundedPath(bounds, TierBarLayout::cornerRadius), Qt::IntersectClip);
    // Hard edges let neighbouring segments meet without a blended seam at fractional positions.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const double top = bounds.y();
    const double height = bounds.height();
    const auto at = [&](double x, double width) { return QRectF(bounds.x() + x, top, width, height); };
    const QColor critical = CVColor::danger.resolved(appearance);
    const CVDynamicColor hairline = increasedContrast ? CVColor::inkTertiary : CVColor::hairline;

    // Painting order is stacking order: the track lies under everything, and the budget mark comes
    // last so that no fill or hatch covers it.
    tierBarFill(painter, bounds, CVColor::track.resolved(appearance));
    if (layout.runnable) {
        for (std::size_t i = 0; i < layout.segments.size() && i < layout.tiers.size(); ++i)
            tierBarFill(painter, at(layout.segments[i].x, layout.segments[i].width),
                        layout.tiers[i].color.resolved(appearance));
    } else {
        tierBarHatch(painter, at(0, layout.refusalHatchWidth), critical, 1, increasedContrast);
    }
    tierBarHatch(painter, at(layout.beyondBudgetX, layout.beyondBudgetWidth), hairline.resolved(appearance), 1,
                 increasedContrast);
    if (layout.showsThreshold) {
        tierBarHatch(painter, at(0, layout.thresholdHatchWidth), critical, layout.thresholdHatchOpacity,
                     increasedContrast);
        tierBarFill(painter, at(layout.minimumMarkX, TierBarLayout::markWidth), critical, layout.minimumMarkOpacity);
    }
    tierBarFill(painter, at(layout.budgetMarkX, TierBarLayout::markWidth), CVColor::ink.resolved(appearance));
    painter.restore();
    // Drawn after restore so that the bar's clip and disabled antialiasing no longer affect the
    // border; the transparent fill leaves the bar showing.
    paintCardBackground(painter, bounds, Qt::transparent, hairline.resolved(appearance), TierBarLayout::cornerRadius);
}

void TierBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), currentLayout(width()), appearanceOf(this), CVContrast::current().increased);
}

}  // namespace corvane
