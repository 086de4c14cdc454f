// One run of the DeepSeek V4 runner on its decode thread: admission through the workload factory,
// the request's checks against the admitted artifact, the acceptance, one prefill pass over the
// whole prompt and greedy one-token decode passes until end-of-sentence or the requested count,
// with a phase and telemetry per completed layer, a phase summary, token and telemetry per pass;
// then the teardown (exactly once) before the terminal event. The state and the per-pass
// bookkeeping live here; the summary and the run document in DeepSeekV4RunSummary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"
#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunWorkload.hpp"
#include "deepseek-v4/runner/DeepSeekV4StatedMemoryPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4StatedRunPrice.hpp"
#include "experts/accounting/DeepSeekV4ReadPath.hpp"
#include "runners/diagnostics/DeepSeekV4LogitsDump.hpp"
#include "runners/engine/DecodePassLedger.hpp"
#include "runners/engine/RunTeardown.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runs/contract/RunContract.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

struct DeepSeekV4RunEngineSettings {
    // The process sample behind every telemetry value; tests supply their own.
    std::function<HarnessTelemetry(std::uint64_t declaredBudgetBytes)> sampleTelemetry = HarnessTelemetry::sample;
    // The machine's thermal state now.
    std::function<ThermalStateName()> currentThermalState;
    // Takes the environment report at the run's start; tests that need none turn it off.
    bool capturesEnvironment = true;
    std::shared_ptr<DeepSeekV4LogitsDump> logitsDump = DeepSeekV4LogitsDump::shared();
    // Called on the decode thread with every pass's last-position logits (pass 0 ends the prefill).
    std::function<void(std::int64_t pass, const std::vector<float>& logits)> logitsObserver;
    // Weight reads go around the page cache (direct reads where the file allows them, else the
    // range is dropped from the page cache after the read).
    bool uncachedReads = false;
    // Where a request that states no queue depth measures it (absent: the knob's default depth).
    std::shared_ptr<QueueDepthCalibration> queueDepths;
    // The device the run's read pipeline reads through (tests plant completion orders with it);
    // absent: the pipeline's own engine (a ring, else reader threads).
    std::function<std::unique_ptr<ReadDevice>()> readDevice;
    // Where the run's kernel high-water mark is reset and read; tests that fake the samples point
    // these elsewhere.
    ResidentPeakFiles peakFiles;
    // What the process is priced as holding; its owner (the chat or window that runs the turns)
    // hands it in, so every price of its turns reads one figure. A runner made without one has its own.
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();
    // False: the run pins nothing whatever its budget and says so (a bench measuring streaming).
    bool plansPinnedTier = true;
    // Given the layers the plan pins, the layers handed to the pinned tier; tests plant a runner
    // that drops one. Absent: the plan's.
    std::function<std::set<std::int64_t>(std::set<std::int64_t>)> pinnedLayersHanded;
};

class DeepSeekV4RunEngine {
public:
    using TeardownRecord = RunTeardownRecord;

    // `enforcesProductMemoryPolicy`: the bounded product plan is priced, reported and enforced (dial
    // and product scales); `plansPinnedTier`: the memory dial plans a pinned tier (all but product).
    DeepSeekV4RunEngine(RunRequest request, RunnerCapabilities capabilities, DeepSeekV4EffectiveKnobs knobs,
                        bool enforcesProductMemoryPolicy, bool plansPinnedTier, RunHandleID handle,
                        std::shared_ptr<DeepSeekV4RunCancellation> cancellation,
                        std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory,
                        AsyncStream<RunEvent>::Continuation continuation, DeepSeekV4RunEngineSettings settings = {});
    DeepSeekV4RunEngine(const DeepSeekV4RunEngine&) = delete;
    DeepSeekV4RunEngine& operator=(const DeepSeekV4RunEngine&) = delete;

    // The decode thread's body: the first thermal reading, the run, the teardown, then the end of
    // the event stream by the run's outcome (finished or cancelled with the summary, or the error).
    void execute();
    // Admission, checks, pricing, prefill and decode; returns or throws.
    void run();
    // The pinned tier the admitted workload's budget buys (a plan, or the reason there is none);
    // the dial's refusal and the pricing's errors pass through.
    DeepSeekV4PinnedTier planPinnedTier(std::int64_t promptTokens) const;
    // The summary of a finished or cancelled run with its run document; never fails.
    RunSummary makeSummary(bool cancelled, const TeardownRecord& teardown);
    // Idempotent: the first call releases the workload, ends the flow stream, releases the scope and
    // clears the tensor cache; every call returns the first record.
    TeardownRecord teardown();

