/*
 * Admits one K3 run and opens what it reads, building on a base engine that is given the request,
 * the event stream and the telemetry. admit resolves the artifact, gets its manifests translated,
 * opens the weights and the expert backend, and then reports acceptance. A stated budget is
 * checked as soon as its figures are known, before translation and again before opening, while the
 * product budget is checked after opening. The steps pass results through members, so their order
 * matters: openWeights sets the read arena checkWorkingSets prices, and settles the knobs accept
 * publishes.
 */
#include "kimi-k3/runner/K3RunEngine.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kimi-k3/admission/K3ArtifactResolution.hpp"
#include "kimi-k3/admission/K3ManifestFloor.hpp"
#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"
#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/forward/K3GenerationStateMemory.hpp"
#include "kimi-k3/source/ReadAheadPairsLine.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "runners/admission/ReadPipelineLine.hpp"
#include "runners/admission/RunQueueDepth.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/memory/Allocator.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

namespace corvane {

namespace {

// The pointer leads into the request and is valid only as long as that is. Null means the prompt
// is not given as token ids.
const std::vector<std::int64_t>* promptIDs(const RunRequest& request) {
    if (const auto* ids = std::get_if<Prompt::TokenIDs>(&request.prompt.value)) return &ids->ids;
    return nullptr;
}

// A negative limit becomes 0; a plain cast would turn -1 into the largest possible cache.
std::uint64_t cacheLimitBytes(const K3EffectiveKnobs& knobs) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(knobs.mlxCacheLimitBytes, 0));
}

// A fresh folder for this run's translated manifests, readable by the owner only and marked in use
// by its lock; folders of earlier runs whose owner is gone (a crash, a kill) are cleared away first.
K3ScratchFolder makeTranslatedFolder(const std::filesystem::path& workingDirectory) {
    // The working directory has to exist before it can be searched for old folders or receive the
    // new one.
    std::filesystem::create_directories(workingDirectory);
    removeAbandonedK3ScratchFolders(workingDirectory);
    return K3ScratchFolder::create(workingDirectory, K3ScratchFolder::translatedPrefix);
}

DecodeRunSettings decodeRunSettings(const std::shared_ptr<HarnessTelemetrySampler>& sampler,
                                    const K3RunEngineSettings& settings) {
    DecodeRunSettings s;
    // The closure shares ownership of the sampler, so it can be called for as long as the settings
    // exist.
    s.sampleTelemetry = [sampler](std::uint64_t budget) { return sampler->sample(budget); };
    s.logitsObserver = settings.options.logitsObserver;
    return s;
}

}  // namespace

// Flattens a resolution into the record the engine uses. Either publishedRoot or
// translatedDirectory is filled, as the published flag tells. The record's fileAccess is not set
// here, so admit goes on with the access it passed in.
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

