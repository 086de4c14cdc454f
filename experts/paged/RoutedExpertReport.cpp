/*
 * Converts the run report to JSON and back. Both to_json overloads go through one template, and
 * from_json wraps the input in a strict reader and passes it to the decoder. Encoder and decoder
 * each spell out the keys, so a new or renamed field has to be changed in both.
 */
#include "experts/paged/RoutedExpertReport.hpp"

#include <cmath>

#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

// A template because the ordered and the plain JSON class are different types. With the ordered
// one, the order of the assignments is the order of the output.
template <typename Json>
void encodeRoutedExpertReport(Json& json, const RoutedExpertReport& r) {
    json = Json::object();
    json["containerTotalBytes"] = r.containerTotalBytes;
    json["budgetBytes"] = r.budgetBytes;
    json["slotCount"] = r.slotCount;
    json["slotBytes"] = r.slotBytes;
    json["queueDepth"] = r.queueDepth;
    json["readAhead"] = r.readAhead;
    // JSON has no infinity or NaN, and the library would print null, which the strict decoder does
    // not take as a number. An infinite ratio therefore reads back as 0.
    json["budgetRatio"] = std::isfinite(r.budgetRatio) ? r.budgetRatio : 0.0;
    json["readCount"] = r.readCount;
    json["bytesRead"] = r.bytesRead;
    json["shortReadCount"] = r.shortReadCount;
    json["gatherCount"] = r.gatherCount;
    json["tileFetchCount"] = r.tileFetchCount;
    json["poolPeakBytes"] = r.poolPeakBytes;
    json["poolPeakSlots"] = r.poolPeakSlots;
    json["poolFaults"] = r.poolFaults;
    json["budgetRespected"] = r.budgetRespected;
    json["mlxPeakBytes"] = r.mlxPeakBytes;
    json["outsidePoolPeakBytes"] = r.outsidePoolPeakBytes;
    if (r.processPeakResidentBytes) json["processPeakResidentBytes"] = *r.processPeakResidentBytes;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const RoutedExpertReport& report) { encodeRoutedExpertReport(json, report); }
void to_json(nlohmann::json& json, const RoutedExpertReport& report) { encodeRoutedExpertReport(json, report); }

void from_json(const nlohmann::json& json, RoutedExpertReport& report) {
    // The assignment happens only after decoding has succeeded, so a rejected document leaves the
    // caller's report unchanged.
    report = decodeRoutedExpertReport(StrictReader(json));
}

RoutedExpertReport decodeRoutedExpertReport(const StrictReader& json) {
    RoutedExpertReport r;
    r.containerTotalBytes = json.int64("containerTotalBytes");
    r.budgetBytes = json.int64("budgetBytes");
    r.slotCount = json.int64("slotCount");
    r.slotBytes = json.int64("slotBytes");
    r.queueDepth = json.int64("queueDepth");
    r.readAhead = json.int64("readAhead");
    r.budgetRatio = json.number("budgetRatio");
    r.readCount = json.int64("readCount");
    // Read as unsigned, matching the field: a saturated byte total would not fit a signed 64-bit
    // value.
    r.bytesRead = json.uint64("bytesRead");
    r.shortReadCount = json.int64("shortReadCount");
    r.gatherCount = json.int64("gatherCount");
    r.tileFetchCount = json.int64("tileFetchCount");
    r.poolPeakBytes = json.int64("poolPeakBytes");
    r.poolPeakSlots = json.int64("poolPeakSlots");
    r.poolFaults = json.stringArray("poolFaults");
    r.budgetRespected = json.boolean("budgetRespected");
    r.mlxPeakBytes = json.int64("mlxPeakBytes");
    r.outsidePoolPeakBytes = json.int64("outsidePoolPeakBytes");
    r.processPeakResidentBytes = json.optionalUInt64("processPeakResidentBytes");
    return r;
}

}  // namespace corvane
