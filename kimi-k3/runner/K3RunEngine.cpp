#include "kimi-k3/runner/K3RunEngine.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "experts/step/StepTokenText.hpp"
#include "kimi-k3/admission/K3ArtifactResolution.hpp"
#include "kimi-k3/admission/K3ManifestFloor.hpp"
#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"
#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "kimi-k3/forward/K3GenerationStateMemory.hpp"
#include "kimi-k3/forward/K3LayerReclaim.hpp"
#include "kimi-k3/runner/K3NonFiniteWeights.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "kimi-k3/runner/K3RunText.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "platform/text/NumberText.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ThermalState.hpp"
#include "tensor/memory/Allocator.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

namespace corvane {

namespace {

ThermalStateName currentThermalState() {
    return thermalStateNameFromRawValue(ThermalState::currentName(CachedThermalZones::shared()))
        .value_or(ThermalStateName::unknown);
}

std::uint64_t nonNegative(std::size_t bytes) { return static_cast<std::uint64_t>(bytes); }

const std::vector<std::int64_t>* promptIDs(const RunRequest& request) {
    if (const auto* ids = std::get_if<Prompt::TokenIDs>(&request.prompt.value)) return &ids->ids;
    return nullptr;
}

double sumRunEngine(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

// A fresh folder for this run's translated manifests, readable by the owner only and marked in use
// by its lock; folders of earlier runs whose owner is gone (a crash, a kill) are cleared away first.
K3ScratchFolder makeTranslatedFolder(const std::filesystem::path& workingDirectory) {
    std::filesystem::create_directories(workingDirectory);
    removeAbandonedK3ScratchFolders(workingDirectory);
    return K3ScratchFolder::create(workingDirectory, K3ScratchFolder::translatedPrefix);
}

}  // namespace

K3RunArtifact resolveK3Artifact(const ArtifactReference& reference, const std::optional<ModelFileAccess>& fileAccess) {
    const K3ArtifactResolution resolution = K3ArtifactResolution::resolve(reference, fileAccess);
    K3RunArtifact artifact;
    if (const auto* published = std::get_if<K3ArtifactResolution::Published>(&resolution.shape)) {
        artifact.published = true;
        artifact.publishedRoot = published->root;
    } else {
        artifact.translatedDirectory = std::get<K3ArtifactResolution::Translated>(resolution.shape).directory;
    }
    artifact.globalsDirectory = resolution.globals;
    artifact.globalFiles = ArtifactWeightSource::GlobalFiles{
        resolution.globalFiles.embedTokens, resolution.globalFiles.lmHead, resolution.globalFiles.final};
    artifact.coded = resolution.coded;
    artifact.config = resolution.config;
    artifact.configOrigin = resolution.configOrigin;
    return artifact;
}

bool k3EndsReply(std::int64_t vocabSize, std::int64_t token) {
    constexpr std::int64_t framingVocabularySize = 163'840;
    return vocabSize == framingVocabularySize && (token == 163'585 || token == 163'586 || token == 163'588);
}

K3RunEngine::K3RunEngine(RunRequest request, RunnerCapabilities capabilities, K3EffectiveKnobs knobs,
                         RunHandleID handle, std::shared_ptr<RunCancellationLatch> latch,
                         AsyncStream<RunEvent>::Continuation continuation,
                         std::shared_ptr<RunPayloadFlowMeter> payloadFlow, K3RunEngineSettings settings)
    : request_(std::move(request)),
      capabilities_(std::move(capabilities)),
      knobs_(knobs),
      handle_(handle),
      latch_(std::move(latch)),
      continuation_(std::move(continuation)),
      payloadFlow_(std::move(payloadFlow)),
      settings_(std::move(settings)),
      started_(std::chrono::system_clock::now()),
      startedTick_(MonotonicClock::nowNanoseconds()) {
    const HarnessTelemetry sample = sampler_.sample(request_.memoryBudgetBytes);
    peak_ = std::make_unique<RunPeakMeter>(sample.peakFootprintBytes, settings_.peakFiles);
}

K3RunEngine::~K3RunEngine() { (void)teardown(); }

double K3RunEngine::secondsSinceStart() const { return MonotonicClock::secondsSince(startedTick_); }

void K3RunEngine::hook(const K3RunCheckpoint& checkpoint) const {
    if (settings_.testHook) settings_.testHook(checkpoint);
}

void K3RunEngine::execute() {
    // The kernel's mark counts from here, where the run begins.
    peak_->reopen();
    thermalTrail_.push_back({currentThermalState(), 0, phaseName_});
    // The interval closes before the stream ends, so that the caller's next run may reset the mark.
    try {
        DecodeReport report = run();
        const TeardownRecord record = teardown();
        RunSummary s = summary(report, false, record);
        peak_->close();
        continuation_.yield({RunEvent::Finished{std::move(s)}});
        continuation_.finish();
    } catch (const RunError& error) {
        const TeardownRecord record = teardown();
        if (std::holds_alternative<RunError::Cancelled>(error.errorCase())) {
            RunSummary s = summary(std::nullopt, true, record);
            peak_->close();
            continuation_.yield({RunEvent::Cancelled{std::move(s)}});
            continuation_.finish();
        } else {
            peak_->close();
            continuation_.finish(std::current_exception());
        }
    } catch (...) {
        (void)teardown();
        peak_->close();
        continuation_.finish(std::current_exception());
    }
}

K3RunEngine::DecodeReport K3RunEngine::run() {
    DecodeReport report;
    hook({K3RunCheckpoint::Kind::beforeOpening});
    checkLatch();
    const std::string rootPath = request_.artifact.root.string();
    environment_ = EnvironmentReport::capture(rootPath);

    // A verified artifact is read only through its runtime authority, behind a private mirror.
    ArtifactReference reference = request_.artifact;
    std::optional<ModelFileAccess> fileAccess;
    if (request_.artifact.runtimeAuthority) {
        rootedMirror_ = std::make_unique<K3RootedArtifactMirror>(request_.artifact, request_.workingDirectory);
        reference = rootedMirror_->reference();
        fileAccess = rootedMirror_->fileAccess();
    }
    if (!settings_.resolver) {
        throw RunError(RunError::ArtifactNotReady{"this runner was made without an artifact resolver"});
    }
    const K3RunArtifact artifact = settings_.resolver(reference, fileAccess);
    if (!fileAccess) fileAccess = artifact.fileAccess;
    report.globalsDirectory = artifact.globalsDirectory.string();
    report.configOrigin = artifact.configOrigin;
    if (artifact.coded != settings_.coded) {
        throw RunError(RunError::ArtifactLayoutMismatch{settings_.layout, rootPath});
    }
    containerCoded_ = artifact.coded;
    weightFolders_ = {artifact.published, artifact.published ? artifact.publishedRoot : artifact.translatedDirectory,
                      artifact.globalsDirectory};
    const TinyK3Config& config = artifact.config;
    log("artifact: " + rootPath);

    std::uint64_t codingStagingBytes = 0;
    if (artifact.coded) {
        const auto& policy = K3ProductMemoryBudget::currentPolicy();
        const CodedStagingBudget staging = policy.codingStaging;
        codingStagingBytes = policy.codingStagingBytes();
        coding_ = std::make_unique<CodedDecodeResources>(staging, QoSClass::userInitiated);
        codingRecorder_ = std::make_unique<CodedRunRecorder>(*coding_);
        log("coded container (ADR-0025): " + std::string(CodedRegionFormat::codecName) + ", decoder libzstd " +
            libzstdVersionString() + ", staging " + formatByteCount(codingStagingBytes) + " (" +
            std::to_string(staging.deterministicReads) + " deterministic and " + std::to_string(staging.expertReads) +
            " expert reads in flight, " + std::to_string(staging.decodeWorkers) + " decode worker" +
            (staging.decodeWorkers == 1 ? "" : "s") + ")");
    }
    log("budget: " + formatByteCount(request_.memoryBudgetBytes) + " declared, MLX cache " +
        formatByteCount(static_cast<std::uint64_t>(std::max<std::int64_t>(knobs_.mlxCacheLimitBytes, 0))) +
        ", lm_head chunk " + std::to_string(knobs_.logitChunkRows) + " rows");
    log("config (" + artifact.configOrigin + "): " + std::to_string(config.numHiddenLayers) + " layers, " +
        std::to_string(config.numExperts) + " experts top-" + std::to_string(config.numExpertsPerToken) + ", hidden " +
        std::to_string(config.hiddenSize));
    tensor::set_cache_limit(static_cast<std::size_t>(std::max<std::int64_t>(knobs_.mlxCacheLimitBytes, 0)));
    tensor::clear_cache();

    // At a stated scale, a turn whose reserve passes the budget with the part of the floor known
    // before anything of the artifact is read is refused here, before its manifests are translated.
    const bool statesItsBudget = !settings_.usesProductMemoryBudget && !request_.pinPlan;
    if (statesItsBudget) admitStatedTurn(config, 0, 0, statedCacheAndLogitBytes(config), codingStagingBytes, false);

    std::filesystem::path translatedDirectory;
    if (artifact.published) {
        emit({RunEvent::Phase{{"translating", RunGenerationStage::preparing, std::nullopt,
                               std::to_string(config.numHiddenLayers) + " manifests", std::nullopt, std::nullopt}}});
        translatedFolder_.emplace(makeTranslatedFolder(request_.workingDirectory));
        translatedDirectory = translatedFolder_->path();
        const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
        const auto translated =
            PublishedArtifactLayout::validate(artifact.publishedRoot.string(), translatedDirectory.string(), config,
                                              rootedMirror_ ? PublishedArtifactLayout::BlobReference::artifactReference
                                                            : PublishedArtifactLayout::BlobReference::absolutePath,
                                              fileAccess);
        report.translateSeconds = MonotonicClock::secondsSince(t0);
        log("translated: " + std::to_string(translated.layers) + " layers (" + std::to_string(translated.denseLayers) +
            " dense, " + std::to_string(translated.moeLayers) + " MoE), " + std::to_string(translated.experts) +
            " experts, " + formatByteCount(static_cast<std::uint64_t>(translated.manifestBytes)) + " JSON");
    } else {
        translatedDirectory = artifact.translatedDirectory;
        log("translated manifests: " + translatedDirectory.string() + " (already present)");
    }
    report.translatedDirectory = translatedDirectory.string();
    checkLatch();

    FlagshipRoutedExpertBackend::Configuration backendConfiguration;
    backendConfiguration.granularity =
        knobs_.granularity == ExpertFetchGranularity::perTile ? FetchGranularity::perTile : FetchGranularity::perExpert;
    backendConfiguration.queueDepth = knobs_.queueDepth;
    backendConfiguration.readAhead = knobs_.expertReadAhead;
    backendConfiguration.prefetchExpertReads = true;
    backendConfiguration.expertsPerDispatch = knobs_.expertsPerDispatch < 2 ? 1 : knobs_.expertsPerDispatch;

    // At a stated scale the whole floor is known from the layer manifests and the expert
    // containers' headers: the turn is admitted against it here, before the opening reads a weight.
    std::uint64_t admittedWidestLayerBytes = 0;
    std::uint64_t admittedPoolBytes = 0;
    if (statesItsBudget) {
        const K3ManifestFloor measured = K3ManifestFloor::measure(
            translatedDirectory.string(), config, backendConfiguration.granularity, fileAccess, coding_.get());
        admittedWidestLayerBytes = measured.widestResidentLayerBytes;
        admittedPoolBytes = measured.readArena.arenaBytes();
        admitStatedTurn(config, admittedWidestLayerBytes, admittedPoolBytes, statedCacheAndLogitBytes(config),
                        codingStagingBytes, true);
    }

    emit({RunEvent::Phase{{"opening", RunGenerationStage::preparing, std::nullopt,
                           std::to_string(config.numHiddenLayers) + " layer streams", std::nullopt, std::nullopt}}});
    const std::uint64_t openingStart = MonotonicClock::nowNanoseconds();
    const std::int64_t depth = knobs_.deterministicReadAheadLayers;
    ArtifactWeightSource::Configuration sourceConfiguration;
    if (request_.pinPlan) {
        sourceConfiguration = ArtifactWeightSource::checkMemoryPlan(*request_.pinPlan, depth);
        sourceConfiguration.rereadPinnedLayer = settings_.faultRereadPinnedLayer;
        log("memory plan: " + std::to_string(request_.pinPlan->pinnedLayers.size()) + " deterministic layers pinned, " +
            formatByteCount(request_.pinPlan->pinnedBytes) + " resident, " +
            formatByteCount(request_.pinPlan->readAheadReserveBytes) + " read-ahead reserve");
    } else {
        sourceConfiguration.deterministicReadAhead = depth;
        if (depth >= 1) sourceConfiguration.budgetBytes = request_.memoryBudgetBytes;
        sourceConfiguration.reserveBytes = knobs_.readAheadReserveBytes;
    }
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = translatedDirectory.string();
    opening.globalsDirectory = artifact.globalsDirectory.string();
    opening.config = config;
    opening.globalFiles = artifact.globalFiles;
    opening.fileAccess = fileAccess;
    opening.configuration = sourceConfiguration;
    opening.successfulReadObserver = [meter = payloadFlow_](std::uint64_t bytes) {
        meter->record(RunPayloadFlowMeter::Flow::deterministic, bytes);
    };
    opening.decodeResources = coding_.get();
    opening.uncachedReads = settings_.uncachedReads;
    readOrder_ = std::make_shared<K3ReadOrder>(config.numHiddenLayers);
    opening.order = readOrder_;
    // The run's one read pipeline, priced from the manifests the source loads: every weight byte
    // of the run lands in its arena.
    opening.makePipeline = [&](const std::vector<FlagshipLayerStreams>& streams) {
        const K3ReadArenaPlan plan =
            K3ReadArenaPlan::of(streams, backendConfiguration.granularity, config.numExpertsPerToken);
        const std::int64_t queueDepth = readQueueDepth(streams, backendConfiguration.granularity);
        pipeline_ = std::make_shared<ReadPipeline>(plan.pipelineConfiguration(queueDepth, settings_.uncachedReads),
                                                   settings_.readDevice ? settings_.readDevice() : nullptr);
        readArena_ = plan;
        knobs_.queueDepth = queueDepth;
        backendConfiguration.queueDepth = queueDepth;
        if (!request_.knobs.expertReadAhead && settings_.expertReadAheadForDepth) {
            knobs_.expertReadAhead = settings_.expertReadAheadForDepth(queueDepth);
            backendConfiguration.readAhead = knobs_.expertReadAhead;
        }
        return pipeline_;
    };
    source_ = ArtifactWeightSource::open(std::move(opening));
    {
        const ReadPipelineCounters counters = pipeline_->counters();
        const ReadBufferPages pages = pipeline_->arenaPages();
        log("read pipeline: " + counters.engine + ", queue depth " + std::to_string(counters.queueDepth) + ", arena " +
            formatByteCount(static_cast<std::uint64_t>(counters.arenaBytes)) + " (routed reads " +
            formatByteCount(readArena_->expertTermBytes) + ", dense reads 2 x " +
            formatByteCount(readArena_->denseTermBytes) + ", head and embedding pieces 2 x " +
            formatByteCount(readArena_->globalTermBytes) + "; read-ahead " +
            formatByteCount(static_cast<std::uint64_t>(counters.readAheadBytes)) + "), " + pages.backing +
            (pages.fallbackReason ? " (" + *pages.fallbackReason + ")" : std::string()) +
            (counters.registeredArena ? ", registered with the ring" : ""));
    }
    log(std::string("reads: ") + (settings_.uncachedReads ? "around the page cache (O_DIRECT where aligned, else "
                                                            "dropped from the page cache after the read)"
                                                          : "through the page cache"));

    if (depth > 0) {
        const auto schedule = source_->readAheadSchedule();
        const auto skipped = K3RunMeasurements::skippedLayers(schedule);
        std::string line = "deterministic read-ahead: depth " + std::to_string(depth) + ", reserve " +
                           formatByteCount(knobs_.readAheadReserveBytes) + ", " +
                           std::to_string(schedule.size() - skipped.size()) + "/" + std::to_string(schedule.size()) +
                           " pairs fit";
        if (!skipped.empty()) line += ", skipping layers " + K3RunMeasurements::bracketedList(skipped);
        log(line);
    }

    backend_ = std::make_unique<FlagshipRoutedExpertBackend>(
        source_->streams(), backendConfiguration, pipeline_, readOrder_,
        [meter = payloadFlow_](std::uint64_t bytes) { meter->record(RunPayloadFlowMeter::Flow::expert, bytes); });

    // Working sets of the run beside its weights.
    const auto logitRows = checkedMultiply(static_cast<std::uint64_t>(std::max<std::int64_t>(knobs_.logitChunkRows, 0)),
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(config.hiddenSize, 0)));
    const auto logitBytes = logitRows && *logitRows <= (std::uint64_t{1} << 62) - 1
                                ? checkedMultiply(*logitRows, std::uint64_t{4})
                                : std::nullopt;
    const auto cacheAndLogit =
        logitBytes
            ? checkedAdd(static_cast<std::uint64_t>(std::max<std::int64_t>(knobs_.mlxCacheLimitBytes, 0)), *logitBytes)
            : std::nullopt;
    if (!cacheAndLogit) {
        throw TinyK3Error::configuration("the effective cache and logit-chunk working set exceeds UInt64.max");
    }
    const auto stated = checkedAdd(*cacheAndLogit, codingStagingBytes);
    if (!stated) throw TinyK3Error::configuration("the coded working set exceeds UInt64.max");
    std::uint64_t workingReserve = *stated;

    const auto* ids = promptIDs(request_);
    if (ids != nullptr && config.maximumPositionCount) {
        const auto positions = checkedAdd(static_cast<std::int64_t>(ids->size()), request_.maximumNewTokens - 1);
        if (!positions || *positions > *config.maximumPositionCount) {
            throw RunError(RunError::PromptNotSupported{
                "the prompt (" + std::to_string(ids->size()) + " ids) and the requested reply (" +
                std::to_string(request_.maximumNewTokens) + " tokens) pass the K3 configuration's " +
                std::to_string(*config.maximumPositionCount) + " positions"});
        }
    }
    if (settings_.usesProductMemoryBudget) {
        if (ids == nullptr) throw RunError(RunError::PromptNotSupported{"K3DecodeRunner carries no vocabulary"});
        const auto& policy = K3ProductMemoryBudget::currentPolicy();
        const auto state = K3GenerationStateMemory::init(config);
        const std::int64_t positions = K3ProductMemoryBudget::cachedPositionCount(
            static_cast<std::int64_t>(ids->size()), request_.maximumNewTokens);
        const std::uint64_t stateBytes = state.totalBytes(positions);
        const auto product =
            checkedAdd(checkedAdd(policy.reserveBytes(request_.maximumNewTokens), stateBytes), codingStagingBytes);
        if (!product) throw TinyK3Error::configuration("the product working reserve exceeds UInt64.max");
        workingReserve = std::max(*product, workingReserve);
        log("product state reserve: " + formatByteCount(workingReserve) + " (KDA " + formatByteCount(state.kdaBytes) +
            ", MLA " + formatByteCount(state.mlaBytesPerCachedPosition) + "/position" +
            (artifact.coded ? ", coding staging " + formatByteCount(codingStagingBytes) : std::string()) + ")");
    }
    // The read arena stands where the routed-expert pool stood in the plan's floor.
    const std::uint64_t poolBytes = readArena_->arenaBytes();
    source_->validateMemoryPlan(poolBytes, workingReserve);
    if (settings_.usesProductMemoryBudget && !request_.pinPlan) {
        const auto floor =
            checkedAdd(checkedAdd(source_->widestResidentLayerBytes().value_or(0), poolBytes), workingReserve);
        if (!floor) throw TinyK3Error::configuration("the product working floor exceeds UInt64.max");
        if (request_.memoryBudgetBytes < *floor) {
            throw RunError(RunError::BudgetBelowMinimum{request_.memoryBudgetBytes, *floor, ModelID{"kimi-k3"}});
        }
    }

    if (statesItsBudget) {
        // The opened files measure as their manifests did, unless they changed in between: then the
        // turn is admitted again against what was opened.
        const std::uint64_t widest = source_->widestResidentLayerBytes().value_or(0);
        if (widest != admittedWidestLayerBytes || poolBytes != admittedPoolBytes) {
            log("stated budget: the opened artifact measures differently from its manifests; admitting again");
            admitStatedTurn(config, widest, poolBytes, statedCacheAndLogitBytes(config), codingStagingBytes, true);
        }
    }

    accept();
    report.openSeconds = MonotonicClock::secondsSince(openingStart);
    log("read arena: " + formatByteCount(poolBytes) + " (granularity " + granularityName(knobs_.granularity) +
        ", queue depth " + std::to_string(knobs_.queueDepth) + ")");
    checkLatch();

    K3Model model(config, *source_, *backend_);
    model.logitChunkRows = knobs_.logitChunkRows;
    model.captureDiagnosticTensors = false;
    model.planSteps = true;
    // Layer boundaries trim only once the footprint has grown by a bound or nears the budget.
    // The boundary's last status read is the one the layer's telemetry sample takes right after it.
    const auto reclaim = std::make_shared<K3LayerReclaim>(
        K3LayerReclaim::Policy::forBudget(request_.memoryBudgetBytes, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                                          knobs_.mlxCacheLimitBytes, 0))),
        [this]() -> std::optional<std::uint64_t> {
            const std::optional<ProcessStatus> status = sampler_.readStatusForNextSample();
            return status ? status->footprintBytes() : std::nullopt;
        });
    model.layerBoundaryMemoryReclaimer = [reclaim] { (void)(*reclaim)(); };
    const std::uint64_t decodeGrowthBound = reclaim->policy().growthBoundBytes;
    // A stated budget prices the prefill's working memory as a whole: the prefill's boundaries let
    // that much pass, so each layer reuses the pages the one before it freed.
    const std::uint64_t prefillGrowthBound =
        !settings_.usesProductMemoryBudget && ids != nullptr && !ids->empty()
            ? std::max(decodeGrowthBound,
                       K3StatedRunBudget::prefillBytes(config, static_cast<std::int64_t>(ids->size())))
            : decodeGrowthBound;
    const std::int64_t layerCount = config.numHiddenLayers;
    std::int64_t pass = 0;
    model.onLayerCompleted = [this, layerCount, &pass](std::int64_t layer, double seconds) {
        hook({K3RunCheckpoint::Kind::layerCompleted, pass, layer});
        layerCompleted(layer, layerCount, seconds);
    };
    if (ids == nullptr) throw RunError(RunError::PromptNotSupported{"K3DecodeRunner carries no vocabulary"});
    // A stated budget prices what the prefill's routed products keep of their tasks' blocks and
    // prepared rows.
    if (!settings_.usesProductMemoryBudget) {
        model.prefillTaskBlockBytes = K3StatedRunBudget::prefillTaskBlockBytes(static_cast<std::int64_t>(ids->size()));
        model.prefillPreparedRowBytes =
            K3StatedRunBudget::prefillPreparedRowBytes(config, static_cast<std::int64_t>(ids->size()));
    }

