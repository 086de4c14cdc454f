// The device's thermal state as a name: "nominal", "fair", "serious", "critical" or "unknown".
#pragma once

#include <string_view>

#include "platform/device/Thermal.hpp"

namespace corvane::ThermalState {

// Names by raw value: 0 "nominal", 1 "fair", 2 "serious", 3 "critical", any other "unknown".
std::string_view name(int rawValue);

// The name of the machine's current state, read from the kernel's thermal zones.
std::string_view currentName();
std::string_view currentName(const ThermalSource& source);

}  // namespace corvane::ThermalState
