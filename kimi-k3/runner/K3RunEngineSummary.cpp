// The summary of a finished or cancelled K3 run and its "k3-decode-run.json" run record.
#include "kimi-k3/runner/K3RunEngine.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "kimi-k3/runner/K3RunText.hpp"
#include "storage/core/BuildInfo.hpp"
#include "tensor/memory/Allocator.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

RunSummary K3RunEngine::makeSummary(bool cancelled, const RunTeardownRecord& teardown) {
    const K3TeardownRecord record = k3TeardownRecord(teardown);
    // A cancelled run's record carries neither the last pass's logits and routing nor the admission's
    // folders and times.
    const bool finished = !cancelled;
    const std::vector<float> noLogits;
    const std::vector<float>& logits = finished ? lastLogits() : noLogits;
    const std::vector<std::int64_t>& generated = tokenIDs();
    const double wallSeconds = secondsSinceStart();
    const std::string outcome = cancelled ? "cancelled" : "finished";
    RunTelemetry finalTelemetry = makeTelemetry(outcome, RunGenerationStage::terminal);
    const RunPeak runPeak = peak_->peak();
    const std::uint64_t peak = runPeak.bytes;
    finalTelemetry.peakFootprintBytes = peak;
    // The pass figures as the shared ledger derives them for every telemetry value.
    const std::optional<double> prefillSeconds = finalTelemetry.prefillSeconds;
    const double decodeSeconds = finalTelemetry.decodeSeconds.value_or(0.0);
    const std::optional<double> tokensPerSecond = finalTelemetry.tokensPerSecond;
    const std::size_t n = generated.size();

    const bool hasLogits = !logits.empty();
    std::optional<std::string> digest;
    K3LogitFindings findings;
    if (hasLogits) {
        digest = decodeRunLogitsSHA256(logits);
        findings = K3LogitFindings::of(logits);
    }
    const std::uint64_t mlxPeak = static_cast<std::uint64_t>(tensor::get_peak_memory());
    const K3TerminalRuntime runtime = terminalRuntime_.value_or(K3TerminalRuntime{});

    K3RunPayload payload;
    payload.handle = handle_;
    payload.revision = std::string(BuildInfo::gitRevision());
    payload.outcome = outcome;
    payload.environment = environment() ? *environment() : EnvironmentReport::capture(request_.artifact.root.string());
    payload.artifactRoot = request_.artifact.root.string();
    if (finished) {
        payload.translatedDirectory = translatedDirectory_;
        payload.globalsDirectory = globalsDirectory_;
        payload.configOrigin = configOrigin_;
        payload.translateSeconds = translateSeconds_;
        payload.openSeconds = openSeconds_;
        payload.layerSeconds = layerSeconds_;
        payload.minimumRelativeRoutingMargin = minimumRelativeRoutingMargin_;
        payload.routingDecisions = routingDecisions_;
    }
    if (const auto* ids = promptIDs(request_)) payload.promptTokenIds = *ids;
    payload.requestedNewTokens = request_.maximumNewTokens;
    payload.generatedTokenIds = generated;
    if (hasLogits) {
        payload.logitsSHA256 = digest;
        payload.top8 = findings.top8;
        payload.top1Top2Gap = findings.top1Top2Gap;
        payload.nonFiniteLogits = findings.nonFiniteLogits;
    }
    payload.wallSeconds = wallSeconds;
    payload.prefillSeconds = prefillSeconds;
    payload.decodeSeconds = decodeSeconds;
    payload.passSeconds = passSeconds();
    payload.phaseSummaries = phaseSummaries_;
    payload.tokensPerSecond = tokensPerSecond;
    payload.bytes = byteSnapshot();
    payload.bytesBalanced = bytesBalanced(payload.bytes);
    payload.expertReadCount = runtime.expertReadCount;
    payload.gatherCount = runtime.gatherCount;
    payload.expertPoolBudgetBytes = runtime.expertPoolBudgetBytes;
    payload.mlxPeakBytes = mlxPeak;
    payload.deterministicReadAhead = runtime.deterministicReadAhead;
    payload.readAheadSkippedLayers = runtime.readAheadSkippedLayers;
    payload.pinPlan = request_.pinPlan;
    payload.pinnedTier = runtime.pinnedTier;
    payload.declaredBudgetBytes = request_.memoryBudgetBytes;
    payload.peakFootprintBytes = peak;
    payload.budgetRespected = request_.memoryBudgetBytes >= peak;
    payload.peakFootprintSource = runPeak.source;
    payload.sampledPeakFootprintBytes = runPeak.sampledBytes;
    payload.peakFootprintNote = runPeak.note;
    payload.statedFloorBytes = statedFloorBytes_;
    payload.workingReserveBytes = workingReserveBytes_;
    payload.telemetry = finalTelemetry;
    payload.thermalTrail = thermalTrail();
    payload.configuration =
        knobs_.record(request_.artifact.runtimeAuthority ? PublishedArtifactLayout::BlobReference::artifactReference
                                                         : PublishedArtifactLayout::BlobReference::absolutePath);
    payload.teardown = record;
    payload.containerCoded = containerCoded_;
    payload.coding = terminalCoding_;
    payload.readPath = readPath_;
    payload.readPipeline = finalReads_;
    payload.readArenaPages = finalArenaPages_;
    if (const auto& authority = request_.artifact.runtimeAuthority) {
        const auto& repository = authority->evidence().repository;
        payload.artifactPublication = K3ArtifactPublication::of(repository.repoID, repository.revision);
    }

    RunSummary s;
    s.handle = handle_;
    s.model = capabilities_.model;
    s.tokenIDs = generated;
    s.wallSeconds = wallSeconds;
    s.tokensPerSecond = tokensPerSecond;
    s.peakFootprintBytes = peak;
    s.budgetRespected = request_.memoryBudgetBytes >= peak;
    s.thermalTrail = thermalTrail();
    if (n > 0 && digest)
        s.logitsDigest = RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, static_cast<std::int64_t>(n - 1), *digest};
    s.resultJSON = k3RunRecordBytes(payload);
    s.resultJSONFilename = "k3-decode-run.json";
    s.headline =
        k3Headline({cancelled, generated, request_.maximumNewTokens, wallSeconds, peak, request_.memoryBudgetBytes});
    s.lines =
        k3SummaryLines({payload.bytes, runtime.expertPoolBudgetBytes, mlxPeak, digest, thermalTrail(),
                        record.outstandingStagedBytes, terminalCoding_, hasLogits ? findings.nonFiniteLogits : 0});
    s.gitRevision = payload.revision;
    s.finalTelemetry = std::move(finalTelemetry);
    terminalRuntime_.reset();
    return s;
}

}  // namespace corvane