    TinyK3State state;
    std::int64_t reclaimTrims = 0;
    for (pass = 0; pass < request_.maximumNewTokens; ++pass) {
        checkLatch();
        phaseName_ = pass == 0 ? "prefill" : "decode " + std::to_string(pass);
        generationStage_ = pass == 0 ? RunGenerationStage::prefill : RunGenerationStage::decode;
        emit({RunEvent::Phase{
            {phaseName_, generationStage_, 0.0, "layer 0/" + std::to_string(layerCount), std::nullopt, std::nullopt}}});
        const std::optional<PassStart> start =
            PassStart::of(expertFigures(), source_->readAheadMetrics(), readActivity());
        if (codingRecorder_) codingRecorder_->beginPass();
        // Each token's forward is a pass of the read pipeline: a weight file it holds open is
        // rechecked at the pass's first read of it, so a file changed meanwhile ends the turn there.
        pipeline_->beginPass();
        const std::uint64_t distinctBefore = backend_->distinctExpertBytes();
        const ByteAccounting bytesBefore = byteSnapshot();
        const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
        const std::vector<std::int64_t> input = pass == 0 ? *ids : std::vector<std::int64_t>{tokenIDs_.back()};
        model.step().beginToken();
        reclaim->setGrowthBound(pass == 0 ? prefillGrowthBound : decodeGrowthBound);
        StepResult result = step(model, input, state);
        const double passSeconds = MonotonicClock::secondsSince(t0);
        const StepTokenCounts stepCounts = model.step().endToken();
        if (pass > 0) decodeStepCounts_.push_back(stepCounts);
        const std::optional<CodedRunRecord::Pass> codedPass =
            codingRecorder_ ? codingRecorder_->endPass(pass, passSeconds) : std::nullopt;
        const double reclaimSeconds = sumRunEngine(model.lastLayerReclaimSeconds);
        const std::int64_t trimsBefore = reclaimTrims;
        reclaimTrims = reclaim->trimCount();

        if (settings_.logitsObserver) settings_.logitsObserver(pass, result.logits);
        report.logits = std::move(result.logits);
        report.minimumRelativeRoutingMargin = result.minimumRelativeRoutingMargin;
        report.routingDecisions = result.routingDecisions;
        passSeconds_.push_back(passSeconds);
        completedTokenBytes_ = byteSnapshot();
        if (pass == 0) prefillBytes_ = completedTokenBytes_;
        tokenIDs_.push_back(result.token);
        continuation_.yield(
            {RunEvent::Token{{pass, result.token, std::nullopt, passSeconds, pass == 0, std::nullopt}}});
        log(phaseName_ + ": token " + std::to_string(result.token) + " in " + fixedText(passSeconds, 1) +
            " s (layer reclamation " + fixedText(reclaimSeconds, 3) + " s, " +
            std::to_string(reclaimTrims - trimsBefore) + " of " + std::to_string(model.lastLayerReclaimSeconds.size()) +
            " boundaries trimmed)");
        const auto passBytes = completedTokenBytes_->delta(bytesBefore);
        if (pass == 0 && passBytes && passBytes->expertBytesRead) {
            // Expert-major reads: each layer's routed experts at most once for all the pass's positions.
            log(phaseName_ + ": " + std::to_string(input.size()) + " positions read " +
                std::to_string(passBytes->totalBytesRead) + " bytes (expert " +
                std::to_string(*passBytes->expertBytesRead) + ") for " +
                std::to_string(backend_->distinctExpertBytes() - distinctBefore) + " bytes of distinct routed experts");
        }
        if (codedPass) {
            log(phaseName_ + ": coded reads " + formatByteCount(codedPass->storedBytesRead) + " from storage for " +
                formatByteCount(codedPass->decodedBytes) + " decoded, decode " +
                fixedText(codedPass->decodeWorkerSeconds, 2) + " s worker time, " +
                fixedText(codedPass->decodeWaitSeconds, 2) + " s waited");
        }
        log(phaseName_ + ": " + stepCountsText(stepCounts));
        summarisePass(start, model, pass, codedPass, passSeconds);
        if (k3EndsReply(config.vocabSize, result.token)) {
            log(phaseName_ + ": response framing completed");
            break;
        }
    }
    report.layerSeconds = model.lastLayerSeconds;
    model.onLayerCompleted = nullptr;
    if (const auto shares = readComputeShares(phaseSummaries_)) log(readComputeSharesLine(*shares));
    if (!decodeStepCounts_.empty()) {
        log(oneTokenStepLine(decodeStepCounts_) + "; arena " + formatByteCount(model.step().arenaBytes()) + " of " +
            formatByteCount(K3StatedRunBudget::stepArenaBytes(config)) + " priced, " +
            std::to_string(model.step().planCount()) + " plans");
    }
    log("read path: " + currentReadPath().text());
    if (rootedMirror_) rootedMirror_->authority()->validateAllFilesCurrent();
    return report;
}