// The three ids end a reply only in a vocabulary of exactly 163,840, because in another one the
// same numbers may be ordinary tokens. Token 163,586 ends the reply there, 163,587 does not, and
// with a vocabulary of 1,000 nothing does.
bool k3EndsReply(std::int64_t vocabSize, std::int64_t token) {
    constexpr std::int64_t framingVocabularySize = 163'840;
    return vocabSize == framingVocabularySize && (token == 163'585 || token == 163'586 || token == 163'588);
}

// Supplies a sampler of its own and leaves the rest to the constructor below, which takes one from
// its caller.
K3RunEngine::K3RunEngine(RunRequest request, RunnerCapabilities capabilities, K3EffectiveKnobs knobs,
                         RunHandleID handle, std::shared_ptr<StopReasonCancellation> cancellation,
                         AsyncStream<RunEvent>::Continuation continuation, K3RunEngineSettings settings)
    : K3RunEngine(std::move(request), std::move(capabilities), knobs, handle, std::move(cancellation),
                  std::move(continuation), std::move(settings),
                  // A layer's sample reads the status; the slow figures are kept fresh beside it.
                  std::make_shared<HarnessTelemetrySampler>(HarnessTelemetrySources{}, std::chrono::milliseconds(20))) {
}

// The base class is initialised before the members, so it receives cancellation as a copy:
// payloadFlow_ still reads the pointer afterwards. For the same reason decodeRunSettings can use
// sampler and settings before they are moved into their members.
K3RunEngine::K3RunEngine(RunRequest request, RunnerCapabilities capabilities, K3EffectiveKnobs knobs,
                         RunHandleID handle, std::shared_ptr<StopReasonCancellation> cancellation,
                         AsyncStream<RunEvent>::Continuation continuation, K3RunEngineSettings settings,
                         std::shared_ptr<HarnessTelemetrySampler> sampler)
    : DecodeRunEngine(std::move(request), std::move(capabilities), handle, cancellation, std::move(continuation),
                      decodeRunSettings(sampler, settings), nullptr, "K3", "layer"),
      knobs_(knobs),
      settings_(std::move(settings)),
      payloadFlow_(cancellation->payloadFlow()),
      sampler_(std::move(sampler)) {
    // The peak known at construction is the meter's starting figure, so this sample is taken
    // before the meter is made.
    const HarnessTelemetry sample = sampler_->sample(request_.memoryBudgetBytes);
    peak_ = std::make_unique<RunPeakMeter>(sample.peakFootprintBytes, settings_.peakFiles);
}

void K3RunEngine::execute() {
    // The kernel's mark counts from here, where the run begins.
    peak_->reopen();
    // What the base engine does from here on falls after the mark was reopened and counts towards
    // this run's peak.
    DecodeRunEngine::execute();
}

// Does nothing when no test hook is set. An exception from the hook passes through to the step
// that called it.
void K3RunEngine::hook(const K3RunCheckpoint& checkpoint) const {
    if (settings_.options.testHook) settings_.options.testHook(checkpoint);
}

// The check makes a repeated call harmless. The knobs are read at the moment of the call, so
// acceptance must wait until openWeights has settled the queue depth and the expert read-ahead.
void K3RunEngine::accept() {
    if (!isAccepted()) emit({RunEvent::Accepted{acceptance(request_.pinPlan, knobs_.runKnobs())}});
}

// Null before admit has made the mirror, and for the whole run when the artifact came without an
// authority.
std::shared_ptr<const ArtifactRuntimeAuthority> K3RunEngine::runtimeAuthority() const {
    return rootedMirror_ ? rootedMirror_->authority() : nullptr;
}

// MARK: - Admission

void K3RunEngine::admit() {
    // The hook comes before the stop check, so a stop requested inside it ends the run before the
    // artifact is touched.
    hook({K3RunCheckpoint::Kind::beforeOpening});
    throwIfStopped();
    const std::string rootPath = request_.artifact.root.string();

    // A verified artifact is read only through its runtime authority, behind a private mirror.
    ArtifactReference reference = request_.artifact;
    // Stays empty for an artifact without an authority, which lets the resolver supply its own
    // access below.
    std::optional<ModelFileAccess> fileAccess;
    if (request_.artifact.runtimeAuthority) {
        rootedMirror_ = std::make_unique<K3RootedArtifactMirror>(request_.artifact, request_.workingDirectory);
        reference = rootedMirror_->reference();
        fileAccess = rootedMirror_->fileAccess();
    }
    if (!settings_.options.resolver) {
        throw RunError(RunError::ArtifactNotReady{"this runner was made without an artifact resolver"});
    }
    const K3RunArtifact artifact = settings_.options.resolver(reference, fileAccess);
    // The mirror's access takes precedence: what the resolver returns is used only when there is
    // no mirror.
    if (!fileAccess) fileAccess = artifact.fileAccess;
    globalsDirectory_ = artifact.globalsDirectory.string();
    configOrigin_ = artifact.configOrigin;
    // For an artifact with an authority this is the first check of the container kind, since
    // validate does not resolve those.
    requireK3Container(settings_.container, artifact.coded, rootPath);
    containerCoded_ = artifact.coded;
    weightFolders_ = {artifact.published, artifact.published ? artifact.publishedRoot : artifact.translatedDirectory,
                      artifact.globalsDirectory};
    config_ = artifact.config;
    log("artifact: " + rootPath);

    // Stays 0 for a raw container, so the later sums can add it without asking which kind it is.
    std::uint64_t codingStagingBytes = 0;
    if (artifact.coded) {
        const auto& policy = K3ProductMemoryBudget::currentPolicy();
        const CodedStagingBudget staging = policy.codingStaging;
        codingStagingBytes = policy.codingStagingBytes();
        coding_ = std::make_unique<CodedDecodeResources>(staging, QoSClass::userInitiated);
        // The recorder is built on the decode resources, so these have to exist first.
        codingRecorder_ = std::make_unique<CodedRunRecorder>(*coding_);
        log("coded container (ADR-0025): " + std::string(CodedRegionFormat::codecName) + ", decoder libzstd " +
            libzstdVersionString() + ", staging " + formatByteCount(codingStagingBytes) + " (" +
            std::to_string(staging.deterministicReads) + " deterministic and " + std::to_string(staging.expertReads) +
            " expert reads in flight, " + std::to_string(staging.decodeWorkers) + " decode worker" +
            (staging.decodeWorkers == 1 ? "" : "s") + ")");
    }
    log("budget: " + formatByteCount(request_.memoryBudgetBytes) + " declared, MLX cache " +
        formatByteCount(cacheLimitBytes(knobs_)) + ", lm_head chunk " + std::to_string(knobs_.logitChunkRows) +
        " rows");
    log("config (" + artifact.configOrigin + "): " + std::to_string(config_.numHiddenLayers) + " layers, " +
        std::to_string(config_.numExperts) + " experts top-" + std::to_string(config_.numExpertsPerToken) +
        ", hidden " + std::to_string(config_.hiddenSize));
    // The limit is in place and the cache emptied before a weight is opened, so leftovers of an
    // earlier run do not count against this one.
    tensor::set_cache_limit(static_cast<std::size_t>(cacheLimitBytes(knobs_)));
    tensor::clear_cache();

    // At a stated scale, a turn whose reserve passes the budget with the part of the floor known
    // before anything of the artifact is read is refused here, before its manifests are translated.
    const bool statesItsBudget = !settings_.usesProductMemoryBudget && !request_.pinPlan;
    // The widest layer and the expert pool are still unknown and go in as 0. The floor is then a
    // lower bound: a refusal here is final, while a pass is only provisional.
    if (statesItsBudget) admitStatedTurn(0, 0, codingStagingBytes, false);

    const std::filesystem::path translatedDirectory = translatedManifests(artifact, fileAccess);
    translatedDirectory_ = translatedDirectory.string();
    // A stop that arrived during translation takes effect before the weights are opened.
    throwIfStopped();

    FlagshipRoutedExpertBackend::Configuration backendConfiguration;
    backendConfiguration.granularity = knobs_.granularity;
    backendConfiguration.readAhead = knobs_.expertReadAhead;
    backendConfiguration.prefetchExpertReads = true;
    // Values below 2 all mean one expert per dispatch: 0 and -3 give 1, and 4 stays 4.
    backendConfiguration.expertsPerDispatch = knobs_.expertsPerDispatch < 2 ? 1 : knobs_.expertsPerDispatch;

    // At a stated scale the whole floor is known from the layer manifests and the expert
    // containers' headers: the turn is admitted against it here, before the opening reads a weight.
    std::uint64_t admittedWidestLayerBytes = 0;
    std::uint64_t admittedPoolBytes = 0;
    if (statesItsBudget) {
        const K3ManifestFloor measured = K3ManifestFloor::measure(
            translatedDirectory.string(), config_, backendConfiguration.granularity, fileAccess, coding_.get());
        // Both figures are kept so that they can be compared with the opened files below.
        admittedWidestLayerBytes = measured.widestResidentLayerBytes;
        admittedPoolBytes = measured.readArena.arenaBytes();
        admitStatedTurn(admittedWidestLayerBytes, admittedPoolBytes, codingStagingBytes, true);
    }

    emit({RunEvent::Phase{{"opening", RunGenerationStage::preparing, std::nullopt,
                           std::to_string(config_.numHiddenLayers) + " layer streams", std::nullopt, std::nullopt}}});
    const std::uint64_t openingStart = MonotonicClock::nowNanoseconds();
    // This call may change backendConfiguration, and it sets source_ and readArena_, which the
    // check after it reads.
    openWeights(artifact, translatedDirectory, fileAccess, backendConfiguration);
    checkWorkingSets(artifact.coded, codingStagingBytes);
    const std::uint64_t poolBytes = readArena_->arenaBytes();
    if (statesItsBudget) {
        // The opened files measure as their manifests did, unless they changed in between: then the
        // turn is admitted again against what was opened.
        const std::uint64_t widest = source_->widestResidentLayerBytes().value_or(0);
        // Either difference is enough, a smaller figure included. The second admission also
        // replaces the floor and reserve stored by the first.
        if (widest != admittedWidestLayerBytes || poolBytes != admittedPoolBytes) {
            log("stated budget: the opened artifact measures differently from its manifests; admitting again");
            admitStatedTurn(widest, poolBytes, codingStagingBytes, true);
        }
    }

    // Stands after the budget and position checks, so a run they refuse does not get its accepted
    // event from here.
    accept();
    // Covers the opening, a queue depth measurement made during it and the checks after it.
    // Translation has its own timer.
    openSeconds_ = MonotonicClock::secondsSince(openingStart);
    log("read arena: " + formatByteCount(poolBytes) + " (granularity " + granularityName(knobs_.granularity) +
        ", queue depth " + std::to_string(knobs_.queueDepth) + ")");
    throwIfStopped();
}

// Returns the folder the layers are opened from. An already translated artifact is used in place,
// and a published one is translated into a fresh scratch folder.
std::filesystem::path K3RunEngine::translatedManifests(const K3RunArtifact& artifact,
                                                       const std::optional<ModelFileAccess>& fileAccess) {
    if (!artifact.published) {
        log("translated manifests: " + artifact.translatedDirectory.string() + " (already present)");
        return artifact.translatedDirectory;
    }
    emit({RunEvent::Phase{{"translating", RunGenerationStage::preparing, std::nullopt,
                           std::to_string(config_.numHiddenLayers) + " manifests", std::nullopt, std::nullopt}}});
    // Held in a member because the manifests are read after this method has returned; a local
    // folder object would end its ownership too early.
    translatedFolder_.emplace(makeTranslatedFolder(request_.workingDirectory));
    const std::filesystem::path translatedDirectory = translatedFolder_->path();
    const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
    const auto translated =
        PublishedArtifactLayout::validate(artifact.publishedRoot.string(), translatedDirectory.string(), config_,
                                          rootedMirror_ ? PublishedArtifactLayout::BlobReference::artifactReference
                                                        : PublishedArtifactLayout::BlobReference::absolutePath,
                                          fileAccess);
    translateSeconds_ = MonotonicClock::secondsSince(t0);
    log("translated: " + std::to_string(translated.layers) + " layers (" + std::to_string(translated.denseLayers) +
        " dense, " + std::to_string(translated.moeLayers) + " MoE), " + std::to_string(translated.experts) +
        " experts, " + formatByteCount(static_cast<std::uint64_t>(translated.manifestBytes)) + " JSON");
    return translatedDirectory;
}

// Opens the weight source, the read pipeline and the expert backend, in that order.
// backendConfiguration is taken by reference because the measured queue depth can change its
// read-ahead before the backend is built from it.
void K3RunEngine::openWeights(const K3RunArtifact& artifact, const std::filesystem::path& translatedDirectory,
                              const std::optional<ModelFileAccess>& fileAccess,
                              FlagshipRoutedExpertBackend::Configuration& backendConfiguration) {
    const std::int64_t depth = knobs_.deterministicReadAheadLayers;
    ArtifactWeightSource::Configuration sourceConfiguration;
    if (request_.pinPlan) {
        // With a plan, the source is configured from the plan's checked figures, and the knobs
        // supply only the depth it has to match.
        sourceConfiguration = ArtifactWeightSource::checkMemoryPlan(*request_.pinPlan, depth);
        sourceConfiguration.rereadPinnedLayer = settings_.options.faultRereadPinnedLayer;
        log("memory plan: " + std::to_string(request_.pinPlan->pinnedLayers.size()) + " deterministic layers pinned, " +
            formatByteCount(request_.pinPlan->pinnedBytes) + " resident, " +
            formatByteCount(request_.pinPlan->readAheadReserveBytes) + " read-ahead reserve");
    } else {
        sourceConfiguration.deterministicReadAhead = depth;
        // The source is given a budget only when read-ahead is on; at depth 0 the field keeps its
        // default.
        if (depth >= 1) sourceConfiguration.budgetBytes = request_.memoryBudgetBytes;
        sourceConfiguration.reserveBytes = knobs_.readAheadReserveBytes;
    }
    // The read observers capture this pointer by value and not the engine, so the meter lives as
    // long as they do.
    const std::shared_ptr<RunPayloadFlowMeter> meter = payloadFlow_;
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = translatedDirectory.string();
    opening.globalsDirectory = artifact.globalsDirectory.string();
    opening.config = config_;
    opening.globalFiles = artifact.globalFiles;
    opening.fileAccess = fileAccess;
    opening.configuration = sourceConfiguration;
    opening.successfulReadObserver = [meter](std::uint64_t bytes) {
        meter->record(RunPayloadFlowMeter::Flow::deterministic, bytes);
    };
    opening.decodeResources = coding_.get();
    opening.uncachedReads = settings_.options.uncachedReads;
    // One order object goes to both the source and the expert backend, so the two work from the
    // same state.
    readOrder_ = std::make_shared<K3ReadOrder>(config_.numHiddenLayers);
    opening.order = readOrder_;
    // The run's one read pipeline, priced from the manifests the source loads: every weight byte
    // of the run lands in its arena.
    opening.makePipeline = [&](const std::vector<FlagshipLayerStreams>& streams) {
        const K3ReadArenaPlan plan =
            K3ReadArenaPlan::of(streams, backendConfiguration.granularity, config_.numExpertsPerToken);
        // The depth is settled first because the pipeline's configuration is computed from it.
        const std::int64_t queueDepth = readQueueDepth(streams, backendConfiguration.granularity);
        pipeline_ =
            std::make_shared<ReadPipeline>(plan.pipelineConfiguration(queueDepth, settings_.options.uncachedReads),
                                           settings_.options.readDevice ? settings_.options.readDevice() : nullptr);
        readArena_ = plan;
        // Stored back so that the accepted event and the log show the depth in use and not the one
        // first assumed.
        knobs_.queueDepth = queueDepth;
        // An expert read-ahead stated in the request is left alone. Otherwise it follows the
        // depth, and both copies are updated so that the report and the backend agree.
        if (!request_.knobs.expertReadAhead && settings_.options.expertReadAheadForDepth) {
            knobs_.expertReadAhead = settings_.options.expertReadAheadForDepth(queueDepth);
            backendConfiguration.readAhead = knobs_.expertReadAhead;
        }
        return pipeline_;
    };
    // The factory captures locals by reference, so it has to run inside this call. The log lines
    // below rely on that too, as they use the pipeline and arena it sets.
    source_ = ArtifactWeightSource::open(std::move(opening));
    log(readPipelineLine(*pipeline_,
                         "routed reads " + formatByteCount(readArena_->expertTermBytes) + ", dense reads 2 x " +
                             formatByteCount(readArena_->denseTermBytes) + ", head and embedding pieces 2 x " +
                             formatByteCount(readArena_->globalTermBytes) + "; read-ahead " +
                             formatByteCount(static_cast<std::uint64_t>(pipeline_->counters().readAheadBytes))));
    log(std::string("reads: ") + (settings_.options.uncachedReads
                                      ? "around the page cache (O_DIRECT where aligned, else "
                                        "dropped from the page cache after the read)"
                                      : "through the page cache"));

    if (depth > 0) log(readAheadPairsLine(depth, knobs_.readAheadReserveBytes, source_->readAheadSchedule()));

    // Made last: it needs the source's streams, the pipeline and the final read-ahead value.
    backend_ = std::make_unique<FlagshipRoutedExpertBackend>(
        source_->streams(), backendConfiguration, pipeline_, readOrder_,
        [meter](std::uint64_t bytes) { meter->record(RunPayloadFlowMeter::Flow::expert, bytes); });
}

// Adds up the memory the run needs beside its weights, checks the prompt and reply against the
// model's positions, and hands the total to the source's plan check. Under the product policy
// without a plan it also compares the budget with the whole floor. Sums that overflow raise an
// error instead of wrapping to a small, acceptable number.
void K3RunEngine::checkWorkingSets(bool coded, std::uint64_t codingStagingBytes) {
    // Working sets of the run beside its weights.
    const auto logitRows = checkedMultiply(static_cast<std::uint64_t>(std::max<std::int64_t>(knobs_.logitChunkRows, 0)),
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(config_.hiddenSize, 0)));
    // Each logit takes 4 bytes, and the bound keeps the product within 64 bits. With 8,192 rows
    // and a hidden size of 4,096 there are 33,554,432 values, or 134,217,728 bytes.
    const auto logitBytes = logitRows && *logitRows <= (std::uint64_t{1} << 62) - 1
                                ? checkedMultiply(*logitRows, std::uint64_t{4})
                                : std::nullopt;
    // An overflow in an earlier step arrives here as an absent value, so the one test below covers
    // the whole chain.
    const auto cacheAndLogit = logitBytes ? checkedAdd(cacheLimitBytes(knobs_), *logitBytes) : std::nullopt;
    if (!cacheAndLogit) {
        throw TinyK3Error::configuration("the effective cache and logit-chunk working set exceeds UInt64.max");
    }
    const auto stated = checkedAdd(*cacheAndLogit, codingStagingBytes);
    if (!stated) throw TinyK3Error::configuration("the coded working set exceeds UInt64.max");
    std::uint64_t workingReserve = *stated;

    const auto* ids = promptIDs(request_);
    if (ids != nullptr && config_.maximumPositionCount) {
        // The last new token is not fed back and needs no position: 10 prompt ids and 5 new tokens
        // use 14. A limit of 14 accepts them and 13 does not.
        const auto positions = checkedAdd(static_cast<std::int64_t>(ids->size()), request_.maximumNewTokens - 1);
        if (!positions || *positions > *config_.maximumPositionCount) {
            throw RunError(RunError::PromptNotSupported{
                "the prompt (" + std::to_string(ids->size()) + " ids) and the requested reply (" +
                std::to_string(request_.maximumNewTokens) + " tokens) pass the K3 configuration's " +
                std::to_string(*config_.maximumPositionCount) + " positions"});
        }
    }
    if (settings_.usesProductMemoryBudget) {
        if (ids == nullptr) throw RunError(RunError::PromptNotSupported{"K3DecodeRunner carries no vocabulary"});
        const auto state = K3GenerationStateMemory::init(config_);
        // The larger figure wins, so the policy's reserve cannot fall below the cache, logit and
        // staging bytes added up above.
        workingReserve = std::max(K3ProductMemoryBudget::workingReserve(state, static_cast<std::int64_t>(ids->size()),
                                                                        request_.maximumNewTokens,
                                                                        K3ProductMemoryBudget::currentPolicy(), coded),
                                  workingReserve);
        log("product state reserve: " + formatByteCount(workingReserve) + " (KDA " + formatByteCount(state.kdaBytes) +
            ", MLA " + formatByteCount(state.mlaBytesPerCachedPosition) + "/position" +
            (coded ? ", coding staging " + formatByteCount(codingStagingBytes) : std::string()) + ")");
    }
    // The read arena stands where the routed-expert pool stood in the plan's floor.
    const std::uint64_t poolBytes = readArena_->arenaBytes();
    // Comes after the product reserve is settled, so that the plan is judged against the final
    // figure.
    source_->validateMemoryPlan(poolBytes, workingReserve);
    if (settings_.usesProductMemoryBudget && !request_.pinPlan) {
        // An absent inner sum makes the outer one absent as well. A widest layer of 3 GB, an arena
        // of 1 GB and a reserve of 2 GB give a floor of 6 GB: a budget of 6 GB is admitted and 5
        // GB refused.
        const auto floor =
            checkedAdd(checkedAdd(source_->widestResidentLayerBytes().value_or(0), poolBytes), workingReserve);
        if (!floor) throw TinyK3Error::configuration("the product working floor exceeds UInt64.max");
        if (request_.memoryBudgetBytes < *floor) {
            throw RunError(RunError::BudgetBelowMinimum{request_.memoryBudgetBytes, *floor, ModelID{"kimi-k3"}});
        }
    }
}

