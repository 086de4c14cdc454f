// Whether the platform runs in a low-power profile (ACPI platform_profile "low-power").
#pragma once

#include <string>
#include <string_view>

namespace corvane {

bool lowPowerModeEnabled(const std::string& sysfsRoot = "/sys");

// The profile file below a sysfs root, and whether its text names the low-power profile (its first
// line is "low-power").
std::string platformProfileFile(const std::string& sysfsRoot = "/sys");
bool lowPowerProfileText(std::string_view text);

}  // namespace corvane
