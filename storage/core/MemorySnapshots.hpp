// Two snapshots of the process's memory: resident size with its peak (MemoryUsage), and the
// footprint the process itself holds with its highest observed value and the memory still
// available to it (ProcessFootprint). An unavailable kernel answer is an absent snapshot, never zeros.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/process/ProcessMemory.hpp"

namespace corvane {

struct MemoryUsage {
    std::uint64_t residentBytes = 0;      // VmRSS
    std::uint64_t peakResidentBytes = 0;  // VmHWM

    static std::optional<MemoryUsage> current();
    // Absent unless both sizes are known.
    static std::optional<MemoryUsage> from(const ProcessStatus& status);
    bool operator==(const MemoryUsage&) const = default;
};

struct ProcessFootprint {
    std::uint64_t footprintBytes = 0;      // RssAnon + RssShmem + VmSwap
    std::uint64_t peakFootprintBytes = 0;  // the highest footprint observed by this process
    std::optional<std::uint64_t> availableBytes;
    std::optional<std::uint64_t> compressedBytes;  // Linux keeps no such count: always absent here

    // Reads the footprint, raises the process's observed peak, and adds the available memory.
    static std::optional<ProcessFootprint> current();
    static std::optional<ProcessFootprint> current(const ProcessMemoryRoots& roots);
    bool operator==(const ProcessFootprint&) const = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MemoryUsage, residentBytes, peakResidentBytes)
void to_json(nlohmann::json& json, const ProcessFootprint& footprint);
void from_json(const nlohmann::json& json, ProcessFootprint& footprint);

}  // namespace corvane
