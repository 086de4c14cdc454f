// How much widened (float32) dense weight the K3 source held at once: the live and peak bytes, the
// peaks of each half and of whole layers, and how often both halves of a layer were held together.
// Serving half a layer at a time keeps the peak at the larger half instead of the whole layer.
#pragma once

#include <cstdint>

namespace corvane {

struct SubLayerResidencyMetrics {
    std::uint64_t liveWidenedBytes = 0;
    std::uint64_t peakWidenedBytes = 0;
    std::uint64_t peakAttentionWidenedBytes = 0;
    std::uint64_t peakFeedForwardWidenedBytes = 0;
    std::uint64_t peakLayerWidenedBytes = 0;
    std::int64_t coresidentHalfCount = 0;
    bool accountingOverflowed = false;

    bool operator==(const SubLayerResidencyMetrics&) const = default;
};

}  // namespace corvane