void K3RunEngine::emit(RunEvent event) {
    if (accepted_) {
        continuation_.yield(std::move(event));
    } else {
        preAcceptanceEvents_.push_back(std::move(event));
    }
}

void K3RunEngine::accept() {
    if (accepted_) return;
    RunAcceptance acceptance{handle_,          capabilities_.model, request_.memoryBudgetBytes,
                             request_.pinPlan, knobs_.runKnobs(),   request_.artifact.root.string(),
                             started_};
    continuation_.yield({RunEvent::Accepted{std::move(acceptance)}});
    accepted_ = true;
    for (auto& event : preAcceptanceEvents_) continuation_.yield(std::move(event));
    preAcceptanceEvents_.clear();
}

void K3RunEngine::layerCompleted(std::int64_t layerIndex, std::int64_t layerCount, double seconds) {
    checkLatch();
    RunTelemetry t = telemetry(phaseName_, std::nullopt);
    if (thermalTrail_.empty() || thermalTrail_.back().state != t.thermalState) {
        thermalTrail_.push_back({t.thermalState, secondsSinceStart(), phaseName_});
    }
    const double fraction = static_cast<double>(layerIndex + 1) / static_cast<double>(layerCount);
    continuation_.yield(
        {RunEvent::Phase{{phaseName_, generationStage_, fraction, k3LayerDetail(layerIndex, layerCount, seconds),
                          std::nullopt, std::nullopt}}});
    continuation_.yield({RunEvent::Telemetry{std::move(t)}});
}

