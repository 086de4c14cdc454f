// The device facts a developer can have printed at launch ("-CorvaneDeviceProbe YES"): hardware
// name, operating system, physical memory and the process's footprint, as one JSON record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct DeviceCapabilityProbeReport {
    std::string machineIdentifier;
    std::string osName;
    std::string osVersion;
    std::optional<std::string> osBuild;
    std::string operatingSystemVersionString;
    std::uint64_t physicalMemoryBytes = 0;
    std::optional<std::uint64_t> osProcAvailableMemoryBytes;
    std::optional<std::uint64_t> footprintBytes;
    std::optional<std::uint64_t> processLimitBytes;
    bool supportsBackgroundGPU = false;
    std::string deviceClass;
    std::optional<std::uint64_t> statedDeviceCeilingBytes;
    SystemTime recordedAt;

    // The running machine and process, stamped `recordedAt`; facts that cannot be read are absent
    // (or empty for the machine name).
    static DeviceCapabilityProbeReport current(SystemTime recordedAt);

    // Sorted keys, pretty-printed, absent values left out, "/" escaped, the date in whole seconds.
    std::string jsonText() const;
    // Every non-optional key required.
    static DeviceCapabilityProbeReport decode(const StrictReader& reader);

    bool operator==(const DeviceCapabilityProbeReport&) const = default;
};

// The human-readable system version: the os-release PRETTY_NAME (or "Linux") and the kernel release.
std::string operatingSystemVersionText(const std::optional<std::string>& osReleaseText,
                                       const std::string& kernelRelease);
// PRETTY_NAME of os-release text (quotes and escapes removed); none when absent.
std::optional<std::string> osReleasePrettyName(const std::string& osReleaseText);

// With "-CorvaneDeviceProbe" "YES" among `arguments`, writes "[DeviceProbe] " and the report's JSON
// and a line feed to `out`; otherwise nothing. `makeReport` is the current report by default.
void printDeviceProbeReportIfRequested(const std::vector<std::string>& arguments, std::ostream& out,
                                       const std::function<DeviceCapabilityProbeReport()>& makeReport = {});

}  // namespace corvane
