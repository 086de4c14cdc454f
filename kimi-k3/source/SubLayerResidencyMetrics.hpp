// How much widened (float32) dense weight the K3 source held at once: the live and peak bytes, the
// peaks of each half and of whole layers, and how often both halves of a layer were held together.
// Serving half a layer at a time keeps the peak at the larger half instead of the whole layer.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

struct SubLayerResidencyMetrics {
    std::uint64_t liveWidenedBytes = 0;
    std::uint64_t peakWidenedBytes = 0;
    std::uint64_t peakAttentionWidenedBytes = 0;
    std::uint64_t peakFeedForwardWidenedBytes = 0;
    std::uint64_t peakLayerWidenedBytes = 0;
    std::int64_t coresidentHalfCount = 0;
    bool accountingOverflowed = false;

    static SubLayerResidencyMetrics zero() { return {}; }
    // 1 - peak / whole-layer peak, 0 when no layer was bound; never negative.
    double reduction() const;
    // No layer held both halves, and the peak is the larger half.
    bool halvesNeverCoresident() const;
    // "[sublayer] peak <p> B (attn <a> B, mlp <m> B) against <l> B whole-layer, <r>% lower, <n>
    // co-resident widenings"
    std::string summaryLine() const;

    bool operator==(const SubLayerResidencyMetrics&) const = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SubLayerResidencyMetrics, liveWidenedBytes, peakWidenedBytes,
                                   peakAttentionWidenedBytes, peakFeedForwardWidenedBytes, peakLayerWidenedBytes,
                                   coresidentHalfCount, accountingOverflowed)

}  // namespace corvane
