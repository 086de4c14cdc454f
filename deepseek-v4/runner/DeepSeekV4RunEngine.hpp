// One run of the DeepSeek V4 runner on the shared decode run: admission through the workload
// factory, the request's checks against the admitted artifact, the price (the bounded plan at the
// product scale, else the stated price and its pinned tier), the pins, the read pipeline and the
// acceptance; one prefill pass over the whole prompt, then the shared token loop, with a phase and
// telemetry per completed layer, and a phase summary, token and telemetry per pass. The summary and
// the run document live in DeepSeekV4RunSummary.
#pragma once

#include <cstdint>
#include <functional>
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
#include "experts/accounting/WeightReadPath.hpp"
#include "runners/engine/DecodeRunEngine.hpp"
#include "runners/engine/PassPhaseTrail.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runners/engine/StreamedReadSettings.hpp"
#include "runners/peak/RunPeak.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// Absent a queue-depth calibration, a request that states no queue depth reads at the knob's
// default depth.
struct DeepSeekV4RunEngineSettings : DecodeRunSettings, StreamedReadSettings {
    std::shared_ptr<DeepSeekV4LogitsDump> logitsDump = DeepSeekV4LogitsDump::shared();
    // Where the run's kernel high-water mark is reset and read; tests that fake the samples point
    // these elsewhere.
    ResidentPeakFiles peakFiles;
    // False: the run pins nothing whatever its budget and says so (a bench measuring streaming).
    bool plansPinnedTier = true;
    // Given the layers the plan pins, the layers handed to the pinned tier; tests plant a runner
    // that drops one. Absent: the plan's.
    std::function<std::set<std::int64_t>(std::set<std::int64_t>)> pinnedLayersHanded;
};

class DeepSeekV4RunEngine final : public DecodeRunEngine {
public:
    // `enforcesProductMemoryPolicy`: the bounded product plan is priced, reported and enforced (dial
    // and product scales); `plansPinnedTier`: the memory dial plans a pinned tier (all but product).
    DeepSeekV4RunEngine(RunRequest request, RunnerCapabilities capabilities, DeepSeekV4EffectiveKnobs knobs,
                        bool enforcesProductMemoryPolicy, bool plansPinnedTier, RunHandleID handle,
                        std::shared_ptr<DeepSeekV4RunCancellation> cancellation,
                        std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory,
                        AsyncStream<RunEvent>::Continuation continuation, DeepSeekV4RunEngineSettings settings = {});

    // The pinned tier the admitted workload's budget buys (a plan, or the reason there is none);
    // the dial's refusal and the pricing's errors pass through.
    DeepSeekV4PinnedTier planPinnedTier(std::int64_t promptTokens) const;
    RunSummary makeSummary(bool cancelled, const TeardownRecord& teardown) override;

    // The run's peak: the larger of the sampled footprint and the kernel's high-water mark since the
    // engine was created.
    RunPeak runPeak() const { return peak_->peak(); }
    const std::optional<DeepSeekV4ProductMemoryPlan>& productMemoryPlan() const { return productMemoryPlan_; }
    // At the stated scale, the price of the run's length (absent until priced, and at other scales).
    const std::optional<DeepSeekV4StatedMemoryPlan>& statedMemoryPlan() const { return statedMemoryPlan_; }
    const DeepSeekV4RunWorkload* workload() const { return workload_.get(); }
    // The read path the run took, known once the teardown released the workload.
    const std::optional<WeightReadPath>& readPath() const { return readPath_; }

    // Test access: sets the pass boundaries as a pass start does.
    void markPassStart();
    // Test access: installs an admitted workload as admission does.
    void adoptWorkload(std::shared_ptr<DeepSeekV4RunWorkload> workload);

private:
    void admit() override;
    void prefill() override;
    DecodePass decodeOne(std::int64_t lastToken) override;
    bool isStopToken(std::int64_t tokenID) const override { return tokenID == workload_->eosTokenID(); }
    void beginPass() override { markPassStart(); }
    void passAccepted() override;
    void finishDecode() override;
    std::shared_ptr<const ArtifactRuntimeAuthority> runtimeAuthority() const override;
    std::int64_t unitCount() const override { return workload_ ? workload_->layerCount() : 0; }
    std::int64_t vocabularySize() const override { return workload_ ? workload_->vocabularySize() : 0; }
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const override;
    std::uint64_t chargePeak(const HarnessTelemetry& sample, bool charges) override;
    void completeTelemetry(RunTelemetry& telemetry) const override;
    void recordPassFigures(bool isPrefill, double seconds) override;
    void passUnitsCompleted(std::uint64_t tick) override { lastLayerEndTick_ = tick; }
    bool holdsWorkload() const override { return workload_ != nullptr; }
    void releaseWorkload() override;
    void closePeak() override { peak_->close(); }
    // How the run reads is logged once it is accepted.
    bool holdsEventsUntilAccepted() const override { return true; }

    // The pass's phase summary (beside it the layers' time and the read pipeline's activity) and
    // the bytes the pinned tier served over it.
    void emitPhaseSummary(bool isPrefill, double seconds);
    std::optional<DeepSeekV4PhaseMetrics> phaseMetricsNow() const;
    void recordPinnedServed(bool isPrefill);
    // The pass's id, logits and layers, and the step it cost (logged once the pass is accepted).
    DecodePass takePass(DeepSeekV4PassResult result);
    void logStep();
    // The generation session's layer callback.
    DeepSeekV4RunWorkload::LayerProgress layerProgress();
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

    DeepSeekV4EffectiveKnobs knobs_;
    bool enforcesProductMemoryPolicy_ = false;
    bool plansPinnedTier_ = false;
    std::shared_ptr<DeepSeekV4RunCancellation> cancellation_;
    std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory_;
    DeepSeekV4RunEngineSettings settings_;

    std::shared_ptr<RunPeakMeter> peak_;
    // Charges every telemetry sample to the run: its figure is the peak the run stops on.
    std::unique_ptr<RunBudgetSentry> sentry_;
    std::vector<DeepSeekV4PassStep> decodeSteps_;  // what each decode pass cost the one-token step
    std::optional<DeepSeekV4PassStep> passStep_;   // the accepted pass's, until it is logged
    std::shared_ptr<DeepSeekV4RunWorkload> workload_;
    std::optional<PinPlan> pinPlan_;
    DeepSeekV4PinnedTier pinnedTier_;
    // The read pipeline's counters and the process's kernel read count when the prefill ended.
    std::optional<ReadPipelineCounters> laterPassesBoundary_;
    std::optional<std::uint64_t> laterPassesKernelBoundary_;
    std::optional<DeepSeekV4ProductMemoryPlan> productMemoryPlan_;
    std::optional<DeepSeekV4StatedMemoryPlan> statedMemoryPlan_;
    std::optional<DeepSeekV4PinnedTierMetrics> terminalPinnedTierMetrics_;
    PassPhaseTrail phases_;
    std::optional<std::uint64_t> pinnedServedBoundary_;
    std::optional<std::uint64_t> prefillPinnedServedBytes_;
    std::vector<std::uint64_t> decodePinnedServedBytes_;
    std::optional<DeepSeekV4ReadAccountingSnapshot> terminalReadAccounting_;
    std::optional<WeightReadPath> readPath_;
    std::shared_ptr<ReadPipeline> pipeline_;
    std::optional<ReadPipelineCounters> passReadBoundary_;
    std::uint64_t passStartTick_ = 0;
    std::optional<std::uint64_t> lastLayerEndTick_;
};

}  // namespace corvane
