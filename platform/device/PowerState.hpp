// Whether the platform runs in a low-power profile (ACPI platform_profile "low-power").
#pragma once

#include <string>

namespace corvane {

bool lowPowerModeEnabled(const std::string& sysfsRoot = "/sys");

}  // namespace corvane
