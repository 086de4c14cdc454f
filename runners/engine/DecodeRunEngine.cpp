/*
 * Runs one decode run from admission to its last token and reports it as events. run() fixes the
 * order of steps and calls virtual methods for what differs by family. Each finished pass goes
 * through acceptPass, which checks it, stores it in the ledger and sends its token; makeTelemetry
 * later derives its figures from that ledger. Events leave through emit, which may hold them until
 * the run is accepted. Stops are cooperative: the shared cancellation object records them, and the
 * run ends at its next throwIfStopped.
 */
#include "runners/engine/DecodeRunEngine.hpp"

#include <utility>

#include "experts/step/StepTokenText.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/engine/DecodePassChecks.hpp"
#include "runners/engine/DecodeRunThread.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ThermalState.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

namespace {

ThermalStateName machineThermalStateNow() {
    // A reading that maps to no known state name becomes unknown, so the caller always gets a
    // value.
    return thermalStateNameFromRawValue(ThermalState::currentName(CachedThermalZones::shared()))
        .value_or(ThermalStateName::unknown);
}

[[noreturn]] void refuseDecodeRunPrompt(std::string reason) {
    throw RunError(RunError::PromptNotSupported{std::move(reason)});
}

}  // namespace

DecodeRunEngine::DecodeRunEngine(RunRequest request, RunnerCapabilities capabilities, RunHandleID handle,
                                 std::shared_ptr<RunCancellation> cancellation,
                                 AsyncStream<RunEvent>::Continuation continuation, DecodeRunSettings settings,
                                 std::shared_ptr<DeepSeekV4LogitsDump> logitsDump, std::string modelWords,
                                 std::string unitWord)
    : request_(std::move(request)),
      capabilities_(std::move(capabilities)),
      handle_(handle),
      continuation_(std::move(continuation)),
      started_(std::chrono::system_clock::now()),
      startedTick_(MonotonicClock::nowNanoseconds()),
      cancellation_(std::move(cancellation)),
      settings_(std::move(settings)),
      logitsDump_(std::move(logitsDump)),
      modelWords_(std::move(modelWords)),
      unitWord_(std::move(unitWord)) {
    // An empty std::function throws when called, so both samplers are filled here and later code
    // calls them without a test.
    if (!settings_.sampleTelemetry) settings_.sampleTelemetry = HarnessTelemetry::sample;
    if (!settings_.currentThermalState) settings_.currentThermalState = machineThermalStateNow;
}

void DecodeRunEngine::emit(RunEvent event) {
    const bool acceptance = event.as<RunEvent::Accepted>() != nullptr;
    // Accepted itself is never held, since it is the event that releases the others.
    if (!accepted_ && !acceptance && holdsEventsUntilAccepted()) return heldEvents_.push_back(std::move(event));
    (void)continuation_.yield(std::move(event));
    if (!acceptance || accepted_) return;
    // Set before the held events go out. They are yielded directly rather than through emit, and
    // the exchange leaves the list empty, so a later Accepted event cannot send them twice.
    accepted_ = true;
    for (RunEvent& held : std::exchange(heldEvents_, {})) (void)continuation_.yield(std::move(held));
}

void DecodeRunEngine::log(const std::string& line) { emit({RunEvent::Log{line}}); }

// Uses the monotonic tick, so a change of the wall clock during the run cannot bend elapsed times;
// started_ keeps the calendar time for the acceptance.
double DecodeRunEngine::secondsSinceStart() const { return MonotonicClock::secondsSince(startedTick_); }

void DecodeRunEngine::setSource(std::string repository, std::string revision) {
    sourceRepository_ = std::move(repository);
    sourceRevision_ = std::move(revision);
}

RunPhase DecodeRunEngine::phase(const std::string& detail, std::optional<double> fraction) const {
    return RunPhase{phaseName_, generationStage_, fraction, detail, std::nullopt, std::nullopt};
}

void DecodeRunEngine::sendPhase(const std::string& detail, std::optional<double> fraction) {
    emit({RunEvent::Phase{phase(detail, fraction)}});
}

// MARK: - The thread and the run

