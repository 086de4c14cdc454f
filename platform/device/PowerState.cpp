#include "platform/device/PowerState.hpp"

#include <fstream>

namespace corvane {

bool lowPowerModeEnabled(const std::string& sysfsRoot) {
    std::ifstream in(sysfsRoot + "/firmware/acpi/platform_profile");
    std::string profile;
    return in && std::getline(in, profile) && profile == "low-power";
}

}  // namespace corvane
