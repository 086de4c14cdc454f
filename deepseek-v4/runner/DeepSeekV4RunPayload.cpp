#include "deepseek-v4/runner/DeepSeekV4RunPayload.hpp"

namespace corvane {

nlohmann::json encodeDeepSeekV4RunPayload(const DeepSeekV4RunPayload& p) {
    nlohmann::json json = nlohmann::json::object();
    encodeDecodeRunDocument(p, json);
    if (p.prefillPinnedServedBytes) json["prefillPinnedServedBytes"] = *p.prefillPinnedServedBytes;
    json["decodePinnedServedBytes"] = p.decodePinnedServedBytes;
    if (p.sampledPeakFootprintBytes) json["sampledPeakFootprintBytes"] = *p.sampledPeakFootprintBytes;
    if (p.productMemoryPlan) json["productMemoryPlan"] = *p.productMemoryPlan;
    if (p.pinnedTier) json["pinnedTier"] = *p.pinnedTier;
    // Nested values written by their own coders are walked too: any NaN or infinity fails the document.
    requireFiniteRunDocument(json);
    return json;
}

std::optional<std::vector<std::uint8_t>> deepSeekV4RunDocumentBytes(const DeepSeekV4RunPayload& payload) {
    return decodeRunDocumentBytes([&] { return encodeDeepSeekV4RunPayload(payload); });
}

DeepSeekV4RunPayload decodeDeepSeekV4RunPayload(const StrictReader& r) {
    DeepSeekV4RunPayload p;
    decodeDecodeRunDocument(r, p);
    p.prefillPinnedServedBytes = r.optionalUInt64("prefillPinnedServedBytes");
    p.decodePinnedServedBytes = r.uint64Array("decodePinnedServedBytes");
    p.sampledPeakFootprintBytes = r.optionalUInt64("sampledPeakFootprintBytes");
    if (const auto plan = r.optionalMember("productMemoryPlan"))
        p.productMemoryPlan = DeepSeekV4ProductMemoryPlan::decode(*plan);
    if (const auto tier = r.optionalMember("pinnedTier")) {
        p.pinnedTier = tier->json().get<DeepSeekV4PinnedTierMetrics>();
    }
    return p;
}

}  // namespace corvane
