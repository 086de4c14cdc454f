#include "deepseek-v4/runner/DeepSeekV4RunPayload.hpp"

namespace corvane {

nlohmann::json encodeDeepSeekV4RunPayload(const DeepSeekV4RunPayload& p) {
    nlohmann::json json = nlohmann::json::object();
    encodePhasedRunDocument(p, json);
    if (p.prefillPinnedServedBytes) json["prefillPinnedServedBytes"] = *p.prefillPinnedServedBytes;
    json["decodePinnedServedBytes"] = p.decodePinnedServedBytes;
    if (p.productMemoryPlan) json["productMemoryPlan"] = *p.productMemoryPlan;
    if (p.pinnedTier) json["pinnedTier"] = *p.pinnedTier;
    // Nested values written by their own coders are walked too: any NaN or infinity fails the document.
    requireFiniteRunDocument(json);
    return json;
}

std::optional<std::vector<std::uint8_t>> deepSeekV4RunDocumentBytes(const DeepSeekV4RunPayload& payload) {
    return decodeRunDocumentBytes([&] { return encodeDeepSeekV4RunPayload(payload); });
}

}  // namespace corvane
