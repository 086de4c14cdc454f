// One run of the K3 decode runner on the shared decode run: admission (artifact resolution,
// container kind, working sets, prompt length, the product budget floor, or at a stated scale the
// turn's working reserve against the budget), the translated-artifact weight source and the
// routed-expert backend over the run's read pipeline, one prefill pass, then the shared token loop
// to the requested count or a framing token (vocabularies of 163,840 only); admission's events are
// held back until the run is accepted, and a run over its budget is not stopped. The summary and
// its JSON run record (K3RunEngineSummary.cpp) judge the budget on the kernel's high-water mark of
// resident memory over the run (reset when the run begins) where that could be reset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/coded/CodedRunRecorder.hpp"
#include "kimi-k3/admission/K3Container.hpp"
#include "kimi-k3/admission/K3RootedArtifactMirror.hpp"
#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/forward/K3LayerReclaim.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/TinyK3State.hpp"
#include "kimi-k3/runner/K3EffectiveKnobs.hpp"
#include "kimi-k3/runner/K3PassSummary.hpp"
#include "kimi-k3/runner/K3RunMeasurements.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/K3ReadArenaPlan.hpp"
#include "runners/RunPayloadFlowMeter.hpp"
#include "runners/cancellation/StopReasonCancellation.hpp"
#include "runners/engine/DecodeRunEngine.hpp"
#include "runners/peak/RunPeak.hpp"
#include "runners/telemetry/HarnessTelemetrySampler.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"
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

// What a K3 decode runner is made with; each of its runs reads them.
struct K3DecodeRunnerOptions {
    // Read every weight file around the page cache: the weight source's uncached mode and the expert
    // backend's no-cache readers. The run's log says which path was used. Default off.
    bool uncachedReads = false;
    // Finds what an artifact folder holds: the product's resolution unless replaced.
    K3ArtifactResolver resolver = resolveK3Artifact;
    // Called on the decode thread at fixed points of a run; tests cancel runs from here.
    std::function<void(const K3RunCheckpoint&)> testHook;
    // Given every pass's logits of the last position (float32, one per vocabulary id), on the
    // decode thread; for comparing a run with a reference.
    std::function<void(std::int64_t pass, const std::vector<float>& logits)> logitsObserver;
    // Where a run whose request states no queue depth measures it, shared by the runner's runs so
    // that a volume is measured once; absent: measured at the flagship scale (a calibration of the
    // runner's own), the knob's default depth at a stated scale.
    std::shared_ptr<QueueDepthCalibration> queueDepths;
    // The expert read-ahead window of a run whose request states none, from the queue depth the
    // run reads at (stated, or measured once the turn is admitted); absent: the knob's default.
    std::function<std::int64_t(std::int64_t queueDepth)> expertReadAheadForDepth;
    // The device every run's read pipeline reads through (tests plant completion orders with it);
    // absent: io_uring, else reader threads.
    std::function<std::unique_ptr<ReadDevice>()> readDevice;
    // A planted fault for tests: a run with a pin plan reads this pinned layer again every pass.
    std::optional<std::int64_t> faultRereadPinnedLayer;
    // What the process is priced as holding, shared by every run of the runner; its owner (the chat
    // or window that runs the turns) hands in the one its other prices read.
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();
};

struct K3RunEngineSettings {
    // What the runner was made with.
    K3DecodeRunnerOptions options;
    bool usesProductMemoryBudget = false;
    K3Container container = K3Container::raw;  // the container kind the runner serves
    // Where the run's peak reads the kernel's high-water mark.
    ResidentPeakFiles peakFiles;
};

class K3RunEngine final : public DecodeRunEngine {
public:
    // The model checks the cancellation's latch at every layer, so a stop needs nothing of its own.
    K3RunEngine(RunRequest request, RunnerCapabilities capabilities, K3EffectiveKnobs knobs, RunHandleID handle,
                std::shared_ptr<StopReasonCancellation> cancellation, AsyncStream<RunEvent>::Continuation continuation,
                K3RunEngineSettings settings);
    ~K3RunEngine() override;
    K3RunEngine(const K3RunEngine&) = delete;
    K3RunEngine& operator=(const K3RunEngine&) = delete;

    // The thread body: the kernel's peak mark reset where the run begins, then the shared run.
    void execute();

