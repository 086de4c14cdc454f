#include "experts/coded/CodedRunRecord.hpp"

#include "platform/json/JSONText.hpp"

#include <utility>

namespace corvane {

void to_json(nlohmann::json& json, const CodedRunRecord& record) {
    // Built apart and checked before it is handed over: a refusal then leaves `json` untouched.
    nlohmann::json out{{"codec", record.codec},
                       {"codecVersion", record.codecVersion},
                       {"encoderLibzstd", record.encoderLibzstd},
                       {"codedRegionVersion", record.codedRegionVersion},
                       {"staging", record.staging},
                       {"totals", record.totals},
                       {"passes", record.passes},
                       {"decodeTokens", record.decodeTokens}};
    if (record.storedBytesPerDecodeToken) out["storedBytesPerDecodeToken"] = *record.storedBytesPerDecodeToken;
    if (record.decodedBytesPerDecodeToken) out["decodedBytesPerDecodeToken"] = *record.decodedBytesPerDecodeToken;
    if (record.decodeWorkerSecondsPerDecodeToken) {
        out["decodeWorkerSecondsPerDecodeToken"] = *record.decodeWorkerSecondsPerDecodeToken;
    }
    if (auto pointer = firstNonFiniteNumber(out); !pointer.empty()) throw JSONEncodingError(pointer);
    json = std::move(out);
}

void from_json(const nlohmann::json& json, CodedRunRecord& record) {
    json.at("codec").get_to(record.codec);
    json.at("codecVersion").get_to(record.codecVersion);
    json.at("encoderLibzstd").get_to(record.encoderLibzstd);
    json.at("codedRegionVersion").get_to(record.codedRegionVersion);
    json.at("staging").get_to(record.staging);
    json.at("totals").get_to(record.totals);
    json.at("passes").get_to(record.passes);
    json.at("decodeTokens").get_to(record.decodeTokens);
    const auto optional = [&json](const char* key, auto& field) {
        using Value = typename std::remove_reference_t<decltype(field)>::value_type;
        field.reset();
        if (auto found = json.find(key); found != json.end() && !found->is_null()) field = found->template get<Value>();
    };
    optional("storedBytesPerDecodeToken", record.storedBytesPerDecodeToken);
    optional("decodedBytesPerDecodeToken", record.decodedBytesPerDecodeToken);
    optional("decodeWorkerSecondsPerDecodeToken", record.decodeWorkerSecondsPerDecodeToken);
}

}  // namespace corvane
