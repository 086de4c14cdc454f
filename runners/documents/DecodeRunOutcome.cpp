/*
 * Builds the run document and the run summary from one set of facts. The phased fill runs the
 * shared fill first and adds to it. The summary comes last, because it takes the speed, the budget
 * verdict, the digest and the revision from the filled document and the rest from the facts.
 */
#include "runners/documents/DecodeRunOutcome.hpp"

#include <utility>

#include "storage/core/BuildInfo.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

void fillDecodeRunDocument(DecodeRunDocument& p, const DecodeRunFacts& facts) {
    const RunRequest& request = facts.request;
    p.revision = std::string(BuildInfo::gitRevision());
    p.outcome = facts.cancelled ? "cancelled" : "finished";
    // A report captured here describes the moment of filling, not the run's start, so callers that
    // have the earlier one should pass it.
    p.environment = facts.environment ? *facts.environment : EnvironmentReport::capture(request.artifact.root.string());
    p.artifactRoot = request.artifact.root.string();
    p.handle = facts.handle.rawValue.text();
    // A prompt that does not hold token ids leaves the document's prompt ids as they were.
    if (const auto* ids = std::get_if<Prompt::TokenIDs>(&request.prompt.value)) p.promptTokenIDs = ids->ids;
    p.requestedNewTokens = request.maximumNewTokens;
    p.generatedTokenIDs = facts.ledger.tokenIDs();
    // The test keeps a run without logits from getting the digest of zero bytes.
    if (!facts.ledger.lastLogits().empty()) p.logitsSHA256 = decodeRunLogitsSHA256(facts.ledger.lastLogits());
    p.wallSeconds = facts.wallSeconds;
    p.passSeconds = facts.ledger.passSeconds();
    p.declaredBudgetBytes = request.memoryBudgetBytes;
    p.peakFootprintBytes = facts.finalTelemetry.peakFootprintBytes;
    // Reaching the budget exactly still respects it: a peak of 100 against 100 is true, 101 is
    // false. Both figures come from the final telemetry.
    p.budgetRespected = facts.finalTelemetry.declaredBudgetBytes >= facts.finalTelemetry.peakFootprintBytes;
    p.telemetry = facts.finalTelemetry;
    p.thermalTrail = facts.ledger.thermalTrail();
}

void fillPhasedRunDocument(PhasedRunDocument& p, const DecodeRunFacts& facts) {
    const RunRequest& request = facts.request;
    fillDecodeRunDocument(p, facts);
    // Without an authority the publication fields keep whatever the document already held.
    if (const auto& authority = request.artifact.runtimeAuthority) {
        p.publicationRepository = authority->evidence().repository.repoID;
        p.publicationRevision = authority->evidence().repository.revision;
    }
    p.sourceRepository = facts.sourceRepository;
    p.sourceRevision = facts.sourceRevision;
    // Has to follow the shared fill, which supplies the pass times and ids these figures are
    // derived from.
    p.derivePassFigures();
}

RunSummary decodeRunSummary(const DecodeRunDocument& p, const DecodeRunFacts& facts, ModelID model,
                            std::optional<std::vector<std::uint8_t>> documentBytes, std::string filename) {
    RunSummary s;
    s.handle = facts.handle;
    s.model = model;
    s.tokenIDs = facts.ledger.tokenIDs();
    s.wallSeconds = facts.wallSeconds;
    s.tokensPerSecond = p.tokensPerSecond;
    s.finalTelemetry = facts.finalTelemetry;
    s.peakFootprintBytes = facts.finalTelemetry.peakFootprintBytes;
    s.budgetRespected = p.budgetRespected;
    s.thermalTrail = facts.ledger.thermalTrail();
    // Five ids put the digest at index 4. Without ids the index would be -1, so the digest is left
    // out.
    if (p.logitsSHA256 && !s.tokenIDs.empty()) {
        s.logitsDigest = RunLogitsDigest{RunLogitsDigest::Algorithm::sha256,
                                         static_cast<std::int64_t>(s.tokenIDs.size()) - 1, *p.logitsSHA256};
    }
    s.resultJSON = std::move(documentBytes);
    s.resultJSONFilename = std::move(filename);
    s.gitRevision = p.revision;
    return s;
}

}  // namespace corvane