    // One pass's bookkeeping and its token and telemetry events; throws artifactNotReady for a pass
    // that did not complete every layer or gave a token or logits outside the vocabulary or a
    // non-finite logit, and the stop checks after the telemetry.
    void recordStep(std::int64_t tokenID, const std::vector<float>& logits, std::int64_t completedLayers,
                    bool isPrefill, double seconds);
    // The generation session's callback. An impossible boundary records an artifact failure (the run
    // stops at its next check) and emits nothing.
    void reportLayerProgress(std::int64_t completed, std::int64_t total);
    void emitPhaseSummary(bool isPrefill, double seconds);
    void recordPinnedServed(bool isPrefill);
    RunTelemetry makeTelemetry(const std::string& phaseName, std::optional<RunGenerationStage> stage = std::nullopt);
    // unknown: read the machine's state now. Appends only a change of state.
    void recordThermal(ThermalStateName state, const std::string& phaseName, double seconds);

    // Read by the summary.
    const RunRequest& request() const { return request_; }
    const RunnerCapabilities& capabilities() const { return capabilities_; }
    const RunHandleID& handle() const { return handle_; }
    const std::shared_ptr<DeepSeekV4RunCancellation>& cancellation() const { return cancellation_; }
    const std::vector<std::int64_t>& tokenIDs() const { return ledger_.tokenIDs(); }
    const std::vector<double>& passSeconds() const { return ledger_.passSeconds(); }
    const std::vector<float>& lastLogits() const { return ledger_.lastLogits(); }
    const std::vector<ThermalTransition>& thermalTrail() const { return ledger_.thermalTrail(); }
    // The run's peak: the larger of the sampled footprint and the kernel's high-water mark since the
    // engine was created.
    RunPeak runPeak() const { return peak_->peak(); }
    const std::optional<EnvironmentReport>& environment() const { return environment_; }
    const std::string& sourceRepository() const { return sourceRepository_; }
    const std::string& sourceRevision() const { return sourceRevision_; }
    const std::optional<PinPlan>& pinPlan() const { return pinPlan_; }
    const DeepSeekV4PinnedTier& pinnedTier() const { return pinnedTier_; }
    // What the run held against its pinned tier over the later passes (absent before they ended).
    const std::optional<DeepSeekV4PinnedTierOutcome>& pinnedTierOutcome() const { return pinnedTierOutcome_; }
    const std::optional<DeepSeekV4ProductMemoryPlan>& productMemoryPlan() const { return productMemoryPlan_; }
    // At the stated scale, the price of the run's length (absent until priced, and at other scales).
    const std::optional<DeepSeekV4StatedMemoryPlan>& statedMemoryPlan() const { return statedMemoryPlan_; }
    const DeepSeekV4EffectiveKnobs& knobs() const { return knobs_; }
    const std::optional<DeepSeekV4PhaseMetrics>& prefillPhaseMetrics() const { return prefillPhaseMetrics_; }
    const std::vector<DeepSeekV4PhaseMetrics>& decodePhaseMetrics() const { return decodePhaseMetrics_; }
    const std::optional<std::uint64_t>& prefillPinnedServedBytes() const { return prefillPinnedServedBytes_; }
    const std::vector<std::uint64_t>& decodePinnedServedBytes() const { return decodePinnedServedBytes_; }
    const std::optional<DeepSeekV4PinnedTierMetrics>& terminalPinnedTierMetrics() const {
        return terminalPinnedTierMetrics_;
    }
    const DeepSeekV4RunWorkload* workload() const { return workload_.get(); }
    // The read path the run took, known once the teardown released the workload.
    const std::optional<DeepSeekV4ReadPath>& readPath() const { return readPath_; }
    // The run's read pipeline (absent before the prefill and after the teardown) and its counters
    // at the teardown.
    const std::shared_ptr<ReadPipeline>& readPipeline() const { return pipeline_; }
    const std::optional<ReadPipelineCounters>& terminalReadCounters() const { return terminalReadCounters_; }
    std::uint64_t startedTick() const { return startedTick_; }
    SystemTime started() const { return started_; }
    const std::string& phaseName() const { return phaseName_; }

