// The geometry of the tier bar, worked out without widgets: the tiers a plan holds, their segments
// at the scale of the device ceiling, the refusal and beyond-budget hatches, the minimum and budget
// marks, and the words the bar speaks.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversations/plans/BudgetPlan.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

struct TierItem {
    std::string name;
    CVDynamicColor color;
    std::uint64_t bytes = 0;
    // An annotation the bar never shows.
    std::optional<std::string> note;
    bool operator==(const TierItem&) const = default;
};

// The tiers of the plan's strategy, in drawing order.
std::vector<TierItem> tierItems(const BudgetPlan& plan);

// W x min(bytes / max(ceiling, 1), 1) in double precision; 0 for a width that is not positive.
double tierBarScaled(std::uint64_t bytes, std::uint64_t deviceCeilingBytes, double width);

struct TierSegment {
    double x = 0;
    double width = 0;
    bool operator==(const TierSegment&) const = default;
};

struct TierBarLayout {
    TierBarLayout(const BudgetPlan& plan, double width, bool showsThreshold);
    // Every position and width moved the fraction `t` of the way from `from` to `to`; the tiers,
    // colours and flags are those of `to` (`from`'s segments are used only when the counts match).
    static TierBarLayout interpolated(const TierBarLayout& from, const TierBarLayout& to, double t);

    double width = 0;
    bool runnable = false;
    bool showsThreshold = true;
    std::vector<TierItem> tiers;
    // One per tier, leading-aligned with no spacing; widths never negative. Empty when not runnable.
    std::vector<TierSegment> segments;
    // The critical hatch over the stated budget when the plan is not runnable (0 otherwise).
    double refusalHatchWidth = 0;
    double beyondBudgetX = 0;
    double beyondBudgetWidth = 0;
    double thresholdHatchWidth = 0;
    double thresholdHatchOpacity = 1;
    double minimumMarkX = 0;
    double minimumMarkOpacity = 1;
    double budgetMarkX = 0;

    static constexpr double markWidth = 2;
    static constexpr double hatchSpacing = 5;
    static constexpr double hatchLineWidth = 1.5;
    static constexpr double cornerRadius = 6;
};

// What the bar says to assistive technologies ("refused: ..." or the tiers joined with ", ").
QString tierBarAccessibilityValue(const BudgetPlan& plan);

}  // namespace corvane
