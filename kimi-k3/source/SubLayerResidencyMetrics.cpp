/*
 * Derives the saving, the co-residency verdict and a log line from the byte counters, without
 * changing them.
 */
#include "kimi-k3/source/SubLayerResidencyMetrics.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane {

double SubLayerResidencyMetrics::reduction() const {
    // Avoids dividing by zero when no whole-layer peak was recorded.
    if (peakLayerWidenedBytes == 0) return 0;
    // Halves of 60 and 40 B held in turn peak at 60 against 100 for the layer, giving 0.4. A peak
    // above the layer's is clamped to 0.
    return std::max(0.0, 1.0 - static_cast<double>(peakWidenedBytes) / static_cast<double>(peakLayerWidenedBytes));
}

bool SubLayerResidencyMetrics::halvesNeverCoresident() const {
    // The second condition also catches an overall peak above the larger half, even if no
    // co-resident widening was counted.
    return coresidentHalfCount == 0 &&
           peakWidenedBytes == std::max(peakAttentionWidenedBytes, peakFeedForwardWidenedBytes);
}

std::string SubLayerResidencyMetrics::summaryLine() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "[sublayer] peak %llu B (attn %llu B, mlp %llu B) against %llu B whole-layer, %.1f%% lower, %d "
                  "co-resident widenings",
                  static_cast<unsigned long long>(peakWidenedBytes),
                  static_cast<unsigned long long>(peakAttentionWidenedBytes),
                  static_cast<unsigned long long>(peakFeedForwardWidenedBytes),
                  static_cast<unsigned long long>(peakLayerWidenedBytes), 100.0 * reduction(),
                  static_cast<int>(coresidentHalfCount));
    return text;
}

}  // namespace corvane