RunTelemetry K3RunEngine::telemetry(const std::string& phase, std::optional<RunGenerationStage> stage) {
    const HarnessTelemetry sample = sampler_.sample(request_.memoryBudgetBytes);
    peak_->raise(sample.footprintBytes, sample.peakFootprintBytes);
    const std::uint64_t peak = runPeak().bytes;
    const std::size_t n = tokenIDs_.size();
    RunTelemetry t;
    t.elapsed = secondsSinceStart();
    t.at = std::chrono::system_clock::now();
    t.phase = phase;
    t.generationStage = stage ? stage : std::optional<RunGenerationStage>(generationStage_);
    t.bytes = byteSnapshot();
    if (t.elapsed > 0) t.bytesPerSecond = static_cast<double>(t.bytes.totalBytesRead) / t.elapsed;
    if (!passSeconds_.empty()) t.prefillSeconds = passSeconds_.front();
    const double decodeSeconds =
        passSeconds_.size() < 2 ? 0.0 : sumRunEngine({passSeconds_.begin() + 1, passSeconds_.end()});
    t.decodeSeconds = decodeSeconds;
    t.decodeTokensCompleted = n == 0 ? 0 : static_cast<std::int64_t>(n - 1);
    if (n >= 2 && decodeSeconds > 0) t.tokensPerSecond = static_cast<double>(n - 1) / decodeSeconds;
    t.completedTokenBytes = completedTokenBytes_;
    t.prefillBytes = prefillBytes_;
    if (n >= 2 && completedTokenBytes_ && prefillBytes_) {
        if (const auto delta = completedTokenBytes_->delta(*prefillBytes_)) {
            t.bytesPerToken = delta->totalBytesRead / static_cast<std::uint64_t>(n - 1);
        }
    }
    t.byteAccountingReported = true;
    t.declaredBudgetBytes = request_.memoryBudgetBytes;
    t.footprintBytes = sample.footprintBytes;
    t.residentBytes = sample.residentBytes;
    t.availableBytes = sample.availableBytes;
    t.lowPowerMode = sample.lowPowerModeEnabled;
    t.peakFootprintBytes = peak;
    t.mlxActiveBytes = nonNegative(tensor::get_active_memory());
    t.mlxCacheBytes = nonNegative(tensor::get_cache_memory());
    t.mlxPeakBytes = nonNegative(tensor::get_peak_memory());
    t.thermalState = thermalStateNameFromRawValue(sample.thermalState).value_or(ThermalStateName::unknown);
    t.instrumentation = instrumentationSnapshot();
    return t;
}

