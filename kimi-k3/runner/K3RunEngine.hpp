// One run of the K3 decode runner, on the run's decode thread: admission (artifact resolution,
// container kind, working sets, prompt length, the product budget floor, or at a stated scale the
// turn's working reserve against the budget), the translated-artifact weight source and the
// routed-expert backend over the run's read pipeline, one prefill pass and greedy one-token decode
// passes until the requested count, a framing token (vocabularies of 163,840 only), cancellation or
// a failure; progress events throughout (admission's held back until the run is accepted); then
// the teardown and the summary with its JSON run record, whose peak is the kernel's high-water mark
// of resident memory over the run (reset when the run begins) where that could be reset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/coded/CodedRunRecorder.hpp"
#include "kimi-k3/admission/K3RootedArtifactMirror.hpp"
#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/runner/K3EffectiveKnobs.hpp"
#include "kimi-k3/runner/K3PassSummary.hpp"
#include "kimi-k3/runner/K3RunMeasurements.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/K3ReadArenaPlan.hpp"
#include "runners/RunPayloadFlowMeter.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runners/telemetry/HarnessTelemetrySampler.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "storage/pipeline/ReadActivityMeter.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {

// What the run needs to know of an artifact folder before it opens a weight.
struct K3RunArtifact {
    bool published = false;                     // published layer streams, to be translated
    std::filesystem::path publishedRoot;        // with `published`
    std::filesystem::path translatedDirectory;  // without `published`
    std::filesystem::path globalsDirectory;
    std::optional<ArtifactWeightSource::GlobalFiles> globalFiles;
    bool coded = false;
    TinyK3Config config;
    std::string configOrigin;
    // How the run opens the artifact's weight files when no runtime authority roots them; absent:
    // the default access.
    std::optional<ModelFileAccess> fileAccess;
};

// Whether choosing `token` ends the reply: framing tokens 163,585, 163,586 and 163,588 (not 163,587),
// and only for the flagship vocabulary of 163,840 entries.
bool k3EndsReply(std::int64_t vocabSize, std::int64_t token);

// Resolves a request's artifact reference, reading through `fileAccess` when given; throws RunError
// (or the configuration's errors).
using K3ArtifactResolver =
    std::function<K3RunArtifact(const ArtifactReference&, const std::optional<ModelFileAccess>& fileAccess)>;

// The product's resolution of a K3 artifact folder (translated or published shape, globals, coded
// detection, configuration sources).
K3RunArtifact resolveK3Artifact(const ArtifactReference& reference, const std::optional<ModelFileAccess>& fileAccess);

// A fixed point of a run where tests may act (cancel the run): before the opening, when a
// stated-scale turn's admission decides (with the weight bytes read so far and whether it refuses),
// and after layer `layer` of pass `pass`.
struct K3RunCheckpoint {
    enum class Kind { beforeOpening, admission, layerCompleted };
    Kind kind = Kind::beforeOpening;
    std::int64_t pass = -1;
    std::int64_t layer = -1;
    std::uint64_t weightBytesRead = 0;  // with `admission`
    bool refused = false;               // with `admission`
};

struct K3RunEngineSettings {
    bool usesProductMemoryBudget = false;
    bool coded = false;  // the container kind the runner serves
    ArtifactLayout layout = ArtifactLayout::k3FlagshipLayerStreams;
    bool uncachedReads = false;
    K3ArtifactResolver resolver = resolveK3Artifact;
    std::function<void(const K3RunCheckpoint&)> testHook;
    // Where the run's peak reads the kernel's high-water mark; tests point these elsewhere.
    ResidentPeakFiles peakFiles;
    // What the process is priced as holding; its owner (the chat or window that runs the turns)
    // hands it in, so every price of its turns reads one figure. A runner made without one has its own.
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();
    // Given every pass's logits of the last position, on the decode thread.
    std::function<void(std::int64_t pass, const std::vector<float>& logits)> logitsObserver;
    // Where the queue depth of a run whose request states none is measured (and remembered for the
    // runner's later runs); absent: the knob's default depth.
    std::shared_ptr<QueueDepthCalibration> queueDepths;
    // The expert read-ahead of a run whose request states none, from the run's queue depth; absent:
    // the knob's default.
    std::function<std::int64_t(std::int64_t queueDepth)> expertReadAheadForDepth;
    // The device the run's read pipeline reads through; absent: io_uring, else reader threads.
    std::function<std::unique_ptr<ReadDevice>()> readDevice;
    // A planted fault for tests: with a pin plan, this pinned layer is read again every pass.
    std::optional<std::int64_t> faultRereadPinnedLayer;
};