    // Test access: sets the pass boundaries as a pass start does.
    void markPassStart();
    // Test access: installs an admitted workload as admission does.
    void adoptWorkload(std::shared_ptr<DeepSeekV4RunWorkload> workload);

private:
    void emit(RunEvent event);
    void log(const std::string& line) { emit({RunEvent::Log{line}}); }
    void checkStopped() const { cancellation_->throwIfStopped(); }
    void admitAndCheck();
    // The required budget: the bounded plan's (enforcing), else the reservation and the pins.
    std::uint64_t priceRun(std::int64_t promptTokens);
    // What the stated scale prices this request from: the admitted workload, the knobs and what
    // the process holds now.
    DeepSeekV4StatedRunInputs statedRunInputs(std::int64_t promptTokens) const;
    void applyPins();
    // Why this run plans no pinned tier whatever its budget, or empty when it plans one.
    std::string pinnedTierOffReason() const;
    // The run's read since the prefill against its pinned tier, logged.
    void recordPinnedTierOutcome();
    // The run's read pipeline from the workload's read arena at the chosen queue depth, handed to
    // the workload before its first read.
    void openReadPipeline();
    // The request's queue depth, else the calibration's measure on the widest expert container,
    // else the knob's default.
    std::int64_t readQueueDepth();
    void announce();
    DeepSeekV4PassResult runPass(const std::function<DeepSeekV4PassResult()>& pass, bool isPrefill);
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const;
    double secondsSinceStart() const;
    void stopIfOverBudget(const RunTelemetry& telemetry);

    RunRequest request_;
    RunnerCapabilities capabilities_;
    DeepSeekV4EffectiveKnobs knobs_;
    bool enforcesProductMemoryPolicy_ = false;
    bool plansPinnedTier_ = false;
    RunHandleID handle_;
    std::shared_ptr<DeepSeekV4RunCancellation> cancellation_;
    std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory_;
    AsyncStream<RunEvent>::Continuation continuation_;
    DeepSeekV4RunEngineSettings settings_;
    SystemTime started_;
    std::uint64_t startedTick_ = 0;

    std::string phaseName_ = "starting";
    RunGenerationStage generationStage_ = RunGenerationStage::preparing;
    DecodePassLedger ledger_;
    std::unique_ptr<RunPeakMeter> peak_;
    std::vector<DeepSeekV4PassStep> decodeSteps_;  // what each decode pass cost the one-token step
    std::shared_ptr<DeepSeekV4RunWorkload> workload_;
    std::optional<EnvironmentReport> environment_;
    std::string sourceRepository_;
    std::string sourceRevision_;
    std::optional<PinPlan> pinPlan_;
    DeepSeekV4PinnedTier pinnedTier_;
    std::optional<DeepSeekV4PinnedTierOutcome> pinnedTierOutcome_;
    // The read pipeline's counters and the process's kernel read count when the prefill ended.
    std::optional<ReadPipelineCounters> laterPassesBoundary_;
    std::optional<std::uint64_t> laterPassesKernelBoundary_;
    std::optional<DeepSeekV4ProductMemoryPlan> productMemoryPlan_;
    std::optional<DeepSeekV4StatedMemoryPlan> statedMemoryPlan_;
    std::optional<DeepSeekV4PinnedTierMetrics> terminalPinnedTierMetrics_;
    std::optional<DeepSeekV4PhaseMetrics> phaseBoundary_;
    std::optional<DeepSeekV4PhaseMetrics> prefillPhaseMetrics_;
    std::vector<DeepSeekV4PhaseMetrics> decodePhaseMetrics_;
    std::optional<std::uint64_t> pinnedServedBoundary_;
    std::optional<std::uint64_t> prefillPinnedServedBytes_;
    std::vector<std::uint64_t> decodePinnedServedBytes_;
    std::optional<DeepSeekV4ReadAccountingSnapshot> terminalReadAccounting_;
    std::optional<TeardownRecord> teardownRecord_;
    std::optional<DeepSeekV4ReadPath> readPath_;
    std::shared_ptr<ReadPipeline> pipeline_;
    std::optional<ReadPipelineCounters> passReadBoundary_;
    std::uint64_t passStartTick_ = 0;
    std::optional<std::uint64_t> lastLayerEndTick_;
    std::optional<ReadPipelineCounters> terminalReadCounters_;
    // The read pipeline's lines, logged after the acceptance.
    std::vector<std::string> readPipelineLines_;
    // run() returned normally.
    bool completedRun_ = false;
};

}  // namespace corvane