K3ReadPath K3RunEngine::currentReadPath() const {
    K3ReadPath path;
    path.uncachedRequested = settings_.uncachedReads;
    if (source_) {
        const auto dense = source_->uncachedReadMetrics();
        path.denseDirectBytes = dense.routes.directBytes;
        path.denseCacheDroppedBytes = dense.routes.cacheDroppedBytes;
    }
    if (backend_) {
        if (const auto expert = backend_->phaseMetrics().uncachedReads) {
            path.expertDirectBytes = expert->directBytes;
            path.expertCacheDroppedBytes = expert->cacheDroppedBytes;
        }
    }
    return path;
}

std::optional<ReadActivityMeter::Totals> K3RunEngine::readActivity() const {
    if (!pipeline_) return std::nullopt;
    const ReadPipelineCounters c = pipeline_->counters();
    std::uint64_t landed = 0;
    for (const auto& kind : c.kinds) landed += kind.landed;
    return ReadActivityMeter::Totals{c.busySeconds, c.overlapSeconds, c.waitSeconds, static_cast<std::int64_t>(landed)};
}

std::int64_t K3RunEngine::readQueueDepth(const std::vector<FlagshipLayerStreams>& streams,
                                         FetchGranularity granularity) {
    if (request_.knobs.queueDepth) return *request_.knobs.queueDepth;
    if (!settings_.queueDepths) return K3KnobDefaults::queueDepth;
    // Every raw expert container of the artifact (the span the decode reads), at the run's read size.
    std::vector<const FlagshipLayerStreams::ExpertContainer*> containers;
    std::uint64_t readBytes = 0;
    for (const FlagshipLayerStreams& layer : streams) {
        readBytes = std::max(readBytes, layer.maximumReadBytes(granularity));
        for (const auto& [projection, container] : layer.containers) {
            if (!container.isCoded()) containers.push_back(&container);
        }
    }
    if (containers.empty() || readBytes == 0) return K3KnobDefaults::queueDepth;
    try {
        std::vector<int> descriptors;
        struct Closing {
            std::vector<int>& descriptors;
            ~Closing() {
                for (const int descriptor : descriptors) ::close(descriptor);
            }
        } closing{descriptors};
        std::vector<std::string> paths;
        for (const auto* container : containers) {
            descriptors.push_back(container->fileAccess.open(container->path));
            paths.push_back("/proc/self/fd/" + std::to_string(descriptors.back()));
        }
        const QueueDepthMeasurement m =
            settings_.queueDepths->depthFor(paths, static_cast<std::int64_t>(readBytes), ReadEngine::ring);
        std::string steps;
        for (const auto& step : m.steps) {
            if (!steps.empty()) steps += ", ";
            steps += std::to_string(step.queueDepth) + ": " + fixedText(step.bytesPerSecond / 1e9, 2) + " GB/s";
        }
        log("queue depth " + std::to_string(m.queueDepth) + ", where the storage benchmark's rate stops rising (" +
            m.engine + ", " + std::to_string(m.readSizeBytes) + " B reads: " + steps + ")");
        return m.queueDepth;
    } catch (const std::exception& error) {
        log("queue depth " + std::to_string(K3KnobDefaults::queueDepth) + ": the storage benchmark could not run (" +
            error.what() + ")");
        return K3KnobDefaults::queueDepth;
    }
}

