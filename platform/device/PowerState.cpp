/*
 * Reads one sysfs profile file and compares its first line exactly; an unreadable file counts as
 * not low power.
 */
#include "platform/device/PowerState.hpp"

#include "platform/files/KernelText.hpp"

namespace corvane {

std::string platformProfileFile(const std::string& sysfsRoot) { return sysfsRoot + "/firmware/acpi/platform_profile"; }

// Without a newline, find gives npos and the whole text is compared.
bool lowPowerProfileText(std::string_view text) { return text.substr(0, text.find('\n')) == "low-power"; }

bool lowPowerModeEnabled(const std::string& sysfsRoot) {
    const auto text = readTextIfPresent(platformProfileFile(sysfsRoot));
    return text && lowPowerProfileText(*text);
}

}  // namespace corvane
