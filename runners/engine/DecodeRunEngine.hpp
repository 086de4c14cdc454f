// One decode run on its thread, written once for every family: the thread's fixed order (first
// thermal reading, the run, the outcome, the teardown exactly once, the summary, the end of the
// events), the environment report, the token loop (greedy one-token passes after the prompt until
// the family's stop token or the requested count), every pass's check, bookkeeping, token and
// telemetry, the telemetry sampler and the budget stop on its peak, the unit progress reports and
// the last check of the artifact's files. A family derives from it and supplies what differs: its
// admission (price, open, pins, announcement), its prompt, one decode pass, its stop token, its
// peak, its telemetry's extra fields, its pass figures, the release of its workload and its summary;
// and where it differs, its pass check, its budget stop, its pass and progress names, what follows a
// token, its events before acceptance, whether the run's files are checked through an authority, its
// token clock, its allocator figures, the start of its thermal trail, whether its teardown keeps the
// tensor cache and the error its failures end with.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "runners/cancellation/RunCancellation.hpp"
#include "runners/diagnostics/DeepSeekV4LogitsDump.hpp"
#include "runners/documents/DecodeRunOutcome.hpp"
#include "runners/engine/DecodePassLedger.hpp"
#include "runners/engine/RunTeardown.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/PinPlan.hpp"
#include "storage/environment/EnvironmentReport.hpp"

namespace corvane {

class ArtifactRuntimeAuthority;

// The tensor allocator's counters a telemetry value carries.
struct TensorMemoryFigures {
    std::uint64_t activeBytes = 0;
    std::uint64_t cacheBytes = 0;
    std::uint64_t peakBytes = 0;
};

// The process facts every run reads; tests supply their own.
struct DecodeRunSettings {
    // The process sample behind every telemetry value.
    std::function<HarnessTelemetry(std::uint64_t declaredBudgetBytes)> sampleTelemetry = HarnessTelemetry::sample;
    // The machine's thermal state now; absent: the machine's thermal zones.
    std::function<ThermalStateName()> currentThermalState;
    // Takes the environment report at the run's start; tests that need none turn it off.
    bool capturesEnvironment = true;
    // Called on the decode thread with every pass's last-position logits (pass 0 ends the prefill).
    std::function<void(std::int64_t pass, const std::vector<float>& logits)> logitsObserver;
    // The allocator's counters every telemetry value carries; absent: the tensor allocator's own.
    std::function<TensorMemoryFigures()> tensorMemory;
};

// What one forward pass gave: the greedy id, the last position's logits and the units (layers or
// blocks) it completed.
struct DecodePass {
    std::int64_t tokenID = 0;
    std::vector<float> logits;
    std::int64_t completedUnits = 0;
};

// The decode passes' one-token step line with the step's arena, which a run logs after its last
// pass: "<oneTokenStepLine>; arena <a>[ of <p> priced], <n> plans" (the priced bytes where the run
// priced the arena).
std::string decodeStepsLine(const std::vector<StepTokenCounts>& passes, std::uint64_t arenaBytes,
                            std::optional<std::uint64_t> pricedBytes, std::uint64_t plans);

class DecodeRunEngine {
public:
    using TeardownRecord = RunTeardownRecord;

    DecodeRunEngine(const DecodeRunEngine&) = delete;
    DecodeRunEngine& operator=(const DecodeRunEngine&) = delete;
    virtual ~DecodeRunEngine() = default;

    // The decode thread's body: the first thermal reading, the run, the teardown, then the end of
    // the event stream by the run's outcome (finished or cancelled with the summary, or the error).
    void execute();
    // Admission to the last token; returns or throws.
    void run();
    // The first call releases the family's workload, ends the flow stream, releases the scope and
    // clears the tensor cache; every call returns the first record.
    TeardownRecord teardown();
    // The summary of a finished or cancelled run with its run document; never fails.
    virtual RunSummary makeSummary(bool cancelled, const TeardownRecord& teardown) = 0;

    // A telemetry value now; `sample`: the family charges the sample to the run's peak (else it
    // reads the peak so far).
    RunTelemetry makeTelemetry(const std::string& phase, std::optional<RunGenerationStage> stage = std::nullopt,
                               bool sample = true);
    // unknown: read the machine's state now. Appends only a change of state.
    void recordThermal(ThermalStateName state, const std::string& phase, double seconds);
    // The model's progress callback. An impossible report records an artifact failure (the run
    // stops at its next check) and sends nothing; else a telemetry value, the phase, the family's
    // note of a pass's last unit, the telemetry event and the budget stop.
    void reportUnitProgress(std::int64_t completed, std::int64_t total);
    // A generated token: the pass's check, the ledger, the family's pass figures, the logits dump
    // and observer, the token event, a telemetry value, the budget and the stop checks; the ledger,
    // the figures and the event carry tokenSeconds(isPrefill, passSeconds).
    void acceptPass(const DecodePass& pass, bool isPrefill, double passSeconds);
    // Throws artifactNotReady unless the pass completed every unit and gave an id and logits
    // inside the vocabulary, all finite. A family whose model makes its own checks replaces it.
    virtual void checkPass(std::int64_t completedUnits, std::int64_t tokenID, const std::vector<float>& logits) const;

