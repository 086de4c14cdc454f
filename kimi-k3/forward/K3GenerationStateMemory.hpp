// The bytes of one K3 generation's carried state: the KDA layers' recurrent matrices and
// convolution windows (fixed), and the MLA layers' cached latents and shared keys (per cached
// position), for the memory plans of the K3 runner. Creation checks the layer geometry.
#pragma once

#include <cstdint>
#include <optional>

#include "model-config/k3/TinyK3Config.hpp"

namespace corvane {

struct K3GenerationStateMemory {
    std::uint64_t kdaBytes = 0;
    std::uint64_t mlaBytesPerCachedPosition = 0;
    std::optional<std::int64_t> maximumPositionCount;

    // Throws TinyK3Error (configuration) naming the first rule that fails.
    static K3GenerationStateMemory init(const TinyK3Config& config);
    // kdaBytes + positions · mlaBytesPerCachedPosition; throws TinyK3Error (configuration) for a
    // negative count or an overflow.
    std::uint64_t totalBytes(std::int64_t cachedPositions) const;
};

}  // namespace corvane