class K3RunEngine {
public:
    using TeardownRecord = K3TeardownRecord;
    using TerminalRuntime = K3TerminalRuntime;
    using PassStart = K3PassStart;

    struct DecodeReport {
        double translateSeconds = 0;
        double openSeconds = 0;
        std::vector<double> layerSeconds;
        std::vector<float> logits;
        double minimumRelativeRoutingMargin = std::numeric_limits<double>::quiet_NaN();
        std::int64_t routingDecisions = 0;
        std::string translatedDirectory;
        std::string globalsDirectory;
        std::string configOrigin;
    };

    K3RunEngine(RunRequest request, RunnerCapabilities capabilities, K3EffectiveKnobs knobs, RunHandleID handle,
                std::shared_ptr<RunCancellationLatch> latch, AsyncStream<RunEvent>::Continuation continuation,
                std::shared_ptr<RunPayloadFlowMeter> payloadFlow, K3RunEngineSettings settings);
    ~K3RunEngine();
    K3RunEngine(const K3RunEngine&) = delete;
    K3RunEngine& operator=(const K3RunEngine&) = delete;

    // The thread body: runs, closes, and always ends the event stream.
    void execute();

    // Parts of the run, public for their tests.
    void emit(RunEvent event);
    void accept();
    void layerCompleted(std::int64_t layerIndex, std::int64_t layerCount, double seconds);
    RunTelemetry telemetry(const std::string& phase, std::optional<RunGenerationStage> stage);
    ByteAccounting byteSnapshot() const;
    std::optional<RunInstrumentationTelemetry> instrumentationSnapshot() const;
    TeardownRecord teardown();
    RunSummary summary(const std::optional<DecodeReport>& report, bool cancelled, const TeardownRecord& record);
    // The run's peak so far against its budget: the kernel's mark when it was reset for this run.
    RunPeak runPeak() const;
    // Names the weight file whose NaN or infinite value left a pass without a finite logit.
    std::string nonFiniteWeightText();
    // At a stated scale: refuses (RunError promptNotSupported) a turn whose working reserve plus the
    // run's floor passes the budget, naming the longest reply that fits. Called before anything of
    // the artifact is read (`whole` false: the floor without the widest layer and the expert pool)
    // and after the layer manifests are read (the whole floor, measured from the manifests and the
    // expert containers' headers, logged and recorded); both before any weight byte is read.
    void admitStatedTurn(const TinyK3Config& config, std::uint64_t widestLayerBytes, std::uint64_t poolBytes,
                         std::uint64_t cacheAndLogitBytes, std::uint64_t codingStagingBytes, bool whole);
    // The tensor cache's limit and one logit chunk (no more rows than the vocabulary), in bytes.
    std::uint64_t statedCacheAndLogitBytes(const TinyK3Config& config) const;
    const std::vector<ThermalTransition>& thermalTrail() const { return thermalTrail_; }

private:
    struct StepResult {
        std::int64_t token = 0;
        std::vector<float> logits;
        std::int64_t routingDecisions = 0;
        double minimumRelativeRoutingMargin = 0;
    };