// Compares the floor plus the turn's working reserve with the budget. With whole false it runs on
// partial figures and can only refuse; with whole true it also logs the sum and stores it for the
// run. A turn that does not fit ends in PromptNotSupported with the longest reply that would.
void K3RunEngine::admitStatedTurn(std::uint64_t widestLayerBytes, std::uint64_t poolBytes,
                                  std::uint64_t codingStagingBytes, bool whole) {
    const TinyK3Config& config = config_;
    const auto* ids = promptIDs(request_);
    // Without prompt ids there is no turn to price, so the method returns without refusing or
    // storing anything.
    if (ids == nullptr || ids->empty()) return;
    K3StatedRunBudget::Floor floor;
    // The holdings from the run's opening are preferred, as memory taken since then is not part of
    // the starting level. If they are not available the current holdings are used, and failing
    // both the field keeps its default.
    if (const auto opening = peak_->pricedOpeningHoldings(*settings_.options.holdings)) {
        floor.residentBytes = *opening;
    } else if (const auto held = RunPeakMeter::pricedHoldingsNow(*settings_.options.holdings)) {
        floor.residentBytes = *held;
    }
    floor.widestLayerBytes = widestLayerBytes;
    floor.expertPoolBytes = poolBytes;
    floor.cacheAndLogitBytes =
        K3StatedRunBudget::cacheAndLogitBytes(config, knobs_.mlxCacheLimitBytes, knobs_.logitChunkRows);
    floor.codingStagingBytes = codingStagingBytes;
    const std::uint64_t floorBytes = floor.totalBytes();
    const auto prompt = static_cast<std::int64_t>(ids->size());
    const auto state = K3GenerationStateMemory::init(config);
    const std::uint64_t reserve = K3StatedRunBudget::workingReserve(state, config, prompt, request_.maximumNewTokens);
    // A sum that overflows is absent and counts as not fitting.
    const auto needed = checkedAdd(floorBytes, reserve);
    const bool fits = needed && *needed <= request_.memoryBudgetBytes;
    // Reported before the verdict is acted on, so refused turns reach the hook too; the last value
    // is true for them.
    hook({K3RunCheckpoint::Kind::admission, -1, -1, byteSnapshot().totalBytesRead, !fits});
    if (!whole) {
        // A provisional pass leaves no log line and no stored figures; the later call with the
        // whole floor supplies both.
        if (fits) return;
        // The floor is short of the widest layer and the expert pool here, so the reply named is
        // the most that could fit.
        const std::int64_t affordable = K3StatedRunBudget::affordableNewTokens(
            request_.memoryBudgetBytes, floorBytes, state, config, prompt, request_.maximumNewTokens);
        throw RunError(RunError::PromptNotSupported{K3StatedRunBudget::refusal(
            prompt, request_.maximumNewTokens, floorBytes, reserve, request_.memoryBudgetBytes, affordable, true)});
    }
    // Only explains the resident figure in the log, and stays empty when the process status cannot
    // be read.
    std::string residentParts;
    if (const auto status = readProcessStatus()) {
        // The second part is resident minus anonymous memory: 900 MB with 600 MB anonymous leaves
        // 300 MB. The min keeps it at 0, and not a wrapped number, when the anonymous figure is
        // the larger one.
        residentParts =
            " (now " + formatByteCount(status->anonymousBytes.value_or(0)) + " anonymous, " +
            formatByteCount(status->residentBytes.value_or(0) -
                            std::min(status->residentBytes.value_or(0), status->anonymousBytes.value_or(0))) +
            " file and shared)";
    }
    log("stated budget: floor " + formatByteCount(floorBytes) + " (resident at start " +
        formatByteCount(floor.residentBytes) + residentParts + ", widest layer " + formatByteCount(widestLayerBytes) +
        " held and staged, expert pool " + formatByteCount(poolBytes) + ", cache and logits " +
        formatByteCount(floor.cacheAndLogitBytes) + ", runtime " +
        formatByteCount(K3StatedRunBudget::runtimeAllowanceBytes) + "), working reserve " + formatByteCount(reserve) +
        " for " + std::to_string(prompt) + " prompt ids and " + std::to_string(request_.maximumNewTokens) +
        " new tokens (state " + formatByteCount(state.totalBytes(prompt + request_.maximumNewTokens - 1)) +
        ", prefill " + formatByteCount(K3StatedRunBudget::prefillBytes(config, prompt)) + "), budget " +
        formatByteCount(request_.memoryBudgetBytes));
    // Stored before the verdict, so the figures are there for a refused turn as well, and a
    // repeated admission overwrites them.
    statedFloorBytes_ = floorBytes;
    workingReserveBytes_ = reserve;
    if (fits) return;
    // Computed only for a refusal, from the same floor that was just logged, so the message and
    // the log line agree.
    const std::int64_t affordable = K3StatedRunBudget::affordableNewTokens(
        request_.memoryBudgetBytes, floorBytes, state, config, prompt, request_.maximumNewTokens);
    throw RunError(RunError::PromptNotSupported{K3StatedRunBudget::refusal(
        prompt, request_.maximumNewTokens, floorBytes, reserve, request_.memoryBudgetBytes, affordable)});
}

