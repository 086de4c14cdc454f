// The summary of a finished or cancelled K3 run and its "k3-decode-run.json" run record.
#include "kimi-k3/runner/K3RunEngine.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "kimi-k3/runner/K3RunText.hpp"
#include "runners/documents/DecodeRunOutcome.hpp"
#include "tensor/memory/Allocator.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// Builds the record and the summary from figures that outlived the teardown. It expects
// releaseWorkload to have filled terminalRuntime_, and uses that copy up before returning.
RunSummary K3RunEngine::makeSummary(bool cancelled, const RunTeardownRecord& teardown) {
    const K3TeardownRecord record = k3TeardownRecord(teardown);
    const std::vector<std::int64_t>& generated = tokenIDs();
    const double wallSeconds = secondsSinceStart();
    RunTelemetry finalTelemetry = terminalTelemetry(cancelled);
    // Read once and reused, so the telemetry, the record and the headline state the same peak.
    const RunPeak runPeak = peak_->peak();
    finalTelemetry.peakFootprintBytes = runPeak.bytes;
    const DecodeRunFacts facts = runFacts(finalTelemetry, wallSeconds, cancelled);

    K3RunPayload payload;
    // Fills the shared fields first; the K3 lines after it add to them or overwrite them, so this
    // call has to stay ahead.
    fillDecodeRunDocument(payload, facts);
    // The pass figures as the shared ledger derives them for every telemetry value.
    payload.prefillSeconds = finalTelemetry.prefillSeconds;
    // A run without a decode time is recorded as 0 seconds.
    payload.decodeSeconds = finalTelemetry.decodeSeconds.value_or(0.0);
    payload.tokensPerSecond = finalTelemetry.tokensPerSecond;
    // A cancelled run's record carries neither the last pass's logits and routing nor the admission's
    // folders and times.
    const bool hasLogits = !cancelled && !lastLogits().empty();
    K3LogitFindings findings;
    if (hasLogits) {
        findings = K3LogitFindings::of(lastLogits());
        payload.top8 = findings.top8;
        payload.top1Top2Gap = findings.top1Top2Gap;
        payload.nonFiniteLogits = findings.nonFiniteLogits;
    } else {
        // Drops any digest the shared fill stored, so the record and the summary lines don't show
        // one without logits behind it.
        payload.logitsSHA256.reset();
    }
    if (!cancelled) {
        payload.translatedDirectory = translatedDirectory_;
        payload.globalsDirectory = globalsDirectory_;
        payload.configOrigin = configOrigin_;
        payload.translateSeconds = translateSeconds_;
        payload.openSeconds = openSeconds_;
        payload.layerSeconds = layerSeconds_;
        payload.minimumRelativeRoutingMargin = minimumRelativeRoutingMargin_;
        payload.routingDecisions = routingDecisions_;
    }
    const std::uint64_t mlxPeak = static_cast<std::uint64_t>(tensor::get_peak_memory());
    // If no workload was released, the defaults stand in and these counts are 0.
    const K3TerminalRuntime runtime = terminalRuntime_.value_or(K3TerminalRuntime{});
    payload.phaseSummaries = phaseSummaries_;
    // Reads the frozen totals, so it must come before terminalRuntime_ is reset at the end.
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
    payload.peakFootprintSource = runPeak.source;
    payload.sampledPeakFootprintBytes = runPeak.sampledBytes;
    payload.peakFootprintNote = runPeak.note;
    payload.statedFloorBytes = statedFloorBytes_;
    payload.workingReserveBytes = workingReserveBytes_;
    // With a runtime authority the configuration refers to blobs through the artifact; otherwise
    // it gives absolute paths.
    payload.configuration =
        knobs_.record(request_.artifact.runtimeAuthority ? PublishedArtifactLayout::BlobReference::artifactReference
                                                         : PublishedArtifactLayout::BlobReference::absolutePath);
    payload.teardown = record;
    payload.containerCoded = containerCoded_;
    payload.coding = terminalCoding_;
    payload.readPath = readPath_;
    payload.readPipeline = finalReads_;
    payload.readArenaPages = finalArenaPages_;
    // The publication is recorded only when an authority names a repository and a revision.
    if (const auto& authority = request_.artifact.runtimeAuthority) {
        const auto& repository = authority->evidence().repository;
        payload.artifactPublication = K3ArtifactPublication::of(repository.repoID, repository.revision);
    }

    // The record bytes are optional, so the summary can be made even when the encoder returns
    // none.
    RunSummary s =
        decodeRunSummary(payload, facts, capabilities_.model, k3RunRecordBytes(payload), "k3-decode-run.json");
    s.headline = k3Headline(
        {cancelled, generated, request_.maximumNewTokens, wallSeconds, runPeak.bytes, request_.memoryBudgetBytes});
    // Without usable logits the non-finite count is passed as 0, even where the record leaves the
    // field out.
    s.lines =
        k3SummaryLines({payload.bytes, runtime.expertPoolBudgetBytes, mlxPeak, payload.logitsSHA256, thermalTrail(),
                        record.outstandingStagedBytes, terminalCoding_, hasLogits ? findings.nonFiniteLogits : 0});
    // Goes last: after this byteSnapshot falls back to the live parts, and with the source and the
    // backend gone it would report 0.
    terminalRuntime_.reset();
    return s;
}

}  // namespace corvane
