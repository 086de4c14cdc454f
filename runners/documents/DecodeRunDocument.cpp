#include "runners/documents/DecodeRunDocument.hpp"

#include <functional>

#include "platform/json/JSONText.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {

void DecodeRunDocument::derivePassFigures() {
    prefillSeconds.reset();
    decodeSeconds = 0;
    if (!passSeconds.empty()) prefillSeconds = passSeconds.front();
    for (std::size_t i = 1; i < passSeconds.size(); ++i) decodeSeconds += passSeconds[i];
    const auto generated = static_cast<std::int64_t>(generatedTokenIDs.size());
    decodeTokensCompleted = generated > 0 ? generated - 1 : 0;
    tokensPerSecond.reset();
    if (generated >= 2 && decodeSeconds > 0) {
        tokensPerSecond = static_cast<double>(decodeTokensCompleted) / decodeSeconds;
    }
}

void encodeDecodeRunDocument(const DecodeRunDocument& p, nlohmann::json& json) {
    encodeDecodeRunFields(p, json);
    json["handle"] = p.handle;
    json["publicationRepository"] = p.publicationRepository;
    json["publicationRevision"] = p.publicationRevision;
    json["sourceRepository"] = p.sourceRepository;
    json["sourceRevision"] = p.sourceRevision;
    json["promptTokenIDs"] = p.promptTokenIDs;
    json["generatedTokenIDs"] = p.generatedTokenIDs;
    json["decodeTokensCompleted"] = p.decodeTokensCompleted;
    if (p.prefillPhaseMetrics) json["prefillPhaseMetrics"] = *p.prefillPhaseMetrics;
    json["decodePhaseMetrics"] = p.decodePhaseMetrics;
    json["byteAccountingReported"] = p.byteAccountingReported;
    if (p.peakFootprintSource) json["peakFootprintSource"] = *p.peakFootprintSource;
    json["teardown"] = p.teardown;
}

void decodeDecodeRunDocument(const StrictReader& r, DecodeRunDocument& p) {
    decodeDecodeRunFields(r, p);
    p.handle = r.string("handle");
    p.publicationRepository = r.string("publicationRepository");
    p.publicationRevision = r.string("publicationRevision");
    p.sourceRepository = r.string("sourceRepository");
    p.sourceRevision = r.string("sourceRevision");
    p.promptTokenIDs = r.int64Array("promptTokenIDs");
    p.generatedTokenIDs = r.int64Array("generatedTokenIDs");
    p.decodeTokensCompleted = r.int64("decodeTokensCompleted");
    p.prefillPhaseMetrics.reset();
    if (const auto metrics = r.optionalMember("prefillPhaseMetrics")) {
        p.prefillPhaseMetrics = decodeDeepSeekV4PhaseMetrics(*metrics);
    }
    p.decodePhaseMetrics.clear();
    for (const auto& element : r.member("decodePhaseMetrics").elements()) {
        p.decodePhaseMetrics.push_back(decodeDeepSeekV4PhaseMetrics(element));
    }
    p.byteAccountingReported = r.boolean("byteAccountingReported");
    p.peakFootprintSource = r.optionalString("peakFootprintSource");
    p.teardown = r.member("teardown").json().get<RunTeardownRecord>();
}

void requireFiniteRunDocument(const nlohmann::json& json) {
    if (const std::string pointer = firstNonFiniteNumber(json); !pointer.empty()) throw JSONEncodingError(pointer);
}

std::optional<std::vector<std::uint8_t>> decodeRunDocumentBytes(const std::function<nlohmann::json()>& encode) {
    try {
        const std::string text = jsonText(encode(), JSONTextStyle{true, true});
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const JSONEncodingError&) {
        return std::nullopt;
    }
}

}  // namespace corvane