void DecodeRunEngine::execute() {
    runDecodeThread(*cancellation_, request_.memoryBudgetBytes, continuation_,
                    {[this] {
                         // Passing unknown makes the ledger read the machine's state itself, so
                         // the trail can open before any telemetry value exists.
                         if (recordsThermalAtStart()) recordThermal(ThermalStateName::unknown, phaseName_, 0);
                     },
                     [this] {
                         try {
                             run();
                         } catch (...) {
                             // Translating the error inside the run callback means the thread code
                             // sees only the family's version of it; by default that is the same
                             // exception.
                             std::rethrow_exception(runFailure(std::current_exception()));
                         }
                     },
                     [this] { return teardown(); },
                     [this](bool cancelled, const TeardownRecord& record) { return makeSummary(cancelled, record); },
                     [this] { closePeak(); }});
}

void DecodeRunEngine::run() {
    throwIfStopped();
    if (settings_.capturesEnvironment) environment_ = EnvironmentReport::capture(request_.artifact.root.string());
    admit();
    prefill();
    decodeUntilStop();
    finishDecode();
    throwIfStopped();
    if (readsVerifiedArtifact()) {
        // The local shared pointer keeps the authority alive for the whole check, even if its
        // other holders let go of it.
        const auto authority = runtimeAuthority();
        if (!authority) {
            throw RunError(RunError::ArtifactNotReady{"the " + modelWords_ + " runtime authority was released early"});
        }
        // Each pass rechecked the files it read at their first read; this last check covers a file
        // written in place during the last pass, after its check.
        authority->validateAllFilesCurrent();
    }
    throwIfStopped();
    // Reached only when nothing above threw, so a stop during the final file check still leaves
    // the flag false.
    completedRun_ = true;
}

void DecodeRunEngine::decodeUntilStop() {
    std::int64_t last = ledger_.tokenIDs().empty() ? -1 : ledger_.tokenIDs().back();
    // The prefill has already produced token 1. If that token is a stop token, or only one was
    // asked for, no decode pass runs. The empty test comes first, so the placeholder -1 never
    // reaches isStopToken.
    if (ledger_.tokenIDs().empty() || isStopToken(last) || request_.maximumNewTokens < 2) return;
    // n is the number of the token being generated, not a count of passes. With maximumNewTokens =
    // 3 the loop runs for n = 2 and n = 3, giving three tokens with the prefill's.
    for (std::int64_t n = 2;; ++n) {
        throwIfStopped();
        beginDecodePhase(n);
        beginPass();
        // Taken after beginPass, so the family's preparation is not counted in the pass's seconds.
        const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
        const DecodePass pass = decodeOne(last);
        acceptPass(pass, false, MonotonicClock::secondsSince(t0));
        passAccepted();
        last = pass.tokenID;
        if (isStopToken(last) || n == request_.maximumNewTokens) break;
    }
}

void DecodeRunEngine::beginDecodePhase(std::int64_t n) {
    // The name and stage must change before sendPhase, because phase() reads both; later telemetry
    // values carry them too.
    phaseName_ = "decode token " + std::to_string(n);
    generationStage_ = RunGenerationStage::decode;
    sendPhase("reading " + unitWord_ + "s");
}

DecodeRunEngine::TeardownRecord DecodeRunEngine::teardown() {
    if (teardownRecord_) return *teardownRecord_;
    TeardownRecord record;
    // Asked before the release, since afterwards the answer would no longer tell whether there had
    // been a workload.
    record.workloadWasPrepared = holdsWorkload();
    if (record.workloadWasPrepared) releaseWorkload();
    releaseRunHoldings(record, request_, *cancellation_, relievesMemoryAtTeardown());
    teardownRecord_ = record;
    return record;
}

// MARK: - Passes and telemetry

void DecodeRunEngine::checkPass(std::int64_t completedUnits, std::int64_t tokenID,
                                const std::vector<float>& logits) const {
    checkGenerationStep(modelWords_, unitWord_, completedUnits, unitCount(), vocabularySize(), tokenID, logits);
}

void DecodeRunEngine::acceptPass(const DecodePass& pass, bool isPrefill, double passSeconds) {
    // Runs first, so a pass that fails its check leaves no trace in the ledger, the dump or the
    // events.
    checkPass(pass.completedUnits, pass.tokenID, pass.logits);
    // Computed once, so the ledger, the family's figures and the token event cannot disagree about
    // the duration.
    const double seconds = tokenSeconds(isPrefill, passSeconds);
    ledger_.recordPass(seconds, readSnapshot(), isPrefill);
    recordPassFigures(isPrefill, seconds);

    const std::int64_t index = ledger_.recordToken(pass.tokenID, pass.logits);
    if (logitsDump_) logitsDump_->writeLogits(index, ledger_.lastLogits(), pass.tokenID, isPrefill);
    if (settings_.logitsObserver) settings_.logitsObserver(index, ledger_.lastLogits());
    emit({RunEvent::Token{TokenEvent{index, pass.tokenID, std::nullopt, seconds, isPrefill, std::nullopt}}});
    tokenSent(isPrefill);
}

