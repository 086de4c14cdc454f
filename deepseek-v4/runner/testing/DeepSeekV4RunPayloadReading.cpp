/*
 * Decodes the fields shared by phased run documents first, then adds the V4 ones to the same
 * payload.
 */
#include "deepseek-v4/runner/testing/DeepSeekV4RunPayloadReading.hpp"

namespace corvane {

DeepSeekV4RunPayload decodeDeepSeekV4RunPayload(const StrictReader& r) {
    DeepSeekV4RunPayload p;
    decodePhasedRunDocument(r, p);
    p.prefillPinnedServedBytes = r.optionalUInt64("prefillPinnedServedBytes");
    p.decodePinnedServedBytes = r.uint64Array("decodePinnedServedBytes");
    // Without this key, or `pinnedTier` below, the payload's member keeps its default value.
    if (const auto plan = r.optionalMember("productMemoryPlan"))
        p.productMemoryPlan = DeepSeekV4ProductMemoryPlan::decode(*plan);
    if (const auto tier = r.optionalMember("pinnedTier")) {
        p.pinnedTier = tier->json().get<DeepSeekV4PinnedTierMetrics>();
    }
    return p;
}

}  // namespace corvane
