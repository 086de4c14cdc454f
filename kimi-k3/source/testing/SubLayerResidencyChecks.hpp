// What tests read from the K3 source's sub-layer residency: the saving of serving half a layer at a
// time, whether a layer's two halves were ever held together, a summary line and a JSON form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kimi-k3/source/SubLayerResidencyMetrics.hpp"

namespace corvane {

// 1 - peak / whole-layer peak, 0 when no layer was bound; never negative.
double subLayerReduction(const SubLayerResidencyMetrics& metrics);
// No layer held both halves, and the peak is the larger half.
bool halvesNeverCoresident(const SubLayerResidencyMetrics& metrics);
// "[sublayer] peak <p> B (attn <a> B, mlp <m> B) against <l> B whole-layer, <r>% lower, <n>
// co-resident widenings"
std::string subLayerSummaryLine(const SubLayerResidencyMetrics& metrics);

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SubLayerResidencyMetrics, liveWidenedBytes, peakWidenedBytes,
                                   peakAttentionWidenedBytes, peakFeedForwardWidenedBytes, peakLayerWidenedBytes,
                                   coresidentHalfCount, accountingOverflowed)

}  // namespace corvane
