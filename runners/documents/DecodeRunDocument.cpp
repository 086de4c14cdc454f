/*
 * Moves a decode run document between its struct and JSON, and hashes its logits. The encoder and
 * the decoder mirror each other key by key, so a field added to one needs its line in the other,
 * and both must be given the same form or the ids and the handle are looked for in the wrong
 * place. Numbers that are not finite surface as JSONEncodingError, which decodeRunDocumentBytes
 * turns into an absent result.
 */
#include "runners/documents/DecodeRunDocument.hpp"

#include <functional>

#include "platform/json/JSONText.hpp"
#include "platform/numbers/Float32LittleEndian.hpp"
#include "runs/common/FiniteJSON.hpp"
#include "runs/common/RecordCoding.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {

// Packing to a fixed byte order first keeps the digest the same on any host. An empty vector still
// yields a digest, that of zero bytes, so a caller that wants none must test for it.
std::string decodeRunLogitsSHA256(const std::vector<float>& logits) {
    const std::vector<std::byte> bytes = float32LittleEndianData(logits);
    const auto digest = SHA256::digest(std::span<const std::byte>(bytes));
    return hexString(std::span<const std::uint8_t>(digest));
}

// Sets its own keys and leaves others in the object alone, so a derived document can add its
// fields to the same object. A throw part way leaves the keys written so far.
void encodeDecodeRunDocument(const DecodeRunDocument& p, nlohmann::json& json, const DecodeRunDocumentForm& form) {
    // The telemetry is written with this coding and must be read back with the same one.
    const RecordCoding coding = RecordCoding::resultDocument();
    // The key goes along with the value so that the error can name the number it refused.
    const auto number = [&](const char* key, double value) { json[key] = finiteNumber(key, value); };
    json["runner"] = p.runner;
    json["revision"] = p.revision;
    json["outcome"] = p.outcome;
    json["environment"] = p.environment;
    json["artifactRoot"] = p.artifactRoot;
    // A handle "ab" becomes {"rawValue": "ab"} with the flag set and plain "ab" without it.
    if (form.handleAsRawValue) {
        json["handle"] = {{"rawValue", p.handle}};
    } else {
        json["handle"] = p.handle;
    }
    json[form.promptTokenIDsKey] = p.promptTokenIDs;
    json["requestedNewTokens"] = p.requestedNewTokens;
    json[form.generatedTokenIDsKey] = p.generatedTokenIDs;
    if (p.logitsSHA256) json["logitsSHA256"] = *p.logitsSHA256;
    number("wallSeconds", p.wallSeconds);
    if (p.prefillSeconds) number("prefillSeconds", *p.prefillSeconds);
    number("decodeSeconds", p.decodeSeconds);
    // Made as an array explicitly: a default json value is null, and a run without passes would
    // then write null where the decoder asks for elements.
    nlohmann::json passes = nlohmann::json::array();
    for (const double seconds : p.passSeconds) passes.push_back(finiteNumber("passSeconds", seconds));
    json["passSeconds"] = std::move(passes);
    if (p.tokensPerSecond) number("tokensPerSecond", *p.tokensPerSecond);
    json["declaredBudgetBytes"] = p.declaredBudgetBytes;
    json["peakFootprintBytes"] = p.peakFootprintBytes;
    if (p.peakFootprintSource) json["peakFootprintSource"] = *p.peakFootprintSource;
    if (p.sampledPeakFootprintBytes) json["sampledPeakFootprintBytes"] = *p.sampledPeakFootprintBytes;
    if (p.peakFootprintNote) json["peakFootprintNote"] = *p.peakFootprintNote;
    json["budgetRespected"] = p.budgetRespected;
    json["telemetry"] = encodeRunTelemetry(p.telemetry, coding);
    nlohmann::json trail = nlohmann::json::array();
    for (const auto& transition : p.thermalTrail) trail.push_back(encodeThermalTransition(transition));
    json["thermalTrail"] = std::move(trail);
    json["configuration"] = p.configuration;
    if (p.pinPlan) json["pinPlan"] = *p.pinPlan;
}

// Fills the document in place, so after a throw it holds a mix of new and earlier fields and
// should be discarded.
void decodeDecodeRunDocument(const StrictReader& r, DecodeRunDocument& p, const DecodeRunDocumentForm& form) {
    const RecordCoding coding = RecordCoding::resultDocument();
    p.runner = r.string("runner");
    p.revision = r.string("revision");
    p.outcome = r.string("outcome");
    p.environment = r.member("environment").json().get<EnvironmentReport>();
    p.artifactRoot = r.string("artifactRoot");
    p.handle = form.handleAsRawValue ? r.member("handle").string("rawValue") : r.string("handle");
    p.promptTokenIDs = r.int64Array(form.promptTokenIDsKey);
    p.requestedNewTokens = r.int64("requestedNewTokens");
    p.generatedTokenIDs = r.int64Array(form.generatedTokenIDsKey);
    p.logitsSHA256 = r.optionalString("logitsSHA256");
    p.wallSeconds = r.number("wallSeconds");
    p.prefillSeconds = r.optionalNumber("prefillSeconds");
    p.decodeSeconds = r.number("decodeSeconds");
    // The loop appends, so passes left from an earlier use have to go first; the thermal trail is
    // cleared for the same reason.
    p.passSeconds.clear();
    for (const auto& element : r.member("passSeconds").elements()) p.passSeconds.push_back(element.number());
    p.tokensPerSecond = r.optionalNumber("tokensPerSecond");
    p.declaredBudgetBytes = r.uint64("declaredBudgetBytes");
    p.peakFootprintBytes = r.uint64("peakFootprintBytes");
    p.peakFootprintSource = r.optionalString("peakFootprintSource");
    p.sampledPeakFootprintBytes = r.optionalUInt64("sampledPeakFootprintBytes");
    p.peakFootprintNote = r.optionalString("peakFootprintNote");
    p.budgetRespected = r.boolean("budgetRespected");
    p.telemetry = decodeRunTelemetry(r.member("telemetry"), coding);
    p.thermalTrail.clear();
    for (const auto& element : r.member("thermalTrail").elements()) {
        p.thermalTrail.push_back(decodeThermalTransition(element));
    }
    // Assignment by key would merge into an earlier map and keep its stale entries.
    p.configuration.clear();
    for (const auto& [key, value] : r.member("configuration").members()) p.configuration[key] = value.string();
    // Without the reset, a document lacking the key would keep the plan the struct held before.
    p.pinPlan.reset();
    if (const auto plan = r.optionalMember("pinPlan")) p.pinPlan = decodePinPlan(*plan);
}

// An empty result means no such number was found; otherwise the text goes into the error to say
// where it is.
void requireFiniteRunDocument(const nlohmann::json& json) {
    if (const std::string pointer = firstNonFiniteNumber(json); !pointer.empty()) throw JSONEncodingError(pointer);
}

// The callback runs inside the try, so a refusal from it and one from the text writer both give an
// absent result. Exceptions of other types still reach the caller.
std::optional<std::vector<std::uint8_t>> decodeRunDocumentBytes(const std::function<nlohmann::json()>& encode) {
    try {
        const std::string text = jsonText(encode(), JSONTextStyle{true, true});
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const JSONEncodingError&) {
        return std::nullopt;
    }
}

}  // namespace corvane
