// One run of the DeepSeek V4.1 runner on the shared decode run: admission through the workload
// factory, the prompt's checks against the admitted artifact, the memory price and the budget it
// requires, the budget sentry armed on the entry footprint, the pins, the announcement (log lines,
// telemetry, `accepted`), the prompt fed through the turn's schedule (a first block, then later
// groups), then the shared token loop until an end-of-sentence id or the requested count. Every
// pass reports its blocks, its phase summary, its token and a telemetry value; the sentry's peak
// is the telemetry's. The summary and the run document are made after the teardown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "deepseek-v41/runner/DeepSeekV41PinnedTierPricing.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryPlan.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunPayload.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41StatedMemoryPlan.hpp"
#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/accounting/WeightReadPath.hpp"
#include "runners/cancellation/StopReasonCancellation.hpp"
#include "runners/engine/DecodeRunEngine.hpp"
#include "runners/engine/PassPhaseTrail.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runners/engine/StreamedReadSettings.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/memory/PinPlan.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"

namespace corvane {

// The process facts and planning inputs a run reads; tests supply their own.
// The read pipeline's queue depth, absent a fixed one: the request's queueDepth knob when set, else
// measured with the storage benchmark on the artifact's volume at an expert read's size.
struct DeepSeekV41RunEngineSettings : DecodeRunSettings, StreamedReadSettings {
    // The physical footprint now (absent when it cannot be read); read once as the entry footprint.
    std::function<std::optional<std::uint64_t>()> footprint;
    // The device's product policy; absent: the current one.
    std::optional<DeepSeekV41ProductMemoryBudget::Policy> policy;
    // The transient of one forward pass; absent: the model's estimate.
    DeepSeekV41ProductMemoryBudget::PassTransientTotal passTransient;
    // The device's residency limits for the pinned tier; empty: the machine's.
    GPUResidencyLimits::Probe residencyLimits;
    // Prices a stated run's pinned tier; empty: pricePinnedTier over the workload's census, and what the
    // turn's length adds by the stated memory plan (a test's pricing stands for both).
    std::function<DeepSeekV41PinnedTierPrice(const DeepSeekV41RunWorkload& workload,
                                             const DeepSeekV41PinnedTierRequest& request)>
        pricePinnedTier;
    // No pin plan is made whatever the budget: every weight streams at every pass (the decode
    // bench's streaming measurement).
    bool streamsEveryWeight = false;
    // A fixed queue depth for the read pipeline.
    std::optional<std::int64_t> readQueueDepth;
};

// The run's last log line: "read path: " and the route its weight reads took; "page cache (uncached
// reads were asked for; none was made)" when uncached reads were asked for and no read took one.
std::string readPathLine(const WeightReadPath& path);

class DeepSeekV41RunEngine final : public DecodeRunEngine {
public:
    // `enforcesProductMemoryPolicy`: the product scale (the bounded plan prices the run); else the
    // pinned tier is priced. `sentry` watches the footprint for this run.
    DeepSeekV41RunEngine(RunRequest request, RunnerCapabilities capabilities, DeepSeekV41EffectiveKnobs knobs,
                         bool enforcesProductMemoryPolicy, bool prefillsFirstBlockInOnePass,
                         std::shared_ptr<DeepSeekV4LogitsDump> logitsDump, RunHandleID handle,
                         std::shared_ptr<StopReasonCancellation> cancellation,
                         std::shared_ptr<DeepSeekV41RunWorkloadFactory> factory,
                         AsyncStream<RunEvent>::Continuation continuation, std::shared_ptr<RunBudgetSentry> sentry,
                         DeepSeekV41RunEngineSettings settings = {});

    RunSummary makeSummary(bool cancelled, const TeardownRecord& teardown) override;
    // The run document as makeSummary writes it, for a final telemetry value and wall time.
    DeepSeekV41RunPayload makePayload(bool cancelled, const TeardownRecord& teardown,
                                      const RunTelemetry& finalTelemetry, double wallSeconds) const;

    // MARK: events and bookkeeping of the passes
    // A log line and a telemetry value for a finished admission step.
    void notePreparation(const std::string& step);
    // Every prompt unit but the last: the step check, the prompt logits, a telemetry value, the
    // budget and the stop checks.
    void completePromptPass(const DeepSeekV41Step& step, std::int64_t lastPosition, bool wide);
    // A generated token, as acceptPass takes it.
    void acceptToken(const DeepSeekV41Step& step, bool isPrefill, double seconds);

    // Read by tests.
    std::int64_t promptPassesCompleted() const { return promptPassesCompleted_; }

