/*
 * Fits inspector widths between 300 and 520 points and into the room the window leaves, using
 * functions that hold no state. The clamps apply the lower bound first and the upper one last, so
 * the upper one wins if they cross.
 */
#include "ui/shell/InspectorWidth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvane::inspector_width {

double maximumFor(double windowWidth) {
    // A window of 1100 leaves 1100 - 260 - 1 - 380 = 459; one of 900 leaves 259, raised to 300,
    // and one of 1200 leaves 559, cut to 520.
    return std::min(std::max(windowWidth - sidebarWidth - dividerWidth - chatColumnReserve, minimumWidth),
                    maximumWidth);
}

double displayed(double storedWidth, double windowWidth) {
    return std::min(std::max(storedWidth, minimumWidth), maximumFor(windowWidth));
}

double stored(double value, double windowMaximum) { return std::min(std::max(value, minimumWidth), windowMaximum); }

double dragged(double originWidth, double horizontalTranslation, double windowMaximum) {
    return std::min(std::min(std::max(originWidth - horizontalTranslation, minimumWidth), maximumWidth), windowMaximum);
}

double incremented(double width, double windowMaximum) {
    return std::min(std::min(std::max(width + adjustmentStep, minimumWidth), maximumWidth), windowMaximum);
}

double decremented(double width) { return std::min(std::max(width - adjustmentStep, minimumWidth), maximumWidth); }

std::string accessibilityValue(double width) {
    // Widths are clamped to 300...520 before they are shown; a non-finite one reads as the minimum.
    const double safe = std::isfinite(width) ? std::clamp(width, -1e15, 1e15) : minimumWidth;
    // The limit of 1e15 keeps this cast within the range of a 64-bit integer.
    return std::to_string(static_cast<std::int64_t>(std::round(safe))) + " points wide";
}

}  // namespace corvane::inspector_width
