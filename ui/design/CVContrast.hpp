// The contrast the platform asks for, and the hairline colour and flat-fill opacity it chooses.
#pragma once

#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

struct CVContrast {
    bool increased = false;

    CVDynamicColor hairline() const { return increased ? CVColor::inkTertiary : CVColor::hairline; }
    static constexpr double flatFillOpacity = 0.3;

    static CVContrast current() { return {AccessibilitySettings::shared()->increasedContrast()}; }
};

}  // namespace corvane
