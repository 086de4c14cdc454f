// The V4.1 run's summary and run document, made after the teardown from the engine's fields and
// the workload's released figures.
#include <utility>

#include "deepseek-v41/runner/DeepSeekV41RunEngine.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunSummaryText.hpp"
#include "runners/documents/DecodeRunOutcome.hpp"
#include "runners/documents/DecodeRunSummaryText.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

// The reference comparison reaches through this prompt position.
constexpr std::int64_t comparedThroughPosition = 717;

}  // namespace

// The caller passes in the telemetry and wall time so that the document and the summary built
// beside it describe the same moment. Fields without a source keep their defaults: with no
// workload the tile counters stay 0 and the session, profile and retained-memory records stay
// absent.
DeepSeekV41RunPayload DeepSeekV41RunEngine::makePayload(bool cancelled, const TeardownRecord& teardown,
                                                        const RunTelemetry& finalTelemetry, double wallSeconds) const {
    DeepSeekV41RunPayload p;
    // Fills the shared base fields first. The reference comparison at the end counts
    // p.promptTokenIDs, which nothing else here sets, so this call has to stay ahead of it.
    fillPhasedRunDocument(p, runFacts(finalTelemetry, wallSeconds, cancelled));
    p.prefillPhaseMetrics = phases_.prefill();
    p.decodePhaseMetrics = phases_.decode();
    // Telemetry that does not say counts as reported, and the summary then prints its payload
    // line.
    p.byteAccountingReported = finalTelemetry.byteAccountingReported.value_or(true);
    if (const auto& meter = sentry_->peakMeter()) {
        const RunPeak peak = meter->peak();
        p.peakFootprintSource = peak.source;
        p.peakFootprintNote = peak.note;
    }
    p.configuration = knobs_.reportEntries();
    // Has to follow the assignment from reportEntries(), which replaces the whole configuration
    // and would drop these keys. At depth 0 the entries stay as the knobs reported them.
    if (readQueueDepth_ > 0) {
        // The depth the read pipeline ran at (measured when the request set none).
        p.configuration["queueDepth"] = std::to_string(readQueueDepth_);
        p.configuration["denseReadDepth"] = std::to_string(readQueueDepth_);
        p.configuration["queueDepthSource"] = readQueueDepthSource_;
    }
    p.productMemoryPlan = productMemoryPlan_;
    p.pinPlan = pinPlan_;
    // Raw counts go in here; the setter decides which of them are worth writing, so zeros are
    // fine.
    p.setBlockFigures(firstBlockTokenCount_, prefillPassTokens_, laterBlockTokenCount_);
    p.entryFootprintBytes = entryFootprintBytes_;
    p.absolutePeakFootprintBytes = sentry_->reading().absoluteBytes;
    // The pins come from the terminal fields, the same ones makeSummary copies into its figures,
    // so the document and the printed pin line agree.
    p.pinnedResidentBytes = terminalPinnedBytes_;
    p.pinnedBlockCount = terminalPinnedBlocks_;
    p.pinnedOutputHead = terminalPinsHead_;

    // The workload has been released by now and answers from the figures it kept at release. It
    // can also be null, and then the whole group is skipped.
    if (workload_) {
        const auto prefill = workload_->expertTileCounts(DeepSeekV41ExpertCountingPhase::prefill);
        const auto decode = workload_->expertTileCounts(DeepSeekV41ExpertCountingPhase::decode);
        p.prefillExpertTileReads = prefill.reads;
        p.prefillExpertTileHits = prefill.hits;
        p.decodeExpertTileReads = decode.reads;
        p.decodeExpertTileHits = decode.hits;
        p.expertTileReads = workload_->expertTileReads();
        p.expertTileHits = workload_->expertTileHits();
        const auto [reads, hits] = workload_->residentExpertTileCounts();
        p.setResidentExperts(workload_->residentExpertBytes(), reads, hits);
        // The session account with the checkpointer's writes, release included, when the run had options.
        p.session = workload_->sessionRecord();
        p.hostRetainedMemory = hostRetainedRecord();
        p.profile = workload_->profileRecord();
        p.instruments = workload_->instrumentRecord();
    }
    p.teardown = teardown;
    // Runs after the workload's instruments are assigned, since that assignment would overwrite
    // the directory. A dump can be on when no other instrument is, or without a workload, so an
    // empty record is made to carry it.
    if (logitsDump()) {
        if (!p.instruments) p.instruments = DeepSeekV41InstrumentRecord{};
        p.instruments->logitsDump = logitsDump()->directory().string();
    }
    p.denseReadAheadDepth = denseReadAheadDepth_;
    p.denseReadAheadBytes = denseReadAheadBytes_;
    // The engine writes this record in insertion order; converting it to plain nlohmann::json
    // sorts its keys like the rest of the document.
    if (const std::optional<nlohmann::ordered_json> reads = readPipelineRecord()) {
        p.readPipeline = nlohmann::json(*reads);
    }

    // Built from the prompt's length, the number of ids in the ledger and the last compared
    // position.
    p.referenceComparison =
        DeepSeekV41ReferenceCoverage::of(static_cast<std::int64_t>(p.promptTokenIDs.size()),
                                         static_cast<std::int64_t>(ledger_.tokenIDs().size()), comparedThroughPosition);
    return p;
}

// Telemetry and elapsed time are taken once and handed to both makePayload and decodeRunSummary.
// Taking them again for the second call could make the document and the summary disagree.
RunSummary DeepSeekV41RunEngine::makeSummary(bool cancelled, const TeardownRecord& teardown) {
    const RunTelemetry finalTelemetry = terminalTelemetry(cancelled);
    const double wallSeconds = MonotonicClock::secondsSince(startedTick_);
    const DeepSeekV41RunPayload p = makePayload(cancelled, teardown, finalTelemetry, wallSeconds);

    DeepSeekV41RunSummaryFigures figures;
    figures.pinnedBlockCount = terminalPinnedBlocks_;
    figures.pinsOutputHead = terminalPinsHead_;
    figures.pinnedBytes = terminalPinnedBytes_;
    // One copy of the reading supplies both the check count and the worst overshoot, so the two
    // belong together.
    const RunBudgetSentry::Reading sentry = sentry_->reading();
    figures.sentryChecks = static_cast<std::int64_t>(sentry.sampleCount);
    figures.worstOvershootBytes = sentry.worstOvershootBytes;
    figures.overshootAllowanceBytes = policy().budgetOvershootAllowanceBytes;
    if (workload_) {
        figures.hostBufferLine = workload_->hostBufferLine();
    }

    // The bytes are absent when a number in the document is not finite; the headline and lines
    // below are still made from the payload, so such a run keeps its text.
    RunSummary s = decodeRunSummary(p, runFacts(finalTelemetry, wallSeconds, cancelled), capabilities_.model,
                                    deepSeekV41RunDocumentBytes(p), deepSeekV41RunDocumentFilename);
    s.headline = decodeRunHeadline("V4.1", p);
    s.lines = deepSeekV41RunSummaryLines(p, figures);
    return s;
}

}  // namespace corvane