    // Parts of the run, public for their tests.
    using DecodeRunEngine::emit;
    // The run's Accepted event, once; what admission sent before it follows it.
    void accept();
    // The shared teardown with what the K3 teardown shut down and found; every call returns the first.
    K3TeardownRecord teardown();
    RunSummary makeSummary(bool cancelled, const RunTeardownRecord& teardown) override;

private:
    // The model of an admitted run and what its current pass started from.
    struct OpenedRun {
        OpenedRun(const TinyK3Config& config, ArtifactWeightSource& source, FlagshipRoutedExpertBackend& backend)
            : model(config, source, backend) {}

        K3Model model;
        TinyK3State state;
        std::shared_ptr<K3LayerReclaim> reclaim;
        std::uint64_t decodeGrowthBound = 0;
        std::uint64_t prefillGrowthBound = 0;
        std::int64_t reclaimTrims = 0;

        // The current pass.
        std::int64_t pass = 0;
        double layerSeconds = 0;  // of the layer just reported
        K3PassStart start;
        std::uint64_t distinctBefore = 0;
        ByteAccounting bytesBefore;
        std::size_t positions = 0;
        std::int64_t token = 0;
        StepTokenCounts stepCounts;
        std::optional<CodedRunRecord::Pass> codedPass;
        ByteAccounting bytesAfter;
        double reclaimSeconds = 0;
        std::int64_t trimsBefore = 0;
    };

    K3RunEngine(RunRequest request, RunnerCapabilities capabilities, K3EffectiveKnobs knobs, RunHandleID handle,
                std::shared_ptr<StopReasonCancellation> cancellation, AsyncStream<RunEvent>::Continuation continuation,
                K3RunEngineSettings settings, std::shared_ptr<HarnessTelemetrySampler> sampler);

    // MARK: the family's parts of the shared run
    void admit() override;
    void prefill() override;
    DecodePass decodeOne(std::int64_t lastToken) override;
    bool isStopToken(std::int64_t tokenID) const override { return k3EndsReply(config_.vocabSize, tokenID); }
    void beginPass() override;
    void finishDecode() override;
    std::shared_ptr<const ArtifactRuntimeAuthority> runtimeAuthority() const override;
    bool readsVerifiedArtifact() const override { return request_.artifact.runtimeAuthority != nullptr; }
    std::int64_t unitCount() const override { return config_.numHiddenLayers; }
    std::int64_t vocabularySize() const override { return config_.vocabSize; }
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const override;
    std::uint64_t chargePeak(const HarnessTelemetry& sample, bool charges) override;
    void completeTelemetry(RunTelemetry& telemetry) const override;
    void recordPassFigures(bool isPrefill, double seconds) override;
    bool holdsWorkload() const override { return true; }
    void releaseWorkload() override;
    void closePeak() override { peak_->close(); }
    // The model refuses a pass with no finite logit itself, naming the weight that holds the NaN;
    // a pass with some finite logits is counted in the run record.
    void checkPass(std::int64_t, std::int64_t, const std::vector<float>&) const override {}
    // The runner never stops a run for its budget: the summary judges the run's peak.
    bool stopsOverBudget() const override { return false; }
    bool holdsEventsUntilAccepted() const override { return true; }
    void beginDecodePhase(std::int64_t n) override;
    std::string unitProgressDetail(std::int64_t completed, std::int64_t total) const override;
    void tokenSent(bool isPrefill) override;

    // MARK: admission
    void hook(const K3RunCheckpoint& checkpoint) const;
    // At a stated scale: refuses (RunError promptNotSupported) a turn whose working reserve plus the
    // run's floor passes the budget, naming the longest reply that fits. Called before anything of
    // the artifact is read (`whole` false: the floor without the widest layer and the expert pool)
    // and after the layer manifests are read (the whole floor, measured from the manifests and the
    // expert containers' headers, logged and recorded); both before any weight byte is read.
    void admitStatedTurn(std::uint64_t widestLayerBytes, std::uint64_t poolBytes, std::uint64_t codingStagingBytes,
                         bool whole);
    // The run's queue depth: the request's knob, else measured on the volume of the artifact's
    // largest expert container at its read size.
    std::int64_t readQueueDepth(const std::vector<FlagshipLayerStreams>& streams, ExpertFetchGranularity granularity);
    // The translated manifests of a published artifact, or the folder already holding them.
    std::filesystem::path translatedManifests(const K3RunArtifact& artifact,
                                              const std::optional<ModelFileAccess>& fileAccess);
    // The weight source and the expert backend over the run's read pipeline, and their lines.
    void openWeights(const K3RunArtifact& artifact, const std::filesystem::path& translatedDirectory,
                     const std::optional<ModelFileAccess>& fileAccess,
                     FlagshipRoutedExpertBackend::Configuration& backendConfiguration);
    // The working reserve beside the weights, the memory plan's check and the product floor.
    void checkWorkingSets(bool coded, std::uint64_t codingStagingBytes);
    // The model over the opened weights, its layer callback and reclamation, before the prefill.
    void makeModel();

