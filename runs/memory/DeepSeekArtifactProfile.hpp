// The memory-dial inputs of a DeepSeek artifact, V4 or V4.1 alike: its byte census, the working-set
// floor below which no run is possible and the bytes of its routed-expert pool. Both families'
// loaders give this one record, so the dial and the pin planner treat them the same way.
#pragma once

#include <cstdint>

#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane::DeepSeekV4MemoryDialInputs {

struct ArtifactProfile {
    DeepSeekV4MemoryDial::Census census;
    WorkingSetFloor floor;
    std::uint64_t expertPoolBytes = 0;

    bool operator==(const ArtifactProfile&) const = default;
};

}  // namespace corvane::DeepSeekV4MemoryDialInputs
