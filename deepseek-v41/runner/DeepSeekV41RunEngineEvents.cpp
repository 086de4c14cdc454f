// The V4.1 run engine's reports: telemetry values, preparation notes, block progress, completed
// prompt passes, accepted tokens with their phase summaries, budget enforcement and the thermal
// trail. All run on the decode thread.
#include <algorithm>

#include "deepseek-v41/runner/DeepSeekV41EngineUtilities.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunEngine.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunProgress.hpp"
#include "experts/accounting/PassPhaseRecord.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

void DeepSeekV41RunEngine::emit(RunEvent event) { (void)continuation_.yield(std::move(event)); }

void DeepSeekV41RunEngine::log(const std::string& line) { emit({RunEvent::Log{line}}); }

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
    promptPassTotal_ = total;
    promptPassesCompleted_ = completed;
    replay_ = replay;
}

void DeepSeekV41RunEngine::sendPhase(const std::string& detail, std::optional<double> fraction) {
    emit({RunEvent::Phase{RunPhase{phaseName_, generationStage_, fraction, detail, replay_, currentPromptPass()}}});
}

RunTelemetry DeepSeekV41RunEngine::makeTelemetry(const std::string& phase, std::optional<RunGenerationStage> stage,
                                                 bool sample) {
    const HarnessTelemetry h = settings_.sampleTelemetry(request_.memoryBudgetBytes);
    const std::uint64_t peak =
        sample ? sentry_->sampleFootprint(h.footprintBytes, h.peakFootprintBytes) : sentry_->reading().chargedBytes();
    const DeepSeekV41BudgetSentry::Reading sentry = sentry_->reading();

    RunTelemetry t;
    t.at = std::chrono::system_clock::now();
    t.elapsed = MonotonicClock::secondsSince(startedTick_);
    t.phase = phase;
    if (replay_) t.phase += ", replay token " + std::to_string(replay_->token) + " of " + std::to_string(replay_->of);
    t.generationStage = stage ? *stage : generationStage_;

    ledger_.fillTelemetry(t, readSnapshot());
    fillProcessTelemetry(t, h, request_.memoryBudgetBytes, peak);
    t.setEntryFootprintBytes(sentry.floorBytes);
    t.instrumentation =
        RunInstrumentationTelemetry{std::nullopt, std::nullopt,
                                    RunBudgetSentryTelemetry{sentry.sampleCount, sentry.worstOvershootBytes,
                                                             policy().budgetOvershootAllowanceBytes}};
    return t;
}

void DeepSeekV41RunEngine::notePreparation(const std::string& step) {
    const RunTelemetry t = makeTelemetry(step, RunGenerationStage::preparing, false);
    log("V4.1 preparing: " + step + ", footprint " + formatByteCount(t.footprintBytes));
    emit({RunEvent::Telemetry{t}});
}

void DeepSeekV41RunEngine::sampleAndEnforce() {
    const RunTelemetry t = makeTelemetry(phaseName_, std::nullopt, true);
    recordThermal(t.thermalState, t.phase, t.elapsed);
    emit({RunEvent::Telemetry{t}});
    enforceBudget(t);
}

void DeepSeekV41RunEngine::reportBlockProgress(std::int64_t completed, std::int64_t total) {
    if (!isPossibleV41BlockProgress(completed, total)) {
        cancellation_->cancelForArtifactFailure(deepSeekV41InvalidBlockProgressReason);
        return;
    }
    const RunTelemetry t = makeTelemetry(phaseName_, std::nullopt, true);
    recordThermal(t.thermalState, t.phase, t.elapsed);
    sendPhase("block " + std::to_string(completed) + "/" + std::to_string(total),
              static_cast<double>(completed) / static_cast<double>(total));
    if (completed == total && promptPassTotal_ > 0) {
        promptPassesCompleted_ = std::min(promptPassesCompleted_ + 1, promptPassTotal_);
    }
    emit({RunEvent::Telemetry{t}});
    enforceBudget(t);
}

std::int64_t DeepSeekV41RunEngine::checkStep(const DeepSeekV41Step& step) const {
    // Without a workload the vocabulary is empty, so no step passes.
    checkV41GenerationStep(step.completedBlocks, workload_ ? workload_->blockCount() : 0,
                           workload_ ? workload_->vocabularySize() : 0, step.greedyTokenID, step.logits);
    return step.greedyTokenID;
}

void DeepSeekV41RunEngine::completePromptPass(const DeepSeekV41Step& step, std::int64_t lastPosition, bool wide) {
    (void)checkStep(step);
    if (logitsDump_) logitsDump_->writePromptLogits(lastPosition, step.logits, step.greedyTokenID, wide);
    sampleAndEnforce();
    checkCancellation();
}

void DeepSeekV41RunEngine::acceptToken(const DeepSeekV41Step& step, bool isPrefill, double seconds) {
    (void)checkStep(step);
    ledger_.recordPass(seconds, readSnapshot(), isPrefill);
    recordPassMetrics(isPrefill, seconds);

    const std::int64_t index = ledger_.recordToken(step.greedyTokenID, step.logits);
    if (logitsDump_) logitsDump_->writeLogits(index, ledger_.lastLogits(), step.greedyTokenID, isPrefill);
    if (settings_.logitsObserver) settings_.logitsObserver(index, ledger_.lastLogits());
    emit({RunEvent::Token{TokenEvent{index, step.greedyTokenID, std::nullopt, seconds, isPrefill, std::nullopt}}});
    sampleAndEnforce();
    checkCancellation();
}

void DeepSeekV41RunEngine::markPassStart() {
    phaseBoundary_.reset();
    if (workload_ && workload_->phaseAccounting()) phaseBoundary_ = workload_->phaseAccounting()->metrics();
}

void DeepSeekV41RunEngine::recordPassMetrics(bool isPrefill, double seconds) {
    const std::optional<DeepSeekV4PhaseMetrics> boundary = std::exchange(phaseBoundary_, std::nullopt);
    if (!workload_ || !workload_->phaseAccounting()) return;
    const std::optional<PassPhaseRecord> record =
        PassPhaseRecord::of(boundary, workload_->phaseAccounting()->metrics(), seconds,
                            isPrefill ? RunPassKind::prefill : RunPassKind::decode,
                            isPrefill ? 0 : static_cast<std::int64_t>(decodePhaseMetrics_.size()) + 1);
    if (!record) return;
    if (isPrefill) {
        prefillPhaseMetrics_ = record->metrics;
    } else {
        decodePhaseMetrics_.push_back(record->metrics);
    }
    emit({RunEvent::PhaseSummary{record->summary}});
    log(record->metrics.phaseLine());
    if (const auto gather = record->metrics.gatherLine()) log(*gather);
    if (const auto pass = workload_->latestProfilePass()) {
        log(DeepSeekV41RunEngineUtilities::profileLine(*pass));
    }
}

void DeepSeekV41RunEngine::enforceBudget(const RunTelemetry& telemetry) {
    if (telemetry.peakFootprintBytes > request_.memoryBudgetBytes) {
        cancellation_->cancelForOverBudget(telemetry.peakFootprintBytes);
    }
}

void DeepSeekV41RunEngine::recordThermal(ThermalStateName state, const std::string& phase, double seconds) {
    ledger_.recordThermal(state, phase, seconds, settings_.currentThermalState);
}

}  // namespace corvane
