/*
 * Turns the counters of a pinned-layer cache into derived figures, a summary line and JSON, and
 * reads them back. One template writes both JSON flavours: the stored fields, then two values
 * computed from them. Decoding takes the stored fields alone, so after a round trip the derived
 * ones come from the methods again.
 */
#include "experts/pinned/PinnedTierMetrics.hpp"

#include "experts/common/SummaryText.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

std::uint64_t PinnedTierMetrics::bytesWidened() const {
    return checkedAdd(bytesServed, bytesChargedAsRead).value_or(std::numeric_limits<std::uint64_t>::max());
}

bool PinnedTierMetrics::isAccountingBalanced() const {
    // A saturated counter no longer holds a true sum, so no comparison is attempted.
    if (accountingOverflowed) return false;
    // Loaded bytes are either still held or freed: 100 loaded balances with 60 resident and 40
    // freed.
    const auto held = checkedAdd(residentBytes, freedBytes);
    if (!held || *held != bytesLoaded) return false;
    if (!checkedAdd(bytesServed, bytesChargedAsRead)) return false;
    // Bytes charged as read are bounded by what was loaded, whereas bytesServed may exceed it,
    // since each later pass counts the same tensors again.
    if (bytesLoaded < bytesChargedAsRead) return false;
    // With nothing loaded, the account balances just when nothing was served.
    return bytesLoaded != 0 || bytesServed == 0;
}

std::string PinnedTierMetrics::summaryLine() const {
    if (pinnedLayerCount <= 0) return "[pins] none";
    using summaryText::decimal;
    return "[pins] " + decimal(pinnedLayerCount) + " layers, " + decimal(residentBytes) + " B resident of " +
           decimal(budgetBytes) + " B budget, " + decimal(bytesLoaded) + " B loaded / " + decimal(bytesServed) +
           " B served, " + decimal(hitCount) + " hits over " + decimal(filledLayerCount) + " filled + " +
           decimal(servedLayerCount) + " served passes";
}

namespace {

// A template because json and ordered_json are distinct types; the order written here survives in
// ordered_json, while plain json sorts its keys.
template <typename Json>
void encodePinnedTierMetrics(Json& json, const PinnedTierMetrics& m) {
    json = Json::object();
    json["pinnedLayerCount"] = m.pinnedLayerCount;
    json["pinnedLayers"] = m.pinnedLayers;
    json["budgetBytes"] = m.budgetBytes;
    json["residentBytes"] = m.residentBytes;
    json["freedBytes"] = m.freedBytes;
    json["bytesLoaded"] = m.bytesLoaded;
    json["bytesServed"] = m.bytesServed;
    json["bytesChargedAsRead"] = m.bytesChargedAsRead;
    json["hitCount"] = m.hitCount;
    json["missedTensorCount"] = m.missedTensorCount;
    json["filledLayerCount"] = m.filledLayerCount;
    json["servedLayerCount"] = m.servedLayerCount;
    json["accountingOverflowed"] = m.accountingOverflowed;
    json["bytesWidened"] = m.bytesWidened();
    json["isAccountingBalanced"] = m.isAccountingBalanced();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const PinnedTierMetrics& metrics) { encodePinnedTierMetrics(json, metrics); }
void to_json(nlohmann::json& json, const PinnedTierMetrics& metrics) { encodePinnedTierMetrics(json, metrics); }

PinnedTierMetrics decodePinnedTierMetrics(const StrictReader& reader) {
    PinnedTierMetrics m;
    m.pinnedLayerCount = reader.int64("pinnedLayerCount");
    m.pinnedLayers = reader.int64Array("pinnedLayers");
    m.budgetBytes = reader.uint64("budgetBytes");
    m.residentBytes = reader.uint64("residentBytes");
    m.freedBytes = reader.uint64("freedBytes");
    m.bytesLoaded = reader.uint64("bytesLoaded");
    m.bytesServed = reader.uint64("bytesServed");
    m.bytesChargedAsRead = reader.uint64("bytesChargedAsRead");
    m.hitCount = reader.int64("hitCount");
    m.missedTensorCount = reader.int64("missedTensorCount");
    m.filledLayerCount = reader.int64("filledLayerCount");
    m.servedLayerCount = reader.int64("servedLayerCount");
    m.accountingOverflowed = reader.optionalBoolean("accountingOverflowed").value_or(false);
    return m;
}

// Assigned after the whole decode, so a throw leaves the target unchanged.
void from_json(const nlohmann::json& json, PinnedTierMetrics& metrics) {
    metrics = decodePinnedTierMetrics(StrictReader(json));
}

}  // namespace corvane