void DecodeRunEngine::tokenSent(bool isPrefill) {
    (void)isPrefill;
    // The token event is already out at this point, so a token whose sample breaks the budget is
    // still delivered before the throw ends the run.
    sampleAndEnforce();
    throwIfStopped();
}

void DecodeRunEngine::sampleAndEnforce() {
    const RunTelemetry telemetry = makeTelemetry(phaseName_);
    recordThermal(telemetry.thermalState, telemetry.phase, telemetry.elapsed);
    // Sent before the budget test, so the listener sees the value that caused a stop.
    emit({RunEvent::Telemetry{telemetry}});
    if (stopsOverBudget())
        (void)cancellation_->stopIfOverBudget(telemetry.peakFootprintBytes, request_.memoryBudgetBytes);
}

std::string DecodeRunEngine::unitProgressDetail(std::int64_t completed, std::int64_t total) const {
    return unitWord_ + " " + std::to_string(completed) + "/" + std::to_string(total);
}

void DecodeRunEngine::reportUnitProgress(std::int64_t completed, std::int64_t total) {
    if (!isPossibleUnitProgress(completed, total)) {
        cancellation_->cancelForArtifactFailure("the " + modelWords_ + " workload reported an invalid " + unitWord_ +
                                                " progress boundary");
        return;
    }
    // Read before the telemetry sample, so the cost of sampling does not delay the recorded end of
    // the pass's last unit.
    const std::uint64_t tick = MonotonicClock::nowNanoseconds();
    const RunTelemetry telemetry = makeTelemetry(phaseName_);
    recordThermal(telemetry.thermalState, telemetry.phase, telemetry.elapsed);
    // The fraction is taken in floating point: 3 of 12 units gives 0.25, where integer division
    // would give 0.
    sendPhase(unitProgressDetail(completed, total), static_cast<double>(completed) / static_cast<double>(total));
    if (completed == total) passUnitsCompleted(tick);
    emit({RunEvent::Telemetry{telemetry}});
    if (stopsOverBudget())
        (void)cancellation_->stopIfOverBudget(telemetry.peakFootprintBytes, request_.memoryBudgetBytes);
}

RunTelemetry DecodeRunEngine::makeTelemetry(const std::string& phase, std::optional<RunGenerationStage> stage,
                                            bool sample) {
    const HarnessTelemetry process = settings_.sampleTelemetry(request_.memoryBudgetBytes);
    const std::uint64_t peak = chargePeak(process, sample);

    RunTelemetry t;
    t.at = std::chrono::system_clock::now();
    // Must be set before fillTelemetry, which works out its seconds and rates at this elapsed
    // time.
    t.elapsed = secondsSinceStart();
    t.phase = phase;
    t.generationStage = stage ? *stage : generationStage_;

    ledger_.fillTelemetry(t, readSnapshot());
    fillProcessTelemetry(t, process, request_.memoryBudgetBytes, peak);
    // Comes after fillProcessTelemetry so that a supplied source replaces the allocator figures
    // written there; without one they stay.
    if (settings_.tensorMemory) {
        const TensorMemoryFigures memory = settings_.tensorMemory();
        t.mlxActiveBytes = memory.activeBytes;
        t.mlxCacheBytes = memory.cacheBytes;
        t.mlxPeakBytes = memory.peakBytes;
    }
    // Last, so a family can build on the shared fields or override them.
    completeTelemetry(t);
    return t;
}

void DecodeRunEngine::recordThermal(ThermalStateName state, const std::string& phase, double seconds) {
    ledger_.recordThermal(state, phase, seconds, settings_.currentThermalState);
}

// MARK: - Admission checks