K3ExpertPhaseFigures K3RunEngine::expertFigures() const {
    if (!backend_) return {};
    const ExpertPhaseMetrics m = backend_->phaseMetrics();
    return {m.phaseSeconds,    m.ioWaitSeconds,   m.gatherComputeSeconds, m.timingAccountingOverflowed,
            m.gatherCallCount, m.expertReadCount, m.expertBytesRead};
}

ByteAccounting K3RunEngine::byteSnapshot() const {
    if (terminalRuntime_) return terminalRuntime_->bytes;
    return K3RunMeasurements::liveBytes(source_ ? source_->deterministicBytesRead() : 0,
                                        backend_ ? backend_->phaseMetrics().expertBytesRead : 0);
}

std::optional<RunInstrumentationTelemetry> K3RunEngine::instrumentationSnapshot() const {
    if (terminalRuntime_) return terminalRuntime_->instrumentation;
    std::optional<RunExpertTelemetry> expert;
    if (backend_) expert = K3RunMeasurements::expertTelemetry(expertFigures());
    std::optional<RunReadAheadTelemetry> readAhead;
    if (source_) readAhead = K3RunMeasurements::readAheadTelemetry(source_->readAheadMetrics(), std::nullopt);
    return K3RunMeasurements::instrumentation(expert, readAhead);
}

K3RunEngine::StepResult K3RunEngine::step(K3Model& model, const std::vector<std::int64_t>& ids, TinyK3State& state) {
    TinyK3Capture capture;
    try {
        capture = model.forward(ids, state);
    } catch (const TinyK3Error& error) {
        const auto* configuration = std::get_if<TinyK3Error::Configuration>(&error.errorCase());
        if (configuration == nullptr || configuration->detail != "the output head produced no finite logit") throw;
        throw RunError(RunError::ArtifactNotReady{nonFiniteWeightText()});
    }
    StepResult result;
    for (const auto& layer : capture.routerRelativeMargins) {
        result.routingDecisions += static_cast<std::int64_t>(layer.size());
    }
    result.token = capture.greedyTokenId;
    result.logits = std::move(capture.logits);
    result.minimumRelativeRoutingMargin = capture.minimumRelativeRoutingMargin;
    capture = TinyK3Capture{};
    tensor::clear_cache();
    return result;
}

void K3RunEngine::summarisePass(const std::optional<PassStart>& start, const K3Model& model, std::int64_t passIndex,
                                const std::optional<CodedRunRecord::Pass>& coded, double passSeconds) {
    if (!start || !source_ || !backend_) return;
    const auto summary =
        k3PassSummary(*start, expertFigures(), source_->readAheadMetrics(),
                      {model.lastLayerSeconds, model.lastLayerReclaimSeconds, model.lastLayerAttentionBarrierSeconds},
                      passIndex, coded, passSeconds, readActivity());
    if (!summary) return;
    phaseSummaries_.push_back(*summary);
    emit({RunEvent::PhaseSummary{*summary}});
    log(k3PhaseLine(*summary));
}

K3RunEngine::TeardownRecord K3RunEngine::teardown() {
    if (teardownRecord_) return *teardownRecord_;
    TeardownRecord record;
    std::optional<K3ExpertPhaseFigures> finalExperts;
    readPath_ = currentReadPath();
    if (backend_) {
        finalExperts = expertFigures();
        backend_->dropPrefetched();
        record.expertBackendShutDown = true;
    }
    std::optional<DeterministicReadAheadMetrics> finalReadAhead;
    if (source_) {
        source_->shutdown();
        record.sourceShutDown = true;
        finalReadAhead = source_->readAheadMetrics();
        if (backend_) {
            record.outstandingStagedBytes = finalReadAhead->outstandingStagedBytes;
            record.readAheadAccountingBalanced = finalReadAhead->isAccountingBalanced();
        }
    }
    if (codingRecorder_) terminalCoding_ = codingRecorder_->record();
    if (coding_) {
        coding_->shutdown();
        record.decodeWorkersStopped = true;
    }
    payloadFlow_->emitSample(true);

    TerminalRuntime runtime;
    runtime.bytes = byteSnapshot();
    if (backend_) {
        runtime.expertReadCount = backend_->expertReadCount();
        runtime.gatherCount = backend_->gatherCount();
        runtime.expertPoolBudgetBytes = readArena_ ? static_cast<std::int64_t>(readArena_->arenaBytes()) : 0;
    }
    std::optional<RunReadAheadTelemetry> readAheadPart;
    if (source_) {
        runtime.deterministicReadAhead = *finalReadAhead;
        runtime.readAheadSkippedLayers = K3RunMeasurements::skippedLayers(source_->readAheadSchedule());
        runtime.pinnedTier = source_->pinnedTierMetrics().value_or(PinnedTierMetrics::empty());
        readAheadPart =
            K3RunMeasurements::readAheadTelemetry(*finalReadAhead, finalReadAhead->outstandingStagedBytes > 0 ? 1 : 0);
    }
    std::optional<RunExpertTelemetry> expertPart;
    if (finalExperts) expertPart = K3RunMeasurements::expertTelemetry(*finalExperts);
    runtime.instrumentation = K3RunMeasurements::instrumentation(expertPart, readAheadPart);
    terminalRuntime_ = std::move(runtime);

    backend_.reset();
    source_.reset();
    // Nothing is read after this: every read in flight ends and the reader threads stop.
    if (pipeline_) {
        pipeline_->shutdown("the run ended");
        finalReads_ = pipeline_->counters();
        finalArenaPages_ = pipeline_->arenaPages();
        pipeline_.reset();
    }
    codingRecorder_.reset();
    coding_.reset();
    rootedMirror_.reset();
    if (translatedFolder_) translatedFolder_.reset();
    if (request_.artifact.scope) {
        record.scopeWasHeld = true;
        request_.artifact.scope->release();
        record.scopeReleased = request_.artifact.scope->isReleased();
    }
    tensor::clear_cache();
    // Free memory the allocator kept goes back to the system, so that the next run in this process
    // starts from what is really held (its floor counts the resident size it starts with).
    malloc_trim(0);
    record.mlxCacheBytesAfterClear = nonNegative(tensor::get_cache_memory());
    record.deterministicWorkingSetReleased = source_ == nullptr;
    record.expertWorkingSetReleased = backend_ == nullptr;
    teardownRecord_ = record;
    return record;
}

