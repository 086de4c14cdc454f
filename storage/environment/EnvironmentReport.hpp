// The description of the machine every published measurement carries: the device, the
// operating system, the storage facts of one path and the process, with the build that
// produced it; as JSON and as text.
#pragma once

#include "storage/environment/DeviceInfo.hpp"
#include "storage/environment/StorageInfo.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct ProcessInfoSnapshot {
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> peakResidentBytes;
    std::string thermalState;
    bool lowPowerModeEnabled = false;

    bool operator==(const ProcessInfoSnapshot&) const = default;

    static ProcessInfoSnapshot capture();
};

struct ToolInfo {
    std::string name;
    std::string version;

    bool operator==(const ToolInfo&) const = default;

    // "corvane" at the build's version.
    static ToolInfo current();
};

struct EnvironmentReport {
    static constexpr int currentSchemaVersion = 1;

    int schemaVersion = currentSchemaVersion;
    std::string reportType = "environment";
    std::string timestamp;
    std::string gitRevision;
    ToolInfo tool;
    DeviceInfo device;
    OSInfo os;
    StorageInfo storage;
    ProcessInfoSnapshot process;

    bool operator==(const EnvironmentReport&) const = default;

    // An empty path describes the current directory. Never fails.
    static EnvironmentReport capture(const std::string& storagePath);

    // Lines joined with "\n", without a final line feed.
    std::string textLines() const;
};

void to_json(nlohmann::json& json, const ProcessInfoSnapshot& info);
void from_json(const nlohmann::json& json, ProcessInfoSnapshot& info);
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ToolInfo, name, version)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EnvironmentReport, schemaVersion, reportType, timestamp, gitRevision, tool, device,
                                   os, storage, process)

}  // namespace corvane
