/*
 * Converts a run's report to and from JSON by walking one list of key and member pairs in both
 * directions, so the keys written and the keys read cannot drift apart. The public functions
 * differ only in the JSON type and forward to one encoding and one decoding template. Each value
 * passes through plain nlohmann::json on its way, and optional members take a branch of their own,
 * chosen at compile time.
 */
#include "array-bridge/paged/PagedLinearReport.hpp"

namespace corvane {
namespace {

// Applies `visit(key, member)` to every member in field order.
template <typename Report, typename Visitor>
void forEachMember(Report& r, Visitor&& visit) {
    // Report deduces as const when encoding and as mutable when decoding. The order of these lines
    // is the key order of ordered_json output, and a report field without a line here is neither
    // written nor read.
    visit("tileCount", r.tileCount);
    visit("tileRows", r.tileRows);
    visit("tileCols", r.tileCols);
    visit("totalRows", r.totalRows);
    visit("tileBytes", r.tileBytes);
    visit("containerBytes", r.containerBytes);
    visit("slotCount", r.slotCount);
    visit("queueDepth", r.queueDepth);
    visit("readAhead", r.readAhead);
    visit("evalEveryK", r.evalEveryK);
    visit("budgetBytes", r.budgetBytes);
    visit("noCache", r.noCache);
    visit("mlxCacheLimitBytes", r.mlxCacheLimitBytes);
    visit("transferMode", r.transferMode);
    visit("readCount", r.readCount);
    visit("bytesRead", r.bytesRead);
    visit("shortReadCount", r.shortReadCount);
    visit("readLatency", r.readLatency);
    visit("wallSeconds", r.wallSeconds);
    visit("computeWaitOnIOSeconds", r.computeWaitOnIOSeconds);
    visit("readerWaitOnSlotSeconds", r.readerWaitOnSlotSeconds);
    visit("evalSeconds", r.evalSeconds);
    visit("copySeconds", r.copySeconds);
    visit("pool", r.pool);
    visit("poolPeakBytes", r.poolPeakBytes);
    visit("mlxPeakBytes", r.mlxPeakBytes);
    visit("mlxActiveBytesAtEnd", r.mlxActiveBytesAtEnd);
    visit("mlxCacheBytesAtEnd", r.mlxCacheBytesAtEnd);
    visit("processResidentBytes", r.processResidentBytes);
    visit("processPeakResidentBytes", r.processPeakResidentBytes);
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename Json>
void encode(Json& json, const PagedLinearReport& report) {
    // Starting from an empty object discards whatever the target held before, so no stale key
    // survives.
    json = Json::object();
    forEachMember(report, [&](const char* key, const auto& member) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (IsOptional<T>::value) {
            if (member) json[key] = Json(nlohmann::json(*member));
        } else {
            // Members coded by the pool's nlohmann::json functions convert through it.
            json[key] = Json(nlohmann::json(member));
        }
    });
}

template <typename Json>
void decodePagedLinearReport(const Json& json, PagedLinearReport& report) {
    forEachMember(report, [&](const char* key, auto& member) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (IsOptional<T>::value) {
            const auto found = json.find(key);
            // A missing key and an explicit null both mean absent, and the reset clears any value
            // the target report already held.
            if (found == json.end() || found->is_null()) {
                member.reset();
            } else {
                member = nlohmann::json(*found).template get<typename T::value_type>();
            }
        } else {
            // A missing key makes at() throw. Members visited earlier are already overwritten by
            // then, so a failed decode leaves the report partly filled.
            member = nlohmann::json(json.at(key)).template get<T>();
        }
    });
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const PagedLinearReport& report) { encode(json, report); }
void from_json(const nlohmann::ordered_json& json, PagedLinearReport& report) { decodePagedLinearReport(json, report); }
void to_json(nlohmann::json& json, const PagedLinearReport& report) { encode(json, report); }
void from_json(const nlohmann::json& json, PagedLinearReport& report) { decodePagedLinearReport(json, report); }

}  // namespace corvane
