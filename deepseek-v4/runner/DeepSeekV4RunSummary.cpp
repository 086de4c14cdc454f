// The V4 run's summary and run document, built after the teardown.
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunPayload.hpp"
#include "runners/documents/DecodeRunOutcome.hpp"
#include "runners/documents/DecodeRunSummaryText.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

// Fills the document first and derives the summary from it, so both state the same figures. The
// shared fields go in before V4's own, and the wall time is read once.
RunSummary DeepSeekV4RunEngine::makeSummary(bool cancelled, const TeardownRecord& teardown) {
    const RunTelemetry finalTelemetry = terminalTelemetry(cancelled);
    const double wallSeconds = secondsSinceStart();

    const DecodeRunFacts facts = runFacts(finalTelemetry, wallSeconds, cancelled);
    DeepSeekV4RunPayload p;
    fillPhasedRunDocument(p, facts);
    p.prefillPhaseMetrics = phases_.prefill();
    p.decodePhaseMetrics = phases_.decode();
    p.prefillPinnedServedBytes = prefillPinnedServedBytes_;
    p.decodePinnedServedBytes = decodePinnedServedBytes_;
    p.byteAccountingReported = finalTelemetry.byteAccountingReported.value_or(false);
    const RunPeak runPeak = this->runPeak();
    p.peakFootprintSource = runPeak.source;
    p.sampledPeakFootprintBytes = runPeak.sampledBytes;
    p.peakFootprintNote = runPeak.note;
    p.configuration = knobs_.reportEntries();
    p.productMemoryPlan = productMemoryPlan_;
    p.pinPlan = pinPlan_;
    // The metrics saved at release win; the live workload is asked when none were saved and it is
    // still held.
    if (terminalPinnedTierMetrics_) {
        p.pinnedTier = terminalPinnedTierMetrics_;
    } else if (workload_) {
        p.pinnedTier = workload_->pinnedTierMetrics();
    }
    p.teardown = teardown;

    // The document is encoded in this call, so the fields of `p` that belong in it must be set
    // above.
    RunSummary s =
        decodeRunSummary(p, facts, capabilities_.model, deepSeekV4RunDocumentBytes(p), deepSeekV4RunDocumentFilename);

    s.headline = decodeRunHeadline("V4", p);
    std::vector<std::string> lines{decodeRunSourceLine(p)};
    if (p.logitsSHA256) lines.push_back("logits sha256 " + *p.logitsSHA256);
    // A tier that pinned no layer gets no line here, though its metrics still go into the
    // document.
    if (terminalPinnedTierMetrics_ && terminalPinnedTierMetrics_->pinnedLayerCount > 0) {
        lines.push_back(terminalPinnedTierMetrics_->summaryLine());
    }
    if (const DeepSeekV4PhaseMetrics* metrics = lastPassPhaseMetrics(p)) lines.push_back(metrics->phaseLine());
    lines.push_back(p.byteAccountingReported
                        ? decodeRunPayloadLine(finalTelemetry.bytes)
                        : "payload byte flow unavailable: observer missing or accounting overflowed");
    lines.push_back(decodeRunThermalLine(p.thermalTrail));
    lines.emplace_back(decodeRunTeardownLine);
    if (productMemoryPlan_) {
        // Position 2 exists: the source, payload, thermal and teardown lines make at least four by
        // now. With a logits digest the line lands right after it; without one, it follows
        // whichever line came second.
        lines.insert(lines.begin() + 2, "bounded V4 state: one retained generation + one layer replacement; headroom " +
                                            ByteSize::format(productMemoryPlan_->headroomBytes));
    }
    s.lines = std::move(lines);
    return s;
}

}  // namespace corvane
