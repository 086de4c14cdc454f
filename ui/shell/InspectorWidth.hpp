// The conversation inspector's width: the clamp to what the window allows, the resize handle's
// drag and accessibility steps, and the handle's spoken value. Plain functions over point lengths.
#pragma once

#include <string>

namespace corvane::inspector_width {

inline constexpr double sidebarWidth = 260;
inline constexpr double dividerWidth = 1;
inline constexpr double chatColumnReserve = 380;
inline constexpr double minimumWidth = 300;
inline constexpr double maximumWidth = 520;
inline constexpr double initialWidth = 360;
inline constexpr double headerBand = 53;
inline constexpr double handleWidth = 10;
inline constexpr double adjustmentStep = 20;

// The largest inspector the window's content width allows: never under 300 nor over 520.
double maximumFor(double windowWidth);
// The width shown for the stored (chosen) width in a window of the given content width.
double displayed(double storedWidth, double windowWidth);
// What a write of `value` through the handle's binding stores.
double stored(double value, double windowMaximum);
// The width a drag asks for: from the width at the drag's start, leftward translation widens.
double dragged(double originWidth, double horizontalTranslation, double windowMaximum);
double incremented(double width, double windowMaximum);
double decremented(double width);
// "360 points wide": the width rounded half away from zero.
std::string accessibilityValue(double width);

}  // namespace corvane::inspector_width