std::uint64_t K3RunEngine::statedCacheAndLogitBytes(const TinyK3Config& config) const {
    // The logit chunk never holds more rows than the vocabulary has.
    const auto rows =
        static_cast<std::uint64_t>(std::max<std::int64_t>(std::min(knobs_.logitChunkRows, config.vocabSize), 0));
    const std::uint64_t logitBytes =
        checkedMultiply(checkedMultiply(rows, static_cast<std::uint64_t>(std::max<std::int64_t>(config.hiddenSize, 0))),
                        std::uint64_t{4})
            .value_or(UINT64_MAX);
    return checkedAdd(static_cast<std::uint64_t>(std::max<std::int64_t>(knobs_.mlxCacheLimitBytes, 0)), logitBytes)
        .value_or(UINT64_MAX);
}

void K3RunEngine::admitStatedTurn(const TinyK3Config& config, std::uint64_t widestLayerBytes, std::uint64_t poolBytes,
                                  std::uint64_t cacheAndLogitBytes, std::uint64_t codingStagingBytes, bool whole) {
    const auto* ids = promptIDs(request_);
    if (ids == nullptr || ids->empty()) return;
    K3StatedRunBudget::Floor floor;
    if (const auto opening = peak_->pricedOpeningHoldings(*settings_.holdings)) {
        floor.residentBytes = *opening;
    } else if (const auto held = RunPeakMeter::pricedHoldingsNow(*settings_.holdings)) {
        floor.residentBytes = *held;
    }
    floor.widestLayerBytes = widestLayerBytes;
    floor.expertPoolBytes = poolBytes;
    floor.cacheAndLogitBytes = cacheAndLogitBytes;
    floor.codingStagingBytes = codingStagingBytes;
    const std::uint64_t floorBytes = floor.totalBytes();
    const auto prompt = static_cast<std::int64_t>(ids->size());
    const auto state = K3GenerationStateMemory::init(config);
    const std::uint64_t reserve = K3StatedRunBudget::workingReserve(state, config, prompt, request_.maximumNewTokens);
    const auto needed = checkedAdd(floorBytes, reserve);
    const bool fits = needed && *needed <= request_.memoryBudgetBytes;
    hook({K3RunCheckpoint::Kind::admission, -1, -1, byteSnapshot().totalBytesRead, !fits});
    if (!whole) {
        if (fits) return;
        // The floor is short of the widest layer and the expert pool here, so the reply named is
        // the most that could fit.
        const std::int64_t affordable = K3StatedRunBudget::affordableNewTokens(
            request_.memoryBudgetBytes, floorBytes, state, config, prompt, request_.maximumNewTokens);
        throw RunError(RunError::PromptNotSupported{K3StatedRunBudget::refusal(
            prompt, request_.maximumNewTokens, floorBytes, reserve, request_.memoryBudgetBytes, affordable, true)});
    }
    std::string residentParts;
    if (const auto status = readProcessStatus()) {
        residentParts =
            " (now " + formatByteCount(status->anonymousBytes.value_or(0)) + " anonymous, " +
            formatByteCount(status->residentBytes.value_or(0) -
                            std::min(status->residentBytes.value_or(0), status->anonymousBytes.value_or(0))) +
            " file and shared)";
    }
    log("stated budget: floor " + formatByteCount(floorBytes) + " (resident at start " +
        formatByteCount(floor.residentBytes) + residentParts + ", widest layer " + formatByteCount(widestLayerBytes) +
        " held and staged, expert pool " + formatByteCount(poolBytes) + ", cache and logits " +
        formatByteCount(cacheAndLogitBytes) + ", runtime " + formatByteCount(K3StatedRunBudget::runtimeAllowanceBytes) +
        "), working reserve " + formatByteCount(reserve) + " for " + std::to_string(prompt) + " prompt ids and " +
        std::to_string(request_.maximumNewTokens) + " new tokens (state " +
        formatByteCount(state.totalBytes(prompt + request_.maximumNewTokens - 1)) + ", prefill " +
        formatByteCount(K3StatedRunBudget::prefillBytes(config, prompt)) + "), budget " +
        formatByteCount(request_.memoryBudgetBytes));
    statedFloorBytes_ = floorBytes;
    workingReserveBytes_ = reserve;
    if (fits) return;
    const std::int64_t affordable = K3StatedRunBudget::affordableNewTokens(
        request_.memoryBudgetBytes, floorBytes, state, config, prompt, request_.maximumNewTokens);
    throw RunError(RunError::PromptNotSupported{K3StatedRunBudget::refusal(
        prompt, request_.maximumNewTokens, floorBytes, reserve, request_.memoryBudgetBytes, affordable)});
}

std::string K3RunEngine::nonFiniteWeightText() {
    const std::string suffix = ", so the pass produced no finite logit";
    std::optional<K3NonFiniteWeight> found;
    try {
        if (source_) found = findNonFiniteWeight(*source_);
    } catch (const std::exception& error) {
        return "the pass produced no finite logit, and reading the weights again failed: " + std::string(error.what());
    }
    if (!found) {
        return "the pass produced no finite logit though every dense weight of " + weightFolders_.root.string() +
               " is finite: a routed expert container there may hold a NaN or infinite scale";
    }
    if (found->layer) {
        const std::filesystem::path folder =
            weightFolders_.published ? weightFolders_.root / PublishedArtifactLayout::layerDirectoryName(*found->layer)
                                     : weightFolders_.root;
        return folder.string() + " holds a NaN or infinite value in layer " + std::to_string(*found->layer) + "'s " +
               found->part + suffix;
    }
    return weightFolders_.globals.string() + " holds a NaN or infinite value in the " + found->part + suffix;
}

