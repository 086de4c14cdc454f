// The fixed allowances and limits under which a Qwen4 memory plan is made: the device ceiling,
// what the runtime needs beside the weights, the largest single array, and optional stated values
// that override the planner's choices. Plain values with a JSON form; a few are built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/fitness/DeviceProfile.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct Qwen4MemoryPolicy {
    std::string name;
    std::uint64_t transientExecutionBytes = 0;
    std::uint64_t mlxCacheBytes = 0;
    std::optional<std::int64_t> maximumPositions;
    std::optional<std::int64_t> statedPassTokens;
    std::int64_t rollbackWindow = 0;
    std::int64_t activationBytes = 2;
    std::optional<std::uint64_t> deviceCeilingBytes;
    std::optional<std::uint64_t> maximumBufferBytes;
    std::optional<std::int64_t> statedReadAheadDepth;
    std::optional<std::int64_t> statedHeadWindowTiles;

    static constexpr const char* macName = "Mac";
    static constexpr std::uint64_t defaultTransientExecutionBytes = 256'000'000;

    // floor(m x 5,800,000,000 / 6,442,450,944), exact for every 64-bit m.
    static std::uint64_t scaledCeilingBytes(std::uint64_t memoryBytes);

    static Qwen4MemoryPolicy mac(std::optional<std::uint64_t> deviceCeilingBytes = std::nullopt);
    static Qwen4MemoryPolicy device(std::string name, std::uint64_t physicalMemoryBytes);
    // This machine's policy, from the process's stated device ceiling (absent on Linux: "Mac").
    static Qwen4MemoryPolicy current();
    // The same rule for a given stated ceiling.
    static Qwen4MemoryPolicy forStatedCeiling(const std::optional<std::uint64_t>& statedCeiling);
    static Qwen4MemoryPolicy forDeviceProfile(const DeviceProfile& profile);

    Qwen4MemoryPolicy withMaximumPositions(std::int64_t positions) const;

    // The stated ceiling, else the machine's physical memory as the tensor library reports it
    // (0 when it reports none, so nothing is planned against an unknown machine).
    std::uint64_t effectiveDeviceCeilingBytes() const;
    // The stated buffer limit, else the compute device's largest buffer (read once per process);
    // UINT64_MAX when the device reports none.
    std::uint64_t effectiveMaximumBufferBytes() const;

    friend bool operator==(const Qwen4MemoryPolicy&, const Qwen4MemoryPolicy&) = default;
};

// Absent optional fields are left out; missing or null optional keys read as absent; the other
// five keys are required.
void to_json(nlohmann::json& json, const Qwen4MemoryPolicy& policy);
Qwen4MemoryPolicy decodeQwen4MemoryPolicy(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4MemoryPolicy& policy);

}  // namespace corvane