// A depth in the request wins, then the built-in default when there is no calibration object, and
// only then a measurement. The caller stores the result in knobs_.
std::int64_t K3RunEngine::readQueueDepth(const std::vector<FlagshipLayerStreams>& streams,
                                         ExpertFetchGranularity granularity) {
    if (request_.knobs.queueDepth) return *request_.knobs.queueDepth;
    if (!settings_.options.queueDepths) return K3KnobDefaults::queueDepth;
    // The containers are opened inside this function, so no file is touched unless the measurement
    // asks for the span.
    const RunQueueDepth chosen = measureRunQueueDepth(
        [&]() -> std::optional<QueueDepthSpan> {
            // Every raw expert container of the artifact (the span the decode reads), at the run's
            // read size.
            std::vector<const FlagshipLayerStreams::ExpertContainer*> containers;
            std::uint64_t readBytes = 0;
            for (const FlagshipLayerStreams& layer : streams) {
                // The largest read over all layers sets the size: layers reading 4 MB and 6 MB are
                // measured at 6 MB. Coded containers add no file below, though their layer still
                // counts here.
                readBytes = std::max(readBytes, layer.maximumReadBytes(granularity));
                for (const auto& [projection, container] : layer.containers) {
                    // These pointers lead into streams, which outlives the measurement.
                    if (!container.isCoded()) containers.push_back(&container);
                }
            }
            // With only coded containers there is nothing to measure on, and an absent span says
            // so.
            if (containers.empty()) return std::nullopt;
            // Each descriptor has an owner while the rest are opened, so if one fails to open,
            // those before it are closed again.
            std::vector<OwnedDescriptor> opened;
            for (const auto* container : containers) opened.emplace_back(container->fileAccess.open(container->path));
            std::vector<int> descriptors;
            // Room is reserved before a descriptor is released, so push_back cannot fail on memory
            // while a released descriptor has no owner.
            descriptors.reserve(opened.size());
            for (OwnedDescriptor& descriptor : opened) descriptors.push_back(descriptor.release());
            return QueueDepthSpan::overDescriptors(std::move(descriptors), static_cast<std::int64_t>(readBytes));
        },
        *settings_.options.queueDepths, K3KnobDefaults::queueDepth);
    if (const auto line = runQueueDepthLine(chosen)) log(*line);
    return chosen.depth;
}

}  // namespace corvane