    // What the K3 teardown shut down and found, with the shared teardown's scope and cache.
    K3TeardownRecord k3TeardownRecord(const RunTeardownRecord& shared) const;

    // MARK: passes
    // Names the weight file whose NaN or infinite value left a pass without a finite logit.
    std::string nonFiniteWeightText();
    // Runs the model over `ids` (the prompt or the last token) as one pass.
    DecodePass forward(const std::vector<std::int64_t>& ids);
    void summarisePass(double passSeconds);
    K3ExpertPhaseFigures expertFigures() const;
    ByteAccounting byteSnapshot() const;
    std::optional<RunInstrumentationTelemetry> instrumentationSnapshot() const;
    // The read path taken so far by the open source and backend.
    K3ReadPath currentReadPath() const;
    // The pipeline's device time, overlap and waits so far, as the pass summaries take them.
    std::optional<ReadActivityMeter::Totals> readActivity() const;

    K3EffectiveKnobs knobs_;
    K3RunEngineSettings settings_;
    // Where the weight source and the expert backend count their reads.
    std::shared_ptr<RunPayloadFlowMeter> payloadFlow_;
    // Every telemetry sample of the run, over files found once (the model's layer reclamation reads
    // the next sample's status through it).
    std::shared_ptr<HarnessTelemetrySampler> sampler_;
    // The run's peak: samples above the process's observed lifetime peak when the engine was made,
    // and the kernel's high-water mark, reset again when the run begins.
    std::unique_ptr<RunPeakMeter> peak_;

    // What admission found.
    TinyK3Config config_;
    std::string configOrigin_;
    std::string translatedDirectory_;
    std::string globalsDirectory_;
    double translateSeconds_ = 0;
    double openSeconds_ = 0;
    std::optional<std::uint64_t> statedFloorBytes_;
    std::optional<std::uint64_t> workingReserveBytes_;
    bool containerCoded_ = false;
    // Where the run's weights lie, for messages naming a file.
    struct WeightFolders {
        bool published = false;
        std::filesystem::path root;
        std::filesystem::path globals;
    } weightFolders_;

    // The opened run.
    std::unique_ptr<K3RootedArtifactMirror> rootedMirror_;
    std::unique_ptr<CodedDecodeResources> coding_;
    std::unique_ptr<CodedRunRecorder> codingRecorder_;
    std::unique_ptr<ArtifactWeightSource> source_;
    std::unique_ptr<FlagshipRoutedExpertBackend> backend_;
    // Every weight read of the run, and the counters of them all.
    std::shared_ptr<ReadPipeline> pipeline_;
    std::shared_ptr<K3ReadOrder> readOrder_;
    std::optional<K3ReadArenaPlan> readArena_;
    std::optional<K3ScratchFolder> translatedFolder_;  // this run's own, removed by the teardown
    std::unique_ptr<OpenedRun> opened_;

    // What each pass adds.
    std::vector<StepTokenCounts> decodeStepCounts_;  // what each decode pass cost the step
    std::vector<RunPhaseSummary> phaseSummaries_;
    // The last pass's layer times and routing.
    std::vector<double> layerSeconds_;
    double minimumRelativeRoutingMargin_ = std::numeric_limits<double>::quiet_NaN();
    std::int64_t routingDecisions_ = 0;

    // The teardown's findings.
    std::optional<K3TeardownRecord> teardownRecord_;
    std::optional<ReadPipelineCounters> finalReads_;
    std::optional<ReadBufferPages> finalArenaPages_;
    std::optional<CodedRunRecord> terminalCoding_;
    std::optional<K3TerminalRuntime> terminalRuntime_;
    K3ReadPath readPath_;
};

}  // namespace corvane