RunPeak K3RunEngine::runPeak() const { return peak_->peak(); }

RunSummary K3RunEngine::summary(const std::optional<DecodeReport>& report, bool cancelled,
                                const TeardownRecord& record) {
    const double wallSeconds = secondsSinceStart();
    const std::string outcome = cancelled ? "cancelled" : "finished";
    RunTelemetry finalTelemetry = telemetry(outcome, RunGenerationStage::terminal);
    const RunPeak runPeak = this->runPeak();
    const std::uint64_t peak = runPeak.bytes;
    finalTelemetry.peakFootprintBytes = peak;
    const std::optional<double> prefillSeconds =
        passSeconds_.empty() ? std::nullopt : std::optional<double>(passSeconds_.front());
    const double decodeSeconds =
        passSeconds_.size() < 2 ? 0.0 : sumRunEngine({passSeconds_.begin() + 1, passSeconds_.end()});
    const std::size_t n = tokenIDs_.size();
    const std::optional<double> tokensPerSecond =
        n >= 2 && decodeSeconds > 0 ? std::optional<double>(static_cast<double>(n - 1) / decodeSeconds) : std::nullopt;

    const bool hasLogits = report && !report->logits.empty();
    std::optional<std::string> digest;
    K3LogitFindings findings;
    if (hasLogits) {
        digest = decodeRunLogitsSHA256(report->logits);
        findings = K3LogitFindings::of(report->logits);
    }
    const std::uint64_t mlxPeak = nonNegative(tensor::get_peak_memory());
    const TerminalRuntime runtime = terminalRuntime_.value_or(TerminalRuntime{});

    K3RunPayload payload;
    payload.handle = handle_;
    payload.revision = std::string(BuildInfo::gitRevision());
    payload.outcome = outcome;
    payload.environment = environment_ ? *environment_ : EnvironmentReport::capture(request_.artifact.root.string());
    payload.artifactRoot = request_.artifact.root.string();
    if (report) {
        payload.translatedDirectory = report->translatedDirectory;
        payload.globalsDirectory = report->globalsDirectory;
        payload.configOrigin = report->configOrigin;
        payload.translateSeconds = report->translateSeconds;
        payload.openSeconds = report->openSeconds;
        payload.layerSeconds = report->layerSeconds;
        payload.minimumRelativeRoutingMargin = report->minimumRelativeRoutingMargin;
        payload.routingDecisions = report->routingDecisions;
    }
    if (const auto* ids = promptIDs(request_)) payload.promptTokenIds = *ids;
    payload.requestedNewTokens = request_.maximumNewTokens;
    payload.generatedTokenIds = tokenIDs_;
    if (hasLogits) {
        payload.logitsSHA256 = digest;
        payload.top8 = findings.top8;
        payload.top1Top2Gap = findings.top1Top2Gap;
        payload.nonFiniteLogits = findings.nonFiniteLogits;
    }
    payload.wallSeconds = wallSeconds;
    payload.prefillSeconds = prefillSeconds;
    payload.decodeSeconds = decodeSeconds;
    payload.passSeconds = passSeconds_;
    payload.phaseSummaries = phaseSummaries_;
    payload.tokensPerSecond = tokensPerSecond;
    payload.bytes = byteSnapshot();
    payload.bytesBalanced = bytesBalanced(payload.bytes);
    payload.expertReadCount = runtime.expertReadCount;
    payload.gatherCount = runtime.gatherCount;
    payload.expertPoolBudgetBytes = runtime.expertPoolBudgetBytes;
    payload.mlxPeakBytes = mlxPeak;
    payload.deterministicReadAhead = runtime.deterministicReadAhead;
    payload.readAheadSkippedLayers = runtime.readAheadSkippedLayers;
    payload.pinPlan = request_.pinPlan;
    payload.pinnedTier = runtime.pinnedTier;
    payload.declaredBudgetBytes = request_.memoryBudgetBytes;
    payload.peakFootprintBytes = peak;
    payload.budgetRespected = request_.memoryBudgetBytes >= peak;
    payload.peakFootprintSource = runPeak.source;
    payload.sampledPeakFootprintBytes = runPeak.sampledBytes;
    payload.peakFootprintNote = runPeak.note;
    payload.statedFloorBytes = statedFloorBytes_;
    payload.workingReserveBytes = workingReserveBytes_;
    payload.telemetry = finalTelemetry;
    payload.thermalTrail = thermalTrail_;
    payload.configuration =
        knobs_.record(request_.artifact.runtimeAuthority ? PublishedArtifactLayout::BlobReference::artifactReference
                                                         : PublishedArtifactLayout::BlobReference::absolutePath);
    payload.teardown = record;
    payload.containerCoded = containerCoded_;
    payload.coding = terminalCoding_;
    payload.readPath = readPath_;
    payload.readPipeline = finalReads_;
    payload.readArenaPages = finalArenaPages_;
    if (const auto& authority = request_.artifact.runtimeAuthority) {
        const auto& repository = authority->evidence().repository;
        payload.artifactPublication = K3ArtifactPublication::of(repository.repoID, repository.revision);
    }

    RunSummary s;
    s.handle = handle_;
    s.model = capabilities_.model;
    s.tokenIDs = tokenIDs_;
    s.wallSeconds = wallSeconds;
    s.tokensPerSecond = tokensPerSecond;
    s.peakFootprintBytes = peak;
    s.budgetRespected = request_.memoryBudgetBytes >= peak;
    s.thermalTrail = thermalTrail_;
    if (n > 0 && digest)
        s.logitsDigest = RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, static_cast<std::int64_t>(n - 1), *digest};
    s.resultJSON = k3RunRecordBytes(payload);
    s.resultJSONFilename = "k3-decode-run.json";
    s.headline =
        k3Headline({cancelled, tokenIDs_, request_.maximumNewTokens, wallSeconds, peak, request_.memoryBudgetBytes});
    s.lines =
        k3SummaryLines({payload.bytes, runtime.expertPoolBudgetBytes, mlxPeak, digest, thermalTrail_,
                        record.outstandingStagedBytes, terminalCoding_, hasLogits ? findings.nonFiniteLogits : 0});
    s.gitRevision = payload.revision;
    s.finalTelemetry = std::move(finalTelemetry);
    terminalRuntime_.reset();
    return s;
}

}  // namespace corvane
