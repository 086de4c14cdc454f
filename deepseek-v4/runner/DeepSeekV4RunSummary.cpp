// The V4 run's summary and run document, built after the teardown.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunPayload.hpp"
#include "runners/documents/DecodeRunOutcome.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

std::string printed(const char* format, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

void insertAt(std::vector<std::string>& lines, std::size_t position, std::string line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::min(position, lines.size())), std::move(line));
}

}  // namespace

RunSummary DeepSeekV4RunEngine::makeSummary(bool cancelled, const TeardownRecord& teardown) {
    const std::string outcome = cancelled ? "cancelled" : "finished";
    const RunTelemetry finalTelemetry = makeTelemetry(outcome, RunGenerationStage::terminal);
    const double wallSeconds = secondsSinceStart();

    const DecodeRunFacts facts = runFacts(finalTelemetry, wallSeconds, cancelled);
    DeepSeekV4RunPayload p;
    fillDecodeRunDocument(p, facts);
    const auto generated = static_cast<std::int64_t>(ledger_.tokenIDs().size());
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
    if (terminalPinnedTierMetrics_) {
        p.pinnedTier = terminalPinnedTierMetrics_;
    } else if (workload_) {
        p.pinnedTier = workload_->pinnedTierMetrics();
    }
    p.teardown = teardown;

    RunSummary s =
        decodeRunSummary(p, facts, capabilities_.model, deepSeekV4RunDocumentBytes(p), deepSeekV4RunDocumentFilename);

    const std::string peak = ByteSize::format(finalTelemetry.peakFootprintBytes);
    if (cancelled) {
        s.headline = printed("V4 stopped after %lld of %lld token%s, %.1f s, peak %s",
                             static_cast<long long>(generated), static_cast<long long>(request_.maximumNewTokens),
                             request_.maximumNewTokens == 1 ? "" : "s", wallSeconds, peak.c_str());
    } else {
        s.headline = printed("%lld V4 token%s in %.1f s, peak %s", static_cast<long long>(generated),
                             generated == 1 ? "" : "s", wallSeconds, peak.c_str());
    }

    std::string thermal = "thermal ";
    for (std::size_t i = 0; i < ledger_.thermalTrail().size(); ++i) {
        if (i > 0) thermal += " -> ";
        thermal += std::string(rawValue(ledger_.thermalTrail()[i].state));
    }
    std::vector<std::string> lines = {"source " + sourceRepository_ + "@" + sourceRevision_, thermal,
                                      "teardown: workload released before terminal event"};
    if (p.byteAccountingReported) {
        const ByteAccounting& bytes = finalTelemetry.bytes;
        insertAt(lines, 1,
                 "payload read " + ByteSize::format(bytes.totalBytesRead) + "; deterministic " +
                     ByteSize::format(bytes.deterministicBytesRead.value_or(0)) + "; expert " +
                     ByteSize::format(bytes.expertBytesRead.value_or(0)));
    } else {
        insertAt(lines, 1, "payload byte flow unavailable: observer missing or accounting overflowed");
    }
    if (!phases_.decode().empty()) {
        insertAt(lines, 1, phases_.decode().back().phaseLine());
    } else if (phases_.prefill()) {
        insertAt(lines, 1, phases_.prefill()->phaseLine());
    }
    if (terminalPinnedTierMetrics_ && terminalPinnedTierMetrics_->pinnedLayerCount > 0) {
        insertAt(lines, 1, terminalPinnedTierMetrics_->summaryLine());
    }
    if (p.logitsSHA256) insertAt(lines, 1, "logits sha256 " + *p.logitsSHA256);
    if (productMemoryPlan_) {
        insertAt(lines, 2,
                 "bounded V4 state: one retained generation + one layer replacement; headroom " +
                     ByteSize::format(productMemoryPlan_->headroomBytes));
    }
    s.lines = std::move(lines);
    return s;
}

}  // namespace corvane
