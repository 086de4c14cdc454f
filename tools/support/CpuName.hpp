// The processor's name the benchmark reports carry beside their figures: the CPU brand text, or
// "unknown" when the system does not publish one.
#pragma once

#include <string>

#include "platform/device/Sysctl.hpp"

namespace corvane::tools {

inline std::string cpuName() { return Sysctl::string("machdep.cpu.brand_string").value_or("unknown"); }

}  // namespace corvane::tools
