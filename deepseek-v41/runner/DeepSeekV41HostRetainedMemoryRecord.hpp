// The record of a run's retained host memory: what the opened artifact planned, the largest seen
// during the run and, once the workload is released, what was held then. Kept by the workload,
// logged by the engine and listed in the run payload.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"

namespace corvane {

struct DeepSeekV41HostRetainedMemoryRecord {
    DeepSeekV41HostRetainedMemory planned;
    DeepSeekV41HostRetainedMemory peak;
    std::optional<DeepSeekV41HostRetainedMemory> atRelease;

    // "retained host buffers: planned <total> (<n> spare entries <bytes>, stack <bytes>, operands
    // <bytes>, scale <bytes>); peak <total>[; at release <total>]".
    std::string description() const;

    bool operator==(const DeepSeekV41HostRetainedMemoryRecord&) const = default;
};

// "planned", "peak" and, when present, "atRelease"; decoding needs the first two.
void to_json(nlohmann::json& json, const DeepSeekV41HostRetainedMemoryRecord& record);
void from_json(const nlohmann::json& json, DeepSeekV41HostRetainedMemoryRecord& record);

}  // namespace corvane
