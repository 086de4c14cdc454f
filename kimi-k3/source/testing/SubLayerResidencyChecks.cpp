/*
 * Computes the same kind of figures as free functions over a metrics value, so that tests can
 * check a snapshot; the summary line takes its percentage from the reduction function.
 */
#include "kimi-k3/source/testing/SubLayerResidencyChecks.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane {

double subLayerReduction(const SubLayerResidencyMetrics& m) {
    // With no whole-layer peak there is nothing to compare with, and the division would be by
    // zero.
    if (m.peakLayerWidenedBytes == 0) return 0;
    return std::max(0.0, 1.0 - static_cast<double>(m.peakWidenedBytes) / static_cast<double>(m.peakLayerWidenedBytes));
}

bool halvesNeverCoresident(const SubLayerResidencyMetrics& m) {
    // With halves of 60 and 40 B the peak must be exactly 60; a peak of 70 fails even when the
    // count is zero.
    return m.coresidentHalfCount == 0 &&
           m.peakWidenedBytes == std::max(m.peakAttentionWidenedBytes, m.peakFeedForwardWidenedBytes);
}

std::string subLayerSummaryLine(const SubLayerResidencyMetrics& m) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "[sublayer] peak %llu B (attn %llu B, mlp %llu B) against %llu B whole-layer, %.1f%% lower, %d "
                  "co-resident widenings",
                  static_cast<unsigned long long>(m.peakWidenedBytes),
                  static_cast<unsigned long long>(m.peakAttentionWidenedBytes),
                  static_cast<unsigned long long>(m.peakFeedForwardWidenedBytes),
                  static_cast<unsigned long long>(m.peakLayerWidenedBytes), 100.0 * subLayerReduction(m),
                  static_cast<int>(m.coresidentHalfCount));
    return text;
}

}  // namespace corvane
