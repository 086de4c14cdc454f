/*
 * Derives the pass figures and carries the document to and from JSON. Both directions handle the
 * base document's fields first and then the phased ones, in one shared object. The derived decode
 * token count is stored and read back as it stands, not worked out again from the ids.
 */
#include "runners/documents/PhasedRunDocument.hpp"

namespace corvane {

// Clears each figure before setting it, so a repeated call does not add to old totals. Passes of
// 2.0, 0.5 and 0.5 seconds with three ids give a prefill of 2.0, a decode time of 1.0, 2 decode
// tokens and 2 tokens per second.
void PhasedRunDocument::derivePassFigures() {
    prefillSeconds.reset();
    decodeSeconds = 0;
    if (!passSeconds.empty()) prefillSeconds = passSeconds.front();
    for (std::size_t i = 1; i < passSeconds.size(); ++i) decodeSeconds += passSeconds[i];
    const auto generated = static_cast<std::int64_t>(generatedTokenIDs.size());
    // The first id is counted to the prefill, and no ids gives 0, not -1.
    decodeTokensCompleted = generated > 0 ? generated - 1 : 0;
    tokensPerSecond.reset();
    if (generated >= 2 && decodeSeconds > 0) {
        tokensPerSecond = static_cast<double>(decodeTokensCompleted) / decodeSeconds;
    }
}

void encodePhasedRunDocument(const PhasedRunDocument& p, nlohmann::json& json) {
    encodeDecodeRunDocument(p, json);
    json["publicationRepository"] = p.publicationRepository;
    json["publicationRevision"] = p.publicationRevision;
    json["sourceRepository"] = p.sourceRepository;
    json["sourceRevision"] = p.sourceRevision;
    json["decodeTokensCompleted"] = p.decodeTokensCompleted;
    // Without prefill metrics the key is left out, which the reader takes as absent.
    if (p.prefillPhaseMetrics) json["prefillPhaseMetrics"] = *p.prefillPhaseMetrics;
    json["decodePhaseMetrics"] = p.decodePhaseMetrics;
    json["byteAccountingReported"] = p.byteAccountingReported;
    json["teardown"] = p.teardown;
}

void decodePhasedRunDocument(const StrictReader& r, PhasedRunDocument& p) {
    decodeDecodeRunDocument(r, p);
    p.publicationRepository = r.string("publicationRepository");
    p.publicationRevision = r.string("publicationRevision");
    p.sourceRepository = r.string("sourceRepository");
    p.sourceRevision = r.string("sourceRevision");
    p.decodeTokensCompleted = r.int64("decodeTokensCompleted");
    // Cleared first, so a reused document does not keep an earlier run's metrics.
    p.prefillPhaseMetrics.reset();
    if (const auto metrics = r.optionalMember("prefillPhaseMetrics")) {
        p.prefillPhaseMetrics = decodeDeepSeekV4PhaseMetrics(*metrics);
    }
    p.decodePhaseMetrics.clear();
    for (const auto& element : r.member("decodePhaseMetrics").elements()) {
        p.decodePhaseMetrics.push_back(decodeDeepSeekV4PhaseMetrics(element));
    }
    p.byteAccountingReported = r.boolean("byteAccountingReported");
    p.teardown = r.member("teardown").json().get<RunTeardownRecord>();
}

}  // namespace corvane
