// Facts of the machine (model, CPU, core counts, memory, page size) and of the operating
// system, as every published measurement records them.
#pragma once

#include "platform/device/Sysctl.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct DeviceInfo {
    std::optional<std::string> modelIdentifier;
    std::optional<std::string> cpuBrand;
    std::optional<std::int64_t> cpuCoreCount;
    std::optional<std::int64_t> physicalCoreCount;
    std::optional<std::int64_t> performanceCoreCount;
    std::optional<std::int64_t> efficiencyCoreCount;
    std::int64_t activeProcessorCount = 0;
    std::uint64_t physicalMemoryBytes = 0;
    std::int64_t pageSizeBytes = 0;

    bool operator==(const DeviceInfo&) const = default;

    static DeviceInfo capture(const SysctlSource& source = systemSysctlSource());
};

struct OSInfo {
    std::string name;
    std::string version;  // "major.minor.patch"
    std::optional<std::string> build;
    std::optional<std::string> kernelVersion;
    std::optional<std::string> kernelType;

    bool operator==(const OSInfo&) const = default;

    static OSInfo current(const SysctlSource& source = systemSysctlSource());
};

// The leading "major.minor.patch" of a kernel release such as "6.1.0-18-amd64" or "6.8";
// missing parts are 0.
std::string versionTriple(const std::string& release);

void to_json(nlohmann::json& json, const DeviceInfo& info);
void from_json(const nlohmann::json& json, DeviceInfo& info);
void to_json(nlohmann::json& json, const OSInfo& info);
void from_json(const nlohmann::json& json, OSInfo& info);

}  // namespace corvane
