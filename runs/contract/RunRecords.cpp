/*
 * Turns run handles, progress pairs, thermal transitions, logits digests and whole run summaries
 * into JSON and back, and checks the form of a digest. The summary coders sit on top: they hand
 * the handle, the telemetry, the trail entries and the digest to the smaller coders, so a change
 * in one of those also changes the JSON of a summary. Decoders read through StrictReader and
 * report an unknown name on the member that held it. No state is kept between calls.
 */
#include "runs/contract/RunRecords.hpp"

#include <utility>

#include "runs/common/FiniteJSON.hpp"
#include "runs/common/JSONCounts.hpp"

namespace corvane {

// The match is exact, case included: "SHA256" gives nothing, which decodeRunLogitsDigest turns
// into a failure.
std::optional<RunLogitsDigest::Algorithm> RunLogitsDigest::algorithmFromRawValue(std::string_view text) {
    if (text == "sha256") return Algorithm::sha256;
    return std::nullopt;
}

// A form check only, separate from decoding. SHA-256 yields 32 bytes at two digits each, hence 64;
// a default digest, with its empty hex, fails on the length.
bool RunLogitsDigest::isWellFormed() const {
    if (tokenIndex < 0 || hex.size() != 64) return false;
    return !containsNonLowercaseHexDigit(hex);
}

void to_json(nlohmann::json& json, const RunHandleID& handle) { json = {{"rawValue", handle.rawValue.text()}}; }

RunHandleID decodeRunHandleID(const StrictReader& reader) {
    const auto raw = reader.member("rawValue");
    const auto uuid = Uuid::parse(raw.string());
    // The dereference below relies on fail not returning.
    if (!uuid) raw.fail("a UUID");
    return {*uuid};
}

void from_json(const nlohmann::json& json, RunHandleID& handle) { handle = decodeRunHandleID(StrictReader(json)); }

void to_json(nlohmann::json& json, const RunPromptPassProgress& value) {
    json = {{"pass", value.pass}, {"of", value.of}};
}

void from_json(const nlohmann::json& json, RunPromptPassProgress& value) {
    const StrictReader r(json);
    // The braces fill the struct by position and both counts have the same type, so a swapped pair
    // would still compile.
    value = {jsoncount::int64(r, "pass"), jsoncount::int64(r, "of")};
}

void to_json(nlohmann::json& json, const RunReplayProgress& value) {
    json = {{"token", value.token}, {"of", value.of}};
}

void from_json(const nlohmann::json& json, RunReplayProgress& value) {
    const StrictReader r(json);
    value = {jsoncount::int64(r, "token"), jsoncount::int64(r, "of")};
}

nlohmann::json encodeThermalTransition(const ThermalTransition& value) {
    return {{"state", std::string(rawValue(value.state))},
            {"atSeconds", finiteNumber("atSeconds", value.atSeconds)},
            {"phase", value.phase}};
}

ThermalTransition decodeThermalTransition(const StrictReader& r) {
    const auto stateMember = r.member("state");
    const auto state = thermalStateNameFromRawValue(stateMember.string());
    // An unrecognised name is refused, not mapped to ThermalStateName::unknown, which has a text
    // of its own.
    if (!state) stateMember.fail("a thermal state name");
    return {*state, r.number("atSeconds"), r.string("phase")};
}

nlohmann::json encodeRunLogitsDigest(const RunLogitsDigest& value) {
    // Fixed text is enough while the enum has one value; a second one needs a lookup here and a
    // case in algorithmFromRawValue.
    return {{"algorithm", "sha256"}, {"tokenIndex", value.tokenIndex}, {"hex", value.hex}};
}

RunLogitsDigest decodeRunLogitsDigest(const StrictReader& r) {
    const auto algorithmMember = r.member("algorithm");
    const auto algorithm = RunLogitsDigest::algorithmFromRawValue(algorithmMember.string());
    if (!algorithm) algorithmMember.fail("\"sha256\"");
    return {*algorithm, jsoncount::int64(r, "tokenIndex"), r.string("hex")};
}

nlohmann::json encodeRunSummary(const RunSummary& s, const RecordCoding& coding) {
    nlohmann::json json = nlohmann::json::object();
    json["handle"] = s.handle;
    json["model"] = s.model;
    json["tokenIDs"] = s.tokenIDs;
    // An absent optional leaves its key out instead of writing null; the decoder reads these keys
    // with its optional calls.
    if (s.text) json["text"] = *s.text;
    json["wallSeconds"] = finiteNumber("wallSeconds", s.wallSeconds);
    if (s.tokensPerSecond) json["tokensPerSecond"] = finiteNumber("tokensPerSecond", *s.tokensPerSecond);
    json["finalTelemetry"] = encodeRunTelemetry(s.finalTelemetry, coding);
    json["peakFootprintBytes"] = s.peakFootprintBytes;
    json["budgetRespected"] = s.budgetRespected;
    // Created before the loop so that a run without transitions still writes an empty array, since
    // the decoder reads this key as a plain member.
    json["thermalTrail"] = nlohmann::json::array();
    for (const auto& entry : s.thermalTrail) json["thermalTrail"].push_back(encodeThermalTransition(entry));
    if (s.logitsDigest) json["logitsDigest"] = encodeRunLogitsDigest(*s.logitsDigest);
    // The result travels as encoded bytes, not as nested JSON, so its spacing and key order
    // survive the round trip.
    if (s.resultJSON) json["resultJSON"] = RecordCoding::encodeBytes(*s.resultJSON);
    if (s.resultJSONFilename) json["resultJSONFilename"] = *s.resultJSONFilename;
    json["headline"] = s.headline;
    json["lines"] = s.lines;
    json["gitRevision"] = s.gitRevision;
    return json;
}

RunSummary decodeRunSummary(const StrictReader& r, const RecordCoding& coding) {
    RunSummary s;
    s.handle = decodeRunHandleID(r.member("handle"));
    s.model = ModelID{r.string("model")};
    for (const auto& id : r.member("tokenIDs").elements()) s.tokenIDs.push_back(jsoncount::int64(id));
    s.text = r.optionalString("text");
    s.wallSeconds = r.number("wallSeconds");
    s.tokensPerSecond = r.optionalNumber("tokensPerSecond");
    // The coding has to match the one used for encoding, because the dates inside the telemetry
    // depend on it.
    s.finalTelemetry = decodeRunTelemetry(r.member("finalTelemetry"), coding);
    s.peakFootprintBytes = jsoncount::uint64(r, "peakFootprintBytes");
    s.budgetRespected = r.boolean("budgetRespected");
    for (const auto& entry : r.member("thermalTrail").elements()) {
        s.thermalTrail.push_back(decodeThermalTransition(entry));
    }
    if (const auto m = r.optionalMember("logitsDigest")) s.logitsDigest = decodeRunLogitsDigest(*m);
    if (const auto m = r.optionalMember("resultJSON")) s.resultJSON = RecordCoding::decodeBytes(*m);
    s.resultJSONFilename = r.optionalString("resultJSONFilename");
    s.headline = r.string("headline");
    s.lines = r.stringArray("lines");
    s.gitRevision = r.string("gitRevision");
    return s;
}

}  // namespace corvane
