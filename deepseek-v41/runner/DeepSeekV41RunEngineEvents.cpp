// The V4.1 run engine's reports: the telemetry's peak and figures from the budget sentry, preparation
// notes, the prompt's phases and passes, completed prompt passes and the phase summaries of accepted
// tokens. All run on the decode thread.
#include <algorithm>

#include "deepseek-v41/runner/DeepSeekV41EngineUtilities.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunEngine.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunProgress.hpp"
#include "experts/accounting/PassPhaseRecord.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

// A stored terminal snapshot wins over the live counters, so once it is set the answer no longer
// depends on workload_. Before that, the workload must exist and keep read accounting; otherwise
// the result is absent, not zero.
std::optional<DeepSeekV4ReadAccountingSnapshot> DeepSeekV41RunEngine::readSnapshot() const {
    if (terminalReadAccounting_) return terminalReadAccounting_;
    if (workload_ && workload_->readAccounting()) {
        return DeepSeekV41RunEngineUtilities::countedReads(workload_->readAccounting()->snapshot(),
                                                           workload_->readCounters());
    }
    return std::nullopt;
}

std::optional<RunPromptPassProgress> DeepSeekV41RunEngine::currentPromptPass() const {
    return currentV41PromptPass(promptPassesCompleted_, promptPassTotal_);
}

void DeepSeekV41RunEngine::setPromptPasses(std::int64_t total, std::int64_t completed,
                                           std::optional<RunReplayProgress> replay) {
    // All three are replaced together. Passing no replay clears an earlier one, which also drops
    // the replay suffix that completeTelemetry adds.
    promptPassTotal_ = total;
    promptPassesCompleted_ = completed;
    replay_ = replay;
}

RunPhase DeepSeekV41RunEngine::phase(const std::string& detail, std::optional<double> fraction) const {
    return RunPhase{phaseName_, generationStage_, fraction, detail, replay_, currentPromptPass()};
}

// When charging, the sample's footprint and peak go to the sentry, and its answer is the peak.
// Otherwise the sample is ignored and the sentry's present reading is reported, so no new sample
// is taken.
std::uint64_t DeepSeekV41RunEngine::chargePeak(const HarnessTelemetry& sample, bool charges) {
    return charges ? sentry_->sampleFootprint(sample.footprintBytes, sample.peakFootprintBytes)
                   : sentry_->reading().chargedBytes();
}

void DeepSeekV41RunEngine::completeTelemetry(RunTelemetry& t) const {
    // One reading supplies the floor, the sample count and the overshoot, so the figures belong
    // together.
    const RunBudgetSentry::Reading sentry = sentry_->reading();
    // This appends to the phase text, so it must run once per telemetry value: token 3 of 8 adds
    // ", replay token 3 of 8", and a second call would add it again.
    if (replay_) t.phase += ", replay token " + std::to_string(replay_->token) + " of " + std::to_string(replay_->of);
    t.setEntryFootprintBytes(sentry.floorBytes);
    t.instrumentation =
        RunInstrumentationTelemetry{std::nullopt, std::nullopt,
                                    RunBudgetSentryTelemetry{sentry.sampleCount, sentry.worstOvershootBytes,
                                                             policy().budgetOvershootAllowanceBytes}};
}

void DeepSeekV41RunEngine::notePreparation(const std::string& step) {
    const RunTelemetry t = makeTelemetry(step, RunGenerationStage::preparing, false);
    log("V4.1 preparing: " + step + ", footprint " + formatByteCount(t.footprintBytes));
    emit({RunEvent::Telemetry{t}});
}

void DeepSeekV41RunEngine::passUnitsCompleted(std::uint64_t tick) {
    (void)tick;
    // The count stops at the total: with a total of 3, four calls give 1, 2, 3, 3. With no
    // schedule set (total 0) it stays put.
    if (promptPassTotal_ > 0) promptPassesCompleted_ = std::min(promptPassesCompleted_ + 1, promptPassTotal_);
}

void DeepSeekV41RunEngine::completePromptPass(const DeepSeekV41Step& step, std::int64_t lastPosition, bool wide) {
    // The check precedes the dump, so a step that throws here leaves no logits written. The stop
    // check comes last, after the pass has been dumped and sampled.
    checkPass(step.completedBlocks, step.greedyTokenID, step.logits);
    if (logitsDump()) logitsDump()->writePromptLogits(lastPosition, step.logits, step.greedyTokenID, wide);
    sampleAndEnforce();
    throwIfStopped();
}

void DeepSeekV41RunEngine::acceptToken(const DeepSeekV41Step& step, bool isPrefill, double seconds) {
    acceptPass(DecodePass{step.greedyTokenID, step.logits, step.completedBlocks}, isPrefill, seconds);
}

void DeepSeekV41RunEngine::markPassStart() {
    if (workload_ && workload_->phaseAccounting()) {
        phases_.markPassStart(workload_->phaseAccounting()->metrics());
    } else {
        // The mark is made even without metrics, so each call hands the trail a fresh start.
        phases_.markPassStart(std::nullopt);
    }
}

void DeepSeekV41RunEngine::recordPassFigures(bool isPrefill, double seconds) {
    const bool counted = workload_ && workload_->phaseAccounting();
    const std::optional<PassPhaseRecord> record = phases_.closePass(
        counted ? std::optional(workload_->phaseAccounting()->metrics()) : std::nullopt, seconds, isPrefill);
    // The profile step below dereferences workload_ directly, so a record may come only from a
    // pass that had metrics.
    if (!record) return;
    emit({RunEvent::PhaseSummary{record->summary}});
    log(record->metrics.phaseLine());
    if (const auto gather = record->metrics.gatherLine()) log(*gather);
    if (const auto pass = workload_->latestProfilePass()) {
        log(DeepSeekV41RunEngineUtilities::profileLine(*pass));
    }
}

}  // namespace corvane
