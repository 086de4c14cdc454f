// How a setting row places its label column and its control: side by side from a minimum width,
// else stacked. Plain geometry; the Qt layout and the row widget measure children through it.
#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace corvane {

struct SettingRowMetrics {
    double labelWidth = 260;
    double spacing = 12;
    double stackSpacing = 8;
    double minimumWideWidth = 560;
    bool forcesStack = false;
};

// A child's height when offered a width.
using SettingRowChildHeight = std::function<double(double width)>;

struct SettingRowSize {
    double width = 0;
    double height = 0;
    bool operator==(const SettingRowSize&) const = default;
};

struct SettingRowPlacement {
    double x = 0;
    double y = 0;
    double width = 0;
    bool operator==(const SettingRowPlacement&) const = default;
};

struct SettingRowRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The size for a proposed width (absent: no width proposed). Not exactly two children: the
// proposed width (0 without one) by 0.
SettingRowSize settingRowSize(const SettingRowMetrics& metrics, std::optional<double> proposedWidth,
                              const std::vector<SettingRowChildHeight>& children);
// Where each child goes in `bounds` (top-leading corner and offered width); empty unless exactly
// two children.
std::vector<SettingRowPlacement> settingRowPlacements(const SettingRowMetrics& metrics, const SettingRowRect& bounds,
                                                      const std::vector<SettingRowChildHeight>& children);
// True when the width gives the side-by-side arrangement (a width that is not a number does not).
bool settingRowIsWide(const SettingRowMetrics& metrics, double width);

}  // namespace corvane
