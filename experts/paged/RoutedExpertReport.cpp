#include "experts/paged/RoutedExpertReport.hpp"

#include <cmath>

namespace corvane {

namespace {

template <typename Json>
void encode(Json& json, const RoutedExpertReport& r) {
    json = Json::object();
    json["containerTotalBytes"] = r.containerTotalBytes;
    json["budgetBytes"] = r.budgetBytes;
    json["slotCount"] = r.slotCount;
    json["slotBytes"] = r.slotBytes;
    json["queueDepth"] = r.queueDepth;
    json["readAhead"] = r.readAhead;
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

void to_json(nlohmann::ordered_json& json, const RoutedExpertReport& report) { encode(json, report); }
void to_json(nlohmann::json& json, const RoutedExpertReport& report) { encode(json, report); }

void from_json(const nlohmann::json& json, RoutedExpertReport& r) {
    json.at("containerTotalBytes").get_to(r.containerTotalBytes);
    json.at("budgetBytes").get_to(r.budgetBytes);
    json.at("slotCount").get_to(r.slotCount);
    json.at("slotBytes").get_to(r.slotBytes);
    json.at("queueDepth").get_to(r.queueDepth);
    json.at("readAhead").get_to(r.readAhead);
    json.at("budgetRatio").get_to(r.budgetRatio);
    json.at("readCount").get_to(r.readCount);
    json.at("bytesRead").get_to(r.bytesRead);
    json.at("shortReadCount").get_to(r.shortReadCount);
    json.at("gatherCount").get_to(r.gatherCount);
    json.at("tileFetchCount").get_to(r.tileFetchCount);
    json.at("poolPeakBytes").get_to(r.poolPeakBytes);
    json.at("poolPeakSlots").get_to(r.poolPeakSlots);
    json.at("poolFaults").get_to(r.poolFaults);
    json.at("budgetRespected").get_to(r.budgetRespected);
    json.at("mlxPeakBytes").get_to(r.mlxPeakBytes);
    json.at("outsidePoolPeakBytes").get_to(r.outsidePoolPeakBytes);
    const auto peak = json.find("processPeakResidentBytes");
    if (peak != json.end() && !peak->is_null()) {
        r.processPeakResidentBytes = peak->get<std::uint64_t>();
    } else {
        r.processPeakResidentBytes.reset();
    }
}

}  // namespace corvane