    const RunRequest& request() const { return request_; }
    const RunnerCapabilities& capabilities() const { return capabilities_; }
    const RunHandleID& handle() const { return handle_; }
    const std::string& phaseName() const { return phaseName_; }
    RunGenerationStage generationStage() const { return generationStage_; }
    const std::vector<std::int64_t>& tokenIDs() const { return ledger_.tokenIDs(); }
    const std::vector<double>& passSeconds() const { return ledger_.passSeconds(); }
    const std::vector<float>& lastLogits() const { return ledger_.lastLogits(); }
    const std::vector<ThermalTransition>& thermalTrail() const { return ledger_.thermalTrail(); }
    const std::optional<EnvironmentReport>& environment() const { return environment_; }
    const std::string& sourceRepository() const { return sourceRepository_; }
    const std::string& sourceRevision() const { return sourceRevision_; }
    SystemTime started() const { return started_; }

protected:
    // `modelWords` names the family in its refusals ("V4"), `unitWord` the units a pass runs
    // ("layer").
    DecodeRunEngine(RunRequest request, RunnerCapabilities capabilities, RunHandleID handle,
                    std::shared_ptr<RunCancellation> cancellation, AsyncStream<RunEvent>::Continuation continuation,
                    DecodeRunSettings settings, std::shared_ptr<DeepSeekV4LogitsDump> logitsDump,
                    std::string modelWords, std::string unitWord);

    // MARK: what a family supplies
    // After the stop check and the environment report: the workload, the request's checks, the
    // price, the pins, the reads and the announcement.
    virtual void admit() = 0;
    // The prompt's passes, the last one accepted with acceptPass(…, true, …).
    virtual void prefill() = 0;
    // One decode pass for `lastToken` (the engine times it and accepts it).
    virtual DecodePass decodeOne(std::int64_t lastToken) = 0;
    virtual bool isStopToken(std::int64_t tokenID) const = 0;
    // Before a decode pass is timed, and after it was accepted.
    virtual void beginPass() {}
    virtual void passAccepted() {}
    // After the last decode pass, before the artifact's last check.
    virtual void finishDecode() {}
    // The admitted artifact's authority; null once released.
    virtual std::shared_ptr<const ArtifactRuntimeAuthority> runtimeAuthority() const = 0;
    // The units a pass must complete and the vocabulary (0 without a workload).
    virtual std::int64_t unitCount() const = 0;
    virtual std::int64_t vocabularySize() const = 0;
    // The bytes read so far, as the telemetry and the ledger read them.
    virtual std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const = 0;
    // The run's peak after `sample` (charged when `charges`).
    virtual std::uint64_t chargePeak(const HarnessTelemetry& sample, bool charges) = 0;
    // The family's fields of a telemetry value, after the shared ones.
    virtual void completeTelemetry(RunTelemetry& telemetry) const = 0;
    // The pass's phase summary and figures, after the ledger recorded its seconds.
    virtual void recordPassFigures(bool isPrefill, double seconds) = 0;
    // The phase the progress reports carry; the family may add the prompt's replay and pass.
    virtual RunPhase phase(const std::string& detail, std::optional<double> fraction) const;
    // A pass's last unit finished at `tick` (reported after its phase).
    virtual void passUnitsCompleted(std::uint64_t tick) { (void)tick; }
    // Whether an admitted workload is held, and its release (with the reads' end) at the teardown.
    virtual bool holdsWorkload() const = 0;
    virtual void releaseWorkload() = 0;
    // Closes the run's peak interval, so that the caller's next run may reset the mark.
    virtual void closePeak() = 0;
    // Whether a telemetry value whose peak passes the declared budget stops the run (default yes).
    virtual bool stopsOverBudget() const { return true; }
    // Names decode pass `n` (the n-th generated token) and sends its opening phase; by default
    // "decode token <n>" in the decode stage, reading its units.
    virtual void beginDecodePhase(std::int64_t n);
    // The detail of a unit-progress phase; by default "<unit> <completed>/<total>".
    virtual std::string unitProgressDetail(std::int64_t completed, std::int64_t total) const;
    // After a pass's token event; by default a telemetry value with the budget stop, then the stop
    // check.
    virtual void tokenSent(bool isPrefill);
    // Whether the run reads a verified artifact, whose files the end of the run checks through
    // runtimeAuthority() (default yes).
    virtual bool readsVerifiedArtifact() const { return true; }
    // The seconds a generated token's ledger entry, figures and event carry, given the seconds its
    // pass took (by default those); a family that times its tokens on its own clock gives its own.
    virtual double tokenSeconds(bool isPrefill, double passSeconds) {
        (void)isPrefill;
        return passSeconds;
    }
    // Whether the thread's first thermal reading opens the trail (default yes); else the first
    // telemetry value's reading does.
    virtual bool recordsThermalAtStart() const { return true; }
    // Whether the teardown clears the tensor cache and hands freed heap back (default yes); a family
    // that keeps its cache for the next run says no.
    virtual bool relievesMemoryAtTeardown() const { return true; }
    // The error a failed run ends with, given what run() threw (default that); the outcome reads it.
    virtual std::exception_ptr runFailure(std::exception_ptr thrown) const { return thrown; }

