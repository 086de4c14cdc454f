/*
 * Renders the tier's counters as one text line, treating a tier that pins the output head but no
 * layer as in use.
 */
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"

#include "experts/common/SummaryText.hpp"

namespace corvane {

std::string DeepSeekV4PinnedTierMetrics::summaryLine() const {
    if (pinnedLayerCount < 1 && !pinsOutputHead) return "[v4 pins] none";
    using summaryText::decimal;
    // A tier with the head alone still states its count, giving "0 layers + output head".
    const std::string layerText = decimal(pinnedLayerCount) + (pinsOutputHead ? " layers + output head" : " layers");
    return "[v4 pins] " + layerText + ", " + decimal(residentBytes) + " B resident of " + decimal(budgetBytes) +
           " B budget, " + decimal(bytesLoaded) + " B loaded / " + decimal(bytesServed) + " B served over " +
           decimal(servedCount) + " hits, " + decimal(filledTensorCount) + " tensors held";
}

}  // namespace corvane
