/*
 * Turns a plan and a bar width into positions, widths and opacities for painting, and into the
 * text spoken for the bar. The TierBarLayout constructor scales byte counts against the device
 * ceiling through tierBarScaled and lays the tiers from tierItems end to end; interpolated blends
 * two finished layouts. Both of those need the same bar width, since the blend does not rescale.
 */
#include "ui/budget/TierBarLayout.hpp"

#include <algorithm>
#include <cmath>

#include "display-text/CVFormat.hpp"
#include "ui/budget/BudgetFigures.hpp"

namespace corvane {

namespace {

QString tierBarBytes(std::uint64_t count) { return QString::fromStdString(CVFormat::bytes(count)); }

QString tierBarJoined(const std::vector<QString>& parts) {
    QString out;
    for (const auto& part : parts) {
        if (!out.isEmpty()) out += QStringLiteral(", ");
        out += part;
    }
    return out;
}

double tierBarLerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

// The order here is the order from left to right, and the number matters to interpolated:
// residency gives five tiers, the other two strategies four. A tier of 0 bytes stays in the list,
// so the number does not vary within a strategy.
std::vector<TierItem> tierItems(const BudgetPlan& plan) {
    const BudgetFigures figures = BudgetFigures::of(plan);
    const std::uint64_t floor = plan.executionFloorBytes();
    const std::uint64_t spare = plan.spareBudgetBytes();
    switch (plan.strategy) {
        case BudgetPlan::Strategy::residency:
            return {{"Working floor", CVColor::slate, floor, std::nullopt},
                    {"Staged", CVColor::teal, plan.stagedBytes(), std::nullopt},
                    {"Pinned", CVColor::accent, figures.pinnedBytes, std::nullopt},
                    {"Hot set", CVColor::emerald, figures.expertBytes, std::nullopt},
                    {"Free", CVColor::track, spare, std::nullopt}};
        case BudgetPlan::Strategy::boundedLayerStreaming:
            return {{"Bounded execution", CVColor::slate, floor, std::nullopt},
                    {"Pinned", CVColor::accent, figures.pinnedBytes, std::nullopt},
                    {"Experts", CVColor::emerald, figures.expertBytes, std::nullopt},
                    {"Headroom", CVColor::track, spare, std::nullopt}};
        case BudgetPlan::Strategy::rungLadder:
            return {{"Working set", CVColor::slate, floor, std::nullopt},
                    {"Pinned", CVColor::accent, figures.pinnedBytes, std::nullopt},
                    {"Experts", CVColor::emerald, figures.expertBytes, std::nullopt},
                    {"Headroom", CVColor::track, spare, std::nullopt}};
    }
    return {};
}

// At a width of 320 and a ceiling of 16, 4 bytes give 80, while 20 bytes are capped at 320.
double tierBarScaled(std::uint64_t bytes, std::uint64_t deviceCeilingBytes, double width) {
    if (!(width > 0)) return 0;
    // A ceiling of 0 counts as 1, which avoids dividing by zero; 1 byte or more then fills the
    // bar.
    const double ceiling = static_cast<double>(std::max<std::uint64_t>(deviceCeilingBytes, 1));
    return width * std::min(static_cast<double>(bytes) / ceiling, 1.0);
}

// An infinite, NaN or negative width becomes 0, which leaves segments and hatches with no width
// instead of spreading bad numbers.
TierBarLayout::TierBarLayout(const BudgetPlan& plan, double barWidth, bool threshold)
    : width(std::isfinite(barWidth) ? std::max(barWidth, 0.0) : 0.0), showsThreshold(threshold) {
    const BudgetFigures figures = BudgetFigures::of(plan);
    const std::uint64_t ceiling = plan.deviceCeilingBytes;
    const double budget = tierBarScaled(plan.budgetBytes, ceiling, width);
    const double minimum = tierBarScaled(figures.minimumBudgetBytes, ceiling, width);
    runnable = figures.runnable;
    tiers = tierItems(plan);
    if (runnable) {
        // Each segment starts where the last one ended: widths 40, 0 and 80 give x of 0, 40 and
        // 40. The cap in tierBarScaled applies to each width, not to the running sum.
        double x = 0;
        for (const auto& tier : tiers) {
            const double w = std::max(0.0, tierBarScaled(tier.bytes, ceiling, width));
            segments.push_back({x, w});
            x += w;
        }
    } else {
        refusalHatchWidth = budget;
    }
    beyondBudgetX = budget;
    beyondBudgetWidth = std::max(0.0, width - budget);
    thresholdHatchWidth = minimum;
    thresholdHatchOpacity = runnable ? 0.5 : 1.0;
    // Marks are 2 wide and start 1 early to straddle their position, so a minimum at 100 starts at
    // 99. A minimum at 0 starts at -1, where paint's clip cuts it; the budget mark is held at 0 or
    // more.
    minimumMarkX = minimum - 1;
    minimumMarkOpacity = runnable ? 0.55 : 1.0;
    budgetMarkX = std::max(0.0, budget - 1);
}

TierBarLayout TierBarLayout::interpolated(const TierBarLayout& from, const TierBarLayout& to, double t) {
    // What is not blended below, such as the opacities and tiers, takes its final value at once.
    TierBarLayout out = to;
    // A t that is not finite jumps to the end; 1.2 is held at 1.
    t = std::clamp(std::isfinite(t) ? t : 1.0, 0.0, 1.0);
    // Going between residency and another strategy, or between runnable and refused, changes the
    // number of segments, and they then snap to the target.
    if (from.segments.size() == to.segments.size()) {
        for (std::size_t i = 0; i < out.segments.size(); ++i) {
            out.segments[i].x = tierBarLerp(from.segments[i].x, to.segments[i].x, t);
            out.segments[i].width = tierBarLerp(from.segments[i].width, to.segments[i].width, t);
        }
    }
    // The refusal hatch is 0 wide for a runnable plan, so it snaps across that change instead of
    // growing or shrinking.
    if (from.runnable == to.runnable)
        out.refusalHatchWidth = tierBarLerp(from.refusalHatchWidth, to.refusalHatchWidth, t);
    out.beyondBudgetX = tierBarLerp(from.beyondBudgetX, to.beyondBudgetX, t);
    out.beyondBudgetWidth = tierBarLerp(from.beyondBudgetWidth, to.beyondBudgetWidth, t);
    out.thresholdHatchWidth = tierBarLerp(from.thresholdHatchWidth, to.thresholdHatchWidth, t);
    out.minimumMarkX = tierBarLerp(from.minimumMarkX, to.minimumMarkX, t);
    out.budgetMarkX = tierBarLerp(from.budgetMarkX, to.budgetMarkX, t);
    return out;
}

QString tierBarAccessibilityValue(const BudgetPlan& plan) {
    const BudgetFigures figures = BudgetFigures::of(plan);
    // The first reason that applies is spoken alone: a plan below the minimum that also has a
    // read-ahead refusal mentions just the minimum.
    if (isBelowMinimum(plan)) {
        return QStringLiteral("refused: ") + tierBarBytes(plan.budgetBytes) + QStringLiteral(" stated, below the ") +
               tierBarBytes(figures.minimumBudgetBytes) + QStringLiteral(" this model needs");
    }
    if (plan.budgetBytes > plan.deviceCeilingBytes) {
        return QStringLiteral("refused: ") + tierBarBytes(plan.budgetBytes) + QStringLiteral(" stated, above the ") +
               tierBarBytes(plan.deviceCeilingBytes) + QStringLiteral(" this device offers");
    }
    if (plan.readAheadRefusal) {
        return QStringLiteral("refused: read-ahead depth ") + QString::number(plan.readAheadRefusal->requestedDepth) +
               QStringLiteral(" is unavailable");
    }
    // Empty tiers are left out, but both branches add the floor and the spare amount, so the list
    // has at least two parts.
    std::vector<QString> parts;
    const QString pinned = QStringLiteral("pinned ") + QString::number(figures.pinnedLayerCount) +
                           QStringLiteral(" layers, ") + tierBarBytes(figures.pinnedBytes);
    if (plan.strategy == BudgetPlan::Strategy::residency) {
        parts.push_back(QStringLiteral("working floor ") + tierBarBytes(plan.executionFloorBytes()));
        if (plan.stagedBytes() != 0) parts.push_back(QStringLiteral("staged ") + tierBarBytes(plan.stagedBytes()));
        if (figures.pinnedLayerCount > 0) parts.push_back(pinned);
        if (figures.expertBytes != 0) parts.push_back(QStringLiteral("hot set ") + tierBarBytes(figures.expertBytes));
        parts.push_back(QStringLiteral("free ") + tierBarBytes(plan.spareBudgetBytes()));
    } else {
        parts.push_back(QStringLiteral("bounded execution floor ") + tierBarBytes(plan.executionFloorBytes()));
        if (figures.pinnedLayerCount > 0) parts.push_back(pinned);
        if (figures.residentProjectionCount > 0) {
            parts.push_back(QStringLiteral("experts ") + QString::number(figures.residentProjectionCount) +
                            QStringLiteral(" of ") + QString::number(figures.projectionCount) +
                            QStringLiteral(" projections, ") + tierBarBytes(figures.expertBytes));
        }
        parts.push_back(QStringLiteral("budget headroom ") + tierBarBytes(plan.spareBudgetBytes()));
    }
    return tierBarJoined(parts);
}

}  // namespace corvane