const std::vector<std::int64_t>& DecodeRunEngine::checkTokenPrompt(std::int64_t maximumPositionCount) const {
    const auto* ids = std::get_if<Prompt::TokenIDs>(&request_.prompt.value);
    if (!ids) refuseDecodeRunPrompt("the " + modelWords_ + " runner accepts only ids from its verified tokenizer");
    const auto vocabulary = static_cast<std::uint64_t>(vocabularySize());
    for (const std::int64_t id : ids->ids) {
        // The cast folds two tests into one: a negative id such as -1 becomes a huge unsigned
        // number and fails the same comparison as an id past the end. A vocabulary of 0 refuses
        // every id.
        if (static_cast<std::uint64_t>(id) >= vocabulary) {
            refuseDecodeRunPrompt("the prompt contains an id outside the verified " + modelWords_ + " vocabulary");
        }
    }
    const auto sum = checkedAdd(static_cast<std::int64_t>(ids->ids.size()), request_.maximumNewTokens);
    // The last generated token is never fed back, so it needs no position. A prompt of 10 ids with
    // 5 new tokens uses 14 positions and passes a limit of 14. A sum that overflows is refused
    // instead of wrapping to a small value.
    if (!sum || *sum - 1 > maximumPositionCount) {
        refuseDecodeRunPrompt("the prompt and requested response exceed the verified " + modelWords_ +
                              " position limit");
    }
    // Refers into request_, so the result is valid only while the engine lives and its request is
    // unchanged.
    return ids->ids;
}

RunAcceptance DecodeRunEngine::acceptance(const std::optional<PinPlan>& pinPlan, RunKnobs effectiveKnobs) const {
    RunAcceptance acceptance;
    acceptance.handle = handle_;
    acceptance.model = capabilities_.model;
    acceptance.declaredBudgetBytes = request_.memoryBudgetBytes;
    acceptance.pinPlan = pinPlan;
    acceptance.effectiveKnobs = std::move(effectiveKnobs);
    acceptance.artifactRoot = request_.artifact.root.string();
    // The moment the engine was constructed, not the moment of admission.
    acceptance.startedAt = started_;
    return acceptance;
}

DecodeRunFacts DecodeRunEngine::runFacts(const RunTelemetry& finalTelemetry, double wallSeconds, bool cancelled) const {
    return {request_, handle_,        environment_, sourceRepository_, sourceRevision_,
            ledger_,  finalTelemetry, wallSeconds,  cancelled};
}

void DecodeRunEngine::checkCacheLimit(std::int64_t mlxCacheLimitBytes) {
    // Zero is accepted; only negative values are refused.
    if (mlxCacheLimitBytes < 0) {
        throw RunError(RunError::KnobOutOfRange{"mlxCacheLimitBytes", std::to_string(mlxCacheLimitBytes),
                                                "a non-negative UInt64 byte count"});
    }
}

void DecodeRunEngine::requireBudget(std::uint64_t requiredBytes) const {
    // A budget exactly equal to the requirement is enough.
    if (request_.memoryBudgetBytes < requiredBytes) {
        throw RunError(RunError::BudgetBelowMinimum{request_.memoryBudgetBytes, requiredBytes, capabilities_.model});
    }
}

void DecodeRunEngine::requireAdmittedWorkload() const {
    // Both figures are 0 without a workload, so calling this before the workload is in place also
    // throws.
    if (unitCount() < 1 || vocabularySize() < 1) {
        throw RunError(RunError::ArtifactNotReady{"the admitted " + modelWords_ + " workload has no " + unitWord_ +
                                                  "s or vocabulary"});
    }
}

std::string DecodeRunEngine::sourceLine(std::uint64_t readArenaBytes) const {
    // Needs setSource to have run; until then the repository and revision are empty and the line
    // shows only the "@" between them.
    return modelWords_ + " source " + sourceRepository_ + "@" + sourceRevision_ + "; " + std::to_string(unitCount()) +
           " " + unitWord_ + "s; read arena " + formatByteCount(readArenaBytes);
}

std::string decodeStepsLine(const std::vector<StepTokenCounts>& passes, std::uint64_t arenaBytes,
                            std::optional<std::uint64_t> pricedBytes, std::uint64_t plans) {
    // Depends on whether a price is present, not on its size: a price of 0 is still printed, and
    // only an absent one drops the words.
    const std::string priced = pricedBytes ? " of " + formatByteCount(*pricedBytes) + " priced" : "";
    return oneTokenStepLine(passes) + "; arena " + formatByteCount(arenaBytes) + priced + ", " + std::to_string(plans) +
           " plans";
}

}  // namespace corvane