    DecodeReport run();
    void log(const std::string& line) { emit({RunEvent::Log{line}}); }
    void checkLatch() const { latch_->throwIfCancelled(); }
    void hook(const K3RunCheckpoint& checkpoint) const;
    StepResult step(K3Model& model, const std::vector<std::int64_t>& ids, TinyK3State& state);
    void summarisePass(const std::optional<PassStart>& start, const K3Model& model, std::int64_t passIndex,
                       const std::optional<CodedRunRecord::Pass>& coded, double passSeconds);
    K3ExpertPhaseFigures expertFigures() const;
    // The read path taken so far by the open source and backend.
    K3ReadPath currentReadPath() const;
    // The pipeline's device time, overlap and waits so far, as the pass summaries take them.
    std::optional<ReadActivityMeter::Totals> readActivity() const;
    // The run's queue depth: the request's knob, else measured on the volume of the artifact's
    // largest expert container at its read size.
    std::int64_t readQueueDepth(const std::vector<FlagshipLayerStreams>& streams, FetchGranularity granularity);
    double secondsSinceStart() const;

    RunRequest request_;
    RunnerCapabilities capabilities_;
    K3EffectiveKnobs knobs_;
    RunHandleID handle_;
    std::shared_ptr<RunCancellationLatch> latch_;
    AsyncStream<RunEvent>::Continuation continuation_;
    std::shared_ptr<RunPayloadFlowMeter> payloadFlow_;
    K3RunEngineSettings settings_;
    SystemTime started_;
    std::uint64_t startedTick_ = 0;

    std::string phaseName_ = "starting";
    RunGenerationStage generationStage_ = RunGenerationStage::preparing;
    std::vector<ThermalTransition> thermalTrail_;
    // The run's peak: samples above the process's observed lifetime peak when the engine was made,
    // and the kernel's high-water mark, reset again when the run begins.
    std::unique_ptr<RunPeakMeter> peak_;
    // Every telemetry sample of the run, over files found once.
    HarnessTelemetrySampler sampler_;
    std::optional<std::uint64_t> statedFloorBytes_;
    std::optional<std::uint64_t> workingReserveBytes_;
    std::vector<std::int64_t> tokenIDs_;
    std::optional<ByteAccounting> completedTokenBytes_;
    std::optional<ByteAccounting> prefillBytes_;
    std::vector<double> passSeconds_;
    std::vector<StepTokenCounts> decodeStepCounts_;  // what each decode pass cost the step
    std::vector<RunPhaseSummary> phaseSummaries_;
    bool accepted_ = false;
    std::vector<RunEvent> preAcceptanceEvents_;

    std::unique_ptr<K3RootedArtifactMirror> rootedMirror_;
    std::unique_ptr<CodedDecodeResources> coding_;
    std::unique_ptr<CodedRunRecorder> codingRecorder_;
    std::unique_ptr<ArtifactWeightSource> source_;
    std::unique_ptr<FlagshipRoutedExpertBackend> backend_;
    // Every weight read of the run, and the counters of them all.
    std::shared_ptr<ReadPipeline> pipeline_;
    std::shared_ptr<K3ReadOrder> readOrder_;
    std::optional<K3ReadArenaPlan> readArena_;
    // The pipeline's counters and arena pages when it was shut down.
    std::optional<ReadPipelineCounters> finalReads_;
    std::optional<ReadBufferPages> finalArenaPages_;
    std::optional<K3ScratchFolder> translatedFolder_;  // this run's own, removed by the teardown
    bool containerCoded_ = false;
    std::optional<CodedRunRecord> terminalCoding_;
    std::optional<TerminalRuntime> terminalRuntime_;
    std::optional<TeardownRecord> teardownRecord_;
    std::optional<EnvironmentReport> environment_;
    K3ReadPath readPath_;
    // Where the run's weights lie, for messages naming a file.
    struct WeightFolders {
        bool published = false;
        std::filesystem::path root;
        std::filesystem::path globals;
    } weightFolders_;
};

}  // namespace corvane