    // Test access: installs an admitted workload as admission does, and the prompt's schedule
    // figures as the prompt's start sets them.
    void adoptWorkload(std::shared_ptr<DeepSeekV41RunWorkload> workload);
    void setPromptPasses(std::int64_t total, std::int64_t completed, std::optional<RunReplayProgress> replay);
    // Test access: takes the phase snapshot a pass starts with.
    void markPassStart();

private:
    void admit() override;
    void prefill() override;
    DecodePass decodeOne(std::int64_t lastToken) override;
    bool isStopToken(std::int64_t tokenID) const override { return workload_->eosTokenIDs().contains(tokenID); }
    void beginPass() override;
    void passAccepted() override;
    void finishDecode() override;
    std::shared_ptr<const ArtifactRuntimeAuthority> runtimeAuthority() const override;
    std::int64_t unitCount() const override { return workload_ ? workload_->blockCount() : 0; }
    std::int64_t vocabularySize() const override { return workload_ ? workload_->vocabularySize() : 0; }
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const override;
    std::uint64_t chargePeak(const HarnessTelemetry& sample, bool charges) override;
    void completeTelemetry(RunTelemetry& telemetry) const override;
    void recordPassFigures(bool isPrefill, double seconds) override;
    RunPhase phase(const std::string& detail, std::optional<double> fraction) const override;
    void passUnitsCompleted(std::uint64_t tick) override;
    bool holdsWorkload() const override { return workload_ != nullptr; }
    void releaseWorkload() override;
    void closePeak() override;

    void beginExecution();
    // The read pipeline over the decode passes: its counters, the passes' seconds and the split of
    // their time; absent before decoding or without a pipeline.
    std::optional<nlohmann::ordered_json> readPipelineRecord() const;
    std::optional<RunPromptPassProgress> currentPromptPass() const;
    DeepSeekV41HostRetainedMemoryRecord hostRetainedRecord() const;
    const DeepSeekV41ProductMemoryBudget::Policy& policy() const;

    // admit's stages.
    // What the process holds now, read where the run's peak is read (0 where a probe stands for the
    // process or the status cannot be read).
    std::uint64_t heldNow() const;
    std::uint64_t reservation() const;
    // The read pipeline's queue depth, and where it came from ("knob", "settings", "measured" or
    // "default" when the measurement failed).
    std::pair<std::int64_t, std::string> readQueueDepth();
    void startReads();
    std::uint64_t priceRun(std::uint64_t reservation, std::int64_t promptTokens);
    // At a stated scale: the growth the turn's length adds, at the largest prefill pass the budget
    // holds (the first block whole where it must be one pass).
    DeepSeekV41StatedMemoryPlan priceStatedRun(std::int64_t promptTokens) const;
    void applyPins();
    void announce();

    DeepSeekV41EffectiveKnobs knobs_;
    bool enforcesProductMemoryPolicy_ = false;
    bool prefillsFirstBlockInOnePass_ = false;
    std::int64_t prefillPassTokens_ = 0;
    std::int64_t firstBlockTokenCount_ = 0;
    std::int64_t laterBlockTokenCount_ = 0;
    std::int64_t promptPassTotal_ = 0;
    std::int64_t promptPassesCompleted_ = 0;
    std::shared_ptr<StopReasonCancellation> cancellation_;
    std::shared_ptr<DeepSeekV41RunWorkloadFactory> factory_;
    std::shared_ptr<RunBudgetSentry> sentry_;
    std::optional<RunReplayProgress> replay_;
    std::shared_ptr<DeepSeekV41RunWorkload> workload_;
    std::optional<DeepSeekV41ProductMemoryPlan> productMemoryPlan_;
    std::optional<DeepSeekV41StatedMemoryPlan> statedMemoryPlan_;
    std::optional<PinPlan> pinPlan_;
    PassPhaseTrail phases_;
    std::int64_t denseReadAheadDepth_ = 0;
    std::uint64_t denseReadAheadBytes_ = 0;
    std::optional<DeepSeekV4ReadAccountingSnapshot> terminalReadAccounting_;
    // The read pipeline's counters when decoding began and when the workload was released.
    std::optional<ReadPipelineCounters> decodeReadsStart_;
    std::optional<ReadPipelineCounters> terminalReadCounters_;
    std::optional<ReadBufferPages> terminalArenaPages_;
    std::int64_t readQueueDepth_ = 0;
    std::string readQueueDepthSource_;
    std::uint64_t terminalPinnedBytes_ = 0;
    std::uint64_t entryFootprintBytes_ = 0;
    std::int64_t terminalPinnedBlocks_ = 0;
    bool terminalPinsHead_ = false;
    // The one-token step's planned passes when decoding began and before the current pass.
    std::size_t plannedBeforeDecode_ = 0;
    std::size_t plannedBeforePass_ = 0;

    DeepSeekV41RunEngineSettings settings_;
};

}  // namespace corvane
