/*
 * Computes a row's size and its children's places from widths alone, calling each child's height
 * function when a height is needed. Size and placement choose the arrangement through the same
 * test and share the control width, so a change to one must be matched in the other.
 */
#include "ui/shell/SettingRowLayoutMath.hpp"

#include <algorithm>

namespace corvane {

bool settingRowIsWide(const SettingRowMetrics& metrics, double width) {
    return !metrics.forcesStack && width >= metrics.minimumWideWidth;
}

namespace {
double settingRowControlWidth(const SettingRowMetrics& metrics, double width) {
    // The clamp matters when minimumWideWidth is set below labelWidth + spacing: at 200 wide, 200
    // - 260 - 12 would be -72.
    return std::max(width - metrics.labelWidth - metrics.spacing, 0.0);
}
}  // namespace

SettingRowSize settingRowSize(const SettingRowMetrics& metrics, std::optional<double> proposedWidth,
                              const std::vector<SettingRowChildHeight>& children) {
    if (children.size() != 2) return {proposedWidth.value_or(0), 0};
    const double width = proposedWidth.value_or(metrics.minimumWideWidth);
    if (settingRowIsWide(metrics, width)) {
        const double label = children[0](metrics.labelWidth);
        const double control = children[1](settingRowControlWidth(metrics, width));
        return {width, std::max(label, control)};
    }
    // Stacked, both children get the full width: heights of 40 and 30 give 40 + 8 + 30 = 78, and
    // the placement puts the control at y + 48.
    return {width, children[0](width) + metrics.stackSpacing + children[1](width)};
}

std::vector<SettingRowPlacement> settingRowPlacements(const SettingRowMetrics& metrics, const SettingRowRect& bounds,
                                                      const std::vector<SettingRowChildHeight>& children) {
    if (children.size() != 2) return {};
    if (settingRowIsWide(metrics, bounds.width)) {
        return {
            {bounds.x, bounds.y, metrics.labelWidth},
            {bounds.x + metrics.labelWidth + metrics.spacing, bounds.y, settingRowControlWidth(metrics, bounds.width)}};
    }
    const double labelHeight = children[0](bounds.width);
    return {{bounds.x, bounds.y, bounds.width},
            {bounds.x, bounds.y + labelHeight + metrics.stackSpacing, bounds.width}};
}

}  // namespace corvane