    // Whether the events sent before the run's Accepted event are held back and sent, in order,
    // right after it (default no); a refused run sends none of them.
    virtual bool holdsEventsUntilAccepted() const { return false; }

    // MARK: for the family
    // Sends an event, or holds it back until the run is accepted.
    virtual void emit(RunEvent event);
    // Whether the run's Accepted event was sent.
    bool isAccepted() const { return accepted_; }
    void log(const std::string& line);
    void sendPhase(const std::string& detail, std::optional<double> fraction = 0.0);
    void throwIfStopped() const { cancellation_->throwIfStopped(); }
    // A telemetry value for the current phase, the thermal trail, the telemetry event and the
    // budget stop.
    void sampleAndEnforce();
    double secondsSinceStart() const;
    void setSource(std::string repository, std::string revision);
    // The request's token ids, each inside the vocabulary, and the prompt and response inside the
    // position limit; else promptNotSupported in the family's words.
    const std::vector<std::int64_t>& checkTokenPrompt(std::int64_t maximumPositionCount) const;
    // The acceptance of this run with its pin plan and effective knobs.
    RunAcceptance acceptance(const std::optional<PinPlan>& pinPlan, RunKnobs effectiveKnobs) const;
    // The facts the run document and the summary are made from.
    DecodeRunFacts runFacts(const RunTelemetry& finalTelemetry, double wallSeconds, bool cancelled) const;
    // KnobOutOfRange for a negative tensor cache limit.
    static void checkCacheLimit(std::int64_t mlxCacheLimitBytes);
    // BudgetBelowMinimum when the declared budget is below `requiredBytes`.
    void requireBudget(std::uint64_t requiredBytes) const;
    // ArtifactNotReady unless the admitted workload has units and a vocabulary.
    void requireAdmittedWorkload() const;
    // "<family> source <repository>@<revision>; <n> <unit>s; read arena <bytes>".
    std::string sourceLine(std::uint64_t readArenaBytes) const;
    // The telemetry value a finished or cancelled run's summary is made with.
    RunTelemetry terminalTelemetry(bool cancelled) {
        return makeTelemetry(cancelled ? "cancelled" : "finished", RunGenerationStage::terminal);
    }
    const std::string& modelWords() const { return modelWords_; }
    const std::shared_ptr<DeepSeekV4LogitsDump>& logitsDump() const { return logitsDump_; }

    RunRequest request_;
    RunnerCapabilities capabilities_;
    RunHandleID handle_;
    AsyncStream<RunEvent>::Continuation continuation_;
    SystemTime started_;
    std::uint64_t startedTick_ = 0;
    std::string phaseName_ = "starting";
    RunGenerationStage generationStage_ = RunGenerationStage::preparing;
    DecodePassLedger ledger_;
    std::optional<EnvironmentReport> environment_;
    std::string sourceRepository_;
    std::string sourceRevision_;
    // run() returned normally.
    bool completedRun_ = false;

private:
    void decodeUntilStop();

    std::shared_ptr<RunCancellation> cancellation_;
    DecodeRunSettings settings_;
    std::shared_ptr<DeepSeekV4LogitsDump> logitsDump_;
    std::string modelWords_;
    std::string unitWord_;
    std::optional<TeardownRecord> teardownRecord_;
    bool accepted_ = false;
    std::vector<RunEvent> heldEvents_;
};

}  // namespace corvane
