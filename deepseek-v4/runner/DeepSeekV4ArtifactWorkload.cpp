/*
 * Opens a DeepSeek V4 artifact through its runtime authority and carries it through one run:
 * prefill, decode steps and teardown. The factory checks the evidence and documents, opens the
 * artifact and builds the workload around the execution control of the run's cancellation. A read
 * pipeline is then attached, prefill creates the generation session, and each decode step advances
 * it, preparing memory and the expert residency if that has not happened yet. Release cancels the
 * control before dropping what the run held; afterwards, calls that need the artifact refuse, do
 * nothing or return no value.
 */
#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"
#include "deepseek-v4/runner/DeepSeekV4EvidenceBinding.hpp"
#include "deepseek-v4/session/DeepSeekV4PlannedLayer.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/admission/AuthorityFileAccess.hpp"
#include "runners/admission/ExecutionDocuments.hpp"
#include "runners/admission/TokenizerAgreement.hpp"
#include "runners/engine/PipelineReadAccounting.hpp"
#include "runners/memory/RunMemoryRelief.hpp"
#include "runs/contract/RunError.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

namespace {

// Gives refusals in this code one error type. Being noreturn, it lets callers use a pointer right
// after the check that refused null.
[[noreturn, gnu::noinline]] void notReady(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

// How the units check their tiles. Every unit file is opened through the runtime authority, which
// refuses a file its verification did not list or that changed since, so the verification held
// for the run covers every tile read: none is digested again. The index's source is the one each
// unit manifest must name. Evidence that states no files or bytes covers nothing: every load is
// then digested.
TileDigestPolicy tileDigestPolicyOf(const std::shared_ptr<const ArtifactRuntimeAuthority>& authority,
                                    std::string_view configBytes, std::string_view indexBytes) {
    const ArtifactVerificationEvidence& evidence = authority->evidence();
    if (evidence.files.empty() || evidence.selectedBytes == 0) return TileDigestPolicy::verifyEveryLoad();
    const DeepSeekV4ArtifactIndex index =
        DeepSeekV4ArtifactIndex::decode(indexBytes, DeepSeekV4Config::fromData(configBytes));
    return TileDigestPolicy::trustHeldAuthority(
        HeldVerificationAuthority{.sourceRepository = index.sourceRepository,
                                  .sourceRevision = index.sourceRevision,
                                  .verifiedFileCount = static_cast<std::int64_t>(evidence.files.size()),
                                  .verifiedBytes = evidence.selectedBytes,
                                  .holder = authority});
}

}  // namespace

// Splits the expert slots between the ordinary pool and the read-ahead: 12 slots with a prefetch
// of 4 give 8 and 4. The pool keeps at least one slot even if the prefetch asks for all of them.
// Without run-scoped backends no residency exists to read ahead, so that share is zero.
DeepSeekV4ReadArenaPlan DeepSeekV4ArtifactWorkload::readArenaOf(const DeepSeekV4ReadArenaPlan::Sizes& sizes,
                                                                const DeepSeekV4EffectiveKnobs& knobs) {
    // The read-ahead term's share of the slots: the token-hash layers' tiles.
    const std::int64_t ahead =
        knobs.expertRunScopedBackends ? std::max<std::int64_t>(0, knobs.expertCrossLayerPrefetch) : 0;
    return DeepSeekV4ReadArenaPlan::of(sizes, std::max<std::int64_t>(1, knobs.expertPoolSlots - ahead), ahead);
}

// A window wider than the vocabulary is cut to it: 4,096 rows over a vocabulary of 1,000 become
// 1,000. The factory uses this for the artifact's largest head read and generationInputs for the
// logit window, so the two agree for the same knobs and config.
std::int64_t DeepSeekV4ArtifactWorkload::headRowsPerRead(std::int64_t logitChunkRows, std::int64_t vocabularySize) {
    return vocabularySize >= 1 ? std::min(logitChunkRows, vocabularySize) : logitChunkRows;
}

// Refusals come before the artifact and authority are moved into their members. A constructor that
// throws runs no destructor, so a refused artifact does not reach release and the run's control is
// not cancelled by it.
DeepSeekV4ArtifactWorkload::DeepSeekV4ArtifactWorkload(std::shared_ptr<DeepSeekV4ModelArtifact> artifact,
                                                       std::shared_ptr<const ArtifactRuntimeAuthority> authority,
                                                       DeepSeekV4EffectiveKnobs knobs,
                                                       std::shared_ptr<DeepSeekV4ExecutionControl> control)
    : knobs_(knobs), control_(std::move(control)) {
    // Stays zero when no layer has expert containers or when their strides are all zero; either
    // way there is nothing to gather and the artifact is refused.
    std::int64_t stride = 0;
    for (const DeepSeekV4ModelArtifact::Layer& layer : artifact->layers()) {
        if (!layer.expertUnit || !layer.expertUnit->containers()) continue;
        for (const auto& [key, entry] : layer.expertUnit->containers()->entries()) {
            stride = std::max(stride, entry.layout().tileStride);
        }
    }
    if (stride < 1) notReady("the V4 artifact has no representable routed-expert tile stride");
    // The trial configuration is thrown away. It is made so that an arena plan that cannot be
    // turned into a pipeline fails here, as an artifact that is not ready, and not later when the
    // pipeline is built.
    try {
        readArena_ = readArenaOf(DeepSeekV4ReadArenaPlan::sizesOf(*artifact), knobs);
        (void)readArena_.pipelineConfiguration(1, false);
    } catch (const DeepSeekV4Error& error) {
        notReady(error.what());
    }

    // Kept as members so that they outlive the artifact, which release resets.
    layerCount_ = static_cast<std::int64_t>(artifact->layers().size());
    configuration_ = artifact->plan().config;
    sourceRepository_ = artifact->index().sourceRepository;
    sourceRevision_ = artifact->index().sourceRevision;
    phaseAccounting_ = artifact->phaseAccounting();
    // A one-token step gathers as many tiles per dispatch as the config routes experts to a token.
    // Zero or less would leave the gather with no work, hence the refusal.
    expertGatherTilesPerDispatch_ = configuration_.expertsPerToken;
    if (expertGatherTilesPerDispatch_ <= 0) {
        notReady("the V4 config routes each token to " + std::to_string(expertGatherTilesPerDispatch_) +
                 " experts; a routed-expert gather needs at least one");
    }
    artifact_ = std::move(artifact);
    authority_ = std::move(authority);
}

DeepSeekV4ArtifactWorkload::~DeepSeekV4ArtifactWorkload() { release(); }

std::optional<DeepSeekV4PinnedTierMetrics> DeepSeekV4ArtifactWorkload::pinnedTierMetrics() const {
    if (!artifact_) return std::nullopt;
    return artifact_->pinnedTierMetrics();
}

// Collects what the memory dial weighs: for each layer, the bytes read per pass and the bytes
// resident if pinned, plus the totals for the head, the embedding and the routed experts. Returns
// no value after release, or when the dial rejects the figures.
std::optional<DeepSeekV4MemoryDial::Census> DeepSeekV4ArtifactWorkload::memoryCensus() const {
    if (!artifact_) return std::nullopt;
    std::vector<std::uint64_t> readBytes;
    std::vector<std::uint64_t> residentBytes;
    // Routed experts have no residency rung: a token reads its experts' tiles in every layer.
    SaturatingSum expertBytesPerToken;
    for (const DeepSeekV4ModelArtifact::Layer& layer : artifact_->layers()) {
        // Both vectors are filled before the expert checks can skip the layer, so each keeps one
        // entry per layer and their indexes match.
        readBytes.push_back(layer.artifact->deterministicReadBytesPerPass());
        residentBytes.push_back(layer.artifact->pinnedResidentBytes());
        if (!layer.expertUnit || !layer.expertUnit->containers() || !layer.plan) continue;
        // Adds one tile stride per container and multiplies by the layer's experts per token:
        // strides of 100, 100 and 200 with 6 experts make 2,400 bytes. A product that overflows
        // counts as the largest value, so it cannot wrap round to a small one.
        SaturatingSum perExpert;
        for (const auto& [key, entry] : layer.expertUnit->containers()->entries())
            perExpert.add(static_cast<std::uint64_t>(entry.layout().tileStride));
        // Clamped before the cast, since a negative count would turn into a huge unsigned number.
        const auto experts = static_cast<std::uint64_t>(std::max<std::int64_t>(0, layer.plan->expertsPerToken()));
        expertBytesPerToken.add(checkedMultiply(perExpert.value, experts).value_or(UINT64_MAX));
    }
    const DeepSeekV4GlobalArtifact::ManifestCensus global = artifact_->global()->census();
    DeepSeekV4MemoryDial::Globals globals;
    // The head is counted as read in full for each token, so its resident and read sizes are
    // equal; the embedding needs only one row per token.
    globals.headResidentBytes = global.headTableBytes;
    globals.headReadBytesPerToken = global.headTableBytes;
    globals.embeddingResidentBytes = global.embeddingTableBytes;
    globals.embeddingReadBytesPerToken = global.embeddingRowBytes;
    try {
        return DeepSeekV4MemoryDial::Census(std::move(readBytes), std::move(residentBytes), globals,
                                            expertBytesPerToken.value, {});
    } catch (const MemoryDialError&) {
        return std::nullopt;
    }
}

void DeepSeekV4ArtifactWorkload::applyPins(const std::set<std::int64_t>& layers, std::uint64_t budgetBytes,
                                           bool pinOutputHead) {
    if (artifact_) artifact_->installPinnedTier(layers, budgetBytes, pinOutputHead);
}

// The pipeline pointer survives release, so the accounting can still be read after teardown. The
// served bytes then come from the metrics saved by release, before that from the live pinned tier,
// and count as zero if there is none.
std::optional<DeepSeekV4ReadAccountingSnapshot> DeepSeekV4ArtifactWorkload::readSnapshot() const {
    if (!pipeline_) return std::nullopt;
    const std::uint64_t served = releasedPinnedTierMetrics_             ? releasedPinnedTierMetrics_->bytesServed
                                 : artifact_ && artifact_->pinnedTier() ? artifact_->pinnedTier()->metrics().bytesServed
                                                                        : 0;
    return pipelineReadAccounting(pipeline_->counters(), served);
}

// Takes effect at the next attachReadPipeline, which copies the observer into the reads it
// creates. Set it first, or bytes landed through the already attached reads go unreported to it.
void DeepSeekV4ArtifactWorkload::setLandedObserver(std::function<void(ReadKind, std::uint64_t)> observer) {
    landedObserver_ = std::move(observer);
}

// Replaces the artifact's reads with ones over the given pipeline. The old reads are still needed
// to supply the file access, so they are consulted before attachReads swaps them out. The control
// receives the same pipeline and keeps it until release clears it.
void DeepSeekV4ArtifactWorkload::attachReadPipeline(std::shared_ptr<ReadPipeline> pipeline) {
    if (!artifact_) notReady("the V4 workload was already released");
    pipeline_ = pipeline;
    auto reads = std::make_shared<DeepSeekV4WeightReads>(pipeline, artifact_->reads()->fileAccess(),
                                                         static_cast<std::int64_t>(artifact_->layers().size()));
    reads->setLandedObserver(landedObserver_);
    artifact_->attachReads(std::move(reads));
    control_->setReadPipeline(std::move(pipeline));
}

// Opens each expert container's file and reports the tile stride of the largest container. The
// descriptors are raw and pass to the caller, who must close them.
std::optional<DeepSeekV4RunWorkload::ProbeFiles> DeepSeekV4ArtifactWorkload::queueDepthProbeFiles() const {
    if (!artifact_) return std::nullopt;
    std::vector<const RoutedExpertContainers::Entry*> containers;
    const RoutedExpertContainers::Entry* widest = nullptr;
    std::uint64_t widestBytes = 0;
    for (const DeepSeekV4ModelArtifact::Layer& layer : artifact_->layers()) {
        for (const auto& [key, entry] : layer.expertUnit->containers()->entries()) {
            containers.push_back(&entry);
            // A container without a representable length counts as zero bytes and so cannot become
            // the widest. If none has a positive length, there is nothing to probe. On a tie the
            // first one stays.
            const std::uint64_t bytes = entry.byteLength().value_or(0);
            if (bytes > widestBytes) {
                widest = &entry;
                widestBytes = bytes;
            }
        }
    }
    if (widest == nullptr) return std::nullopt;
    ProbeFiles probe{{}, widest->layout().tileStride};
    // Opening can fail partway through. The descriptors already collected have no owner that would
    // close them, so they are closed here before the error goes on.
    try {
        for (const RoutedExpertContainers::Entry* entry : containers)
            probe.descriptors.push_back(entry->fileAccess().open(entry->path()));
    } catch (...) {
        for (const int descriptor : probe.descriptors) ::close(descriptor);
        throw;
    }
    return probe;
}

// The flag is set last, so if making the residency throws, the next call tries again. Later calls
// return at once, which lets decodeStep call this for each token.
void DeepSeekV4ArtifactWorkload::beginExecution() {
    if (beganExecution_) return;
    beginRunMemory(knobs_.mlxCacheLimitBytes);
    prepareExpertResidency();
    beganExecution_ = true;
}

// Makes the residency at most once, and only for run-scoped backends. A negative prefetch becomes
// a budget of zero, with which nothing is read ahead. Handing the residency to the control lets a
// cancel wake its waiting reads.
void DeepSeekV4ArtifactWorkload::prepareExpertResidency() {
    if (!knobs_.expertRunScopedBackends || expertResidency_ || !artifact_) return;
    expertResidency_ = DeepSeekV4RunExperts::create(
        *artifact_, DeepSeekV4RunExperts::Configuration{expertGatherTilesPerDispatch_,
                                                        std::max<std::int64_t>(0, knobs_.expertCrossLayerPrefetch)});
    control_->setResidency(expertResidency_);
}

// Built afresh for each pass, because the progress and start callbacks belong to that pass while
// the artifact and control are shared by them all.
DeepSeekV4GenerationInputs DeepSeekV4ArtifactWorkload::generationInputs(const LayerProgress& progress,
                                                                        std::function<void()> passStarted) const {
    DeepSeekV4GenerationInputs inputs;
    inputs.artifact = artifact_;
    inputs.control = control_;
    inputs.stepTilesPerDispatch = expertGatherTilesPerDispatch_;
    inputs.logitRowWindow = headRowsPerRead(knobs_.logitChunkRows, configuration_.vocabularySize);
    inputs.progress = progress;
    inputs.passStarted = std::move(passStarted);
    return inputs;
}

DeepSeekV4PassResult DeepSeekV4ArtifactWorkload::prefill(const std::vector<std::int64_t>& prompt,
                                                         std::int64_t positionLimit, const LayerProgress& progress,
                                                         const std::function<void()>& checkStop) {
    if (!artifact_) notReady("the V4 workload was already released");
    DeepSeekV4GenerationSessionStart start =
        DeepSeekV4GenerationSession::start(prompt, positionLimit, generationInputs(progress));
    // Stored only once start has returned, so a prefill that throws does not leave a half-made
    // session for decodeStep to find.
    generationSession_ = std::move(start.session);
    // The token maps serve only the read-ahead, so they are not loaded when it is off. The stop
    // check is passed down to that loading.
    if (knobs_.expertCrossLayerPrefetch >= 1) {
        hashRoutedLayers_ = DeepSeekV4RunExperts::loadHashRoutedLayers(checkStop, *artifact_);
    }
    return {start.greedyTokenID, std::move(start.logits), start.completedLayers, std::nullopt};
}

// Advances the session by one token. Stops are checked first, with the latch ahead of the
// controls, so a stopped run reports its own cancellation and not the control's.
DeepSeekV4PassResult DeepSeekV4ArtifactWorkload::decodeStep(std::int64_t tokenID, const LayerProgress& progress,
                                                            const DeepSeekV4RunCancellation& cancellation) {
    cancellation.latch()->throwIfCancelled();
    cancellation.executionControl()->checkCancellation();
    control_->checkCancellation();
    // Must come before the callbacks are set up below, because whether layerStarted is installed
    // depends on the residency existing by then.
    beginExecution();
    if (!artifact_ || !generationSession_) notReady("V4 decode has no admitted artifact and prefill state");
    // Once the pass has begun, the token-hash layers' experts of this token are read ahead.
    const auto readAhead = [this, tokenID] {
        if (expertResidency_) expertResidency_->scheduleAhead(tokenID, hashRoutedLayers_);
    };
    DeepSeekV4GenerationInputs inputs = generationInputs(progress, readAhead);
    // As each layer begins, the read-ahead moves on to the token-hash layers after it.
    if (expertResidency_ && !hashRoutedLayers_.empty()) {
        // Holds its own reference to the residency, so the callback stays valid even if the member
        // is reset.
        inputs.layerStarted = [residency = expertResidency_](std::int64_t layer) { residency->continueAhead(layer); };
    }
    DeepSeekV4PrefillResult step = generationSession_->decode(tokenID, inputs);
    std::optional<DeepSeekV4PassStep> stepped;
    // Pairs the step's result with the arena bytes it planned and the bound computed from the
    // config, so the caller can compare use with limit.
    if (step.step) {
        const OneTokenStep& planned = generationSession_->step();
        stepped = DeepSeekV4PassStep{*step.step, planned.arenaBytes(),
                                     DeepSeekV4GenerationSession::stepArenaBound(configuration_), planned.planCount()};
    }
    return {step.greedyTokenID, std::move(step.logits), step.completedLayers, std::move(stepped)};
}

// Runs from the destructor too, possibly a second time, so each member is checked before use.
// Cancelling comes first so that waiting reads are woken before the session and residency they
// serve are torn down.
void DeepSeekV4ArtifactWorkload::release() noexcept {
    control_->cancel("V4 workload teardown");
    control_->setReadPipeline(nullptr);
    if (generationSession_) generationSession_->release();
    generationSession_.reset();
    control_->setResidency(nullptr);
    if (expertResidency_) {
        // An exception leaving this noexcept function would end the process, so it is stopped here
        // and the remaining teardown still runs.
        try {
            expertResidency_->shutdown();
        } catch (...) {
            // A residency that cannot shut down cleanly is dropped all the same.
        }
    }
    expertResidency_.reset();
    hashRoutedLayers_.clear();
    if (artifact_) {
        // Saved before the tier goes, since readSnapshot needs the served bytes afterwards. A
        // second release finds no artifact and leaves the saved metrics as they are.
        releasedPinnedTierMetrics_ = artifact_->pinnedTierMetrics();
        artifact_->releasePinnedTier();
    }
    artifact_.reset();
    authority_.reset();
    // Comes last, once this workload's references to the session, residency and artifact are gone,
    // so memory they alone held can be given back.
    relieveRunMemory();
}

// Builds a workload in stages, cheapest refusals first: authority, evidence binding, documents,
// then the artifact and its agreement with the tokenizer and source. The stop check runs between
// stages, so a cancelled run does not have to sit through the whole opening.
std::shared_ptr<DeepSeekV4RunWorkload> DeepSeekV4ArtifactWorkloadFactory::makeWorkload(
    const RunRequest& request, const DeepSeekV4EffectiveKnobs& knobs,
    const std::shared_ptr<DeepSeekV4RunCancellation>& cancellation, const WorkloadReads& reads) {
    const std::shared_ptr<const ArtifactRuntimeAuthority> authority = request.artifact.runtimeAuthority;
    if (!authority) notReady("DeepSeek V4 requires a rooted runtime authority");
    const std::function<void()> checks = DeepSeekV4RunCancellation::stopCheck(cancellation);
    checks();
    checkUnitBundleEvidenceBinding(*authority, deepSeekV4EvidenceRules());
    const ExecutionDocuments documents = readExecutionDocuments(
        *authority, "V4",
        {DeepSeekV4ArtifactWorkload::configurationByteLimit, DeepSeekV4ArtifactWorkload::tokenizerByteLimit}, checks);
    const std::string& configBytes = documents.configurationBytes;
    const std::string indexBytes =
        readVerifiedText(*authority, "index.json", DeepSeekV4ArtifactWorkload::indexByteLimit);
    checks();

    const DeepSeekV4Vocabulary vocabulary(documents.tokenizerBytes);
    const SentenceControlIDs controls = sentenceControlIDs(vocabulary, allDeepSeekV4ChatControls);

    DeepSeekV4ModelArtifact::Inputs inputs;
    inputs.fileAccess = authorityFileAccess(authority);
    // The config is decoded here on its own because the artifact, which will hold the parsed one,
    // is not open yet.
    inputs.maximumHeadRowsPerRead = DeepSeekV4ArtifactWorkload::headRowsPerRead(
        knobs.logitChunkRows, DeepSeekV4Config::fromData(configBytes).vocabularySize);
    inputs.tileDigestPolicy = tileDigestPolicyOf(authority, configBytes, indexBytes);
    inputs.phaseAccounting = DeepSeekV4PhaseAccounting::fromEnvironment();
    inputs.diagnostics = DeepSeekV4Diagnostics::standard();
    inputs.checkCancellation = checks;
    // Owns its reference to the authority and checks for a stop before each manifest, so opening
    // an artifact with many units can end between two of them.
    inputs.readManifest = [authority, checks](const std::string& unitID) {
        checks();
        return readVerifiedText(*authority, unitID + "/manifest.json", DeepSeekV4ArtifactWorkload::manifestByteLimit);
    };
    inputs.planner = deepSeekV4LayerPlanner();
    std::shared_ptr<DeepSeekV4ModelArtifact> artifact = DeepSeekV4ModelArtifact::open(configBytes, indexBytes, inputs);

    const DeepSeekV4Config& config = artifact->plan().config;
    // The vocabulary was decoded from the tokenizer alone, so its size and control tokens are
    // compared with the config. A mismatch would let token ids mean one thing to the prompt and
    // another to the model.
    requireTokenizerAgreement("V4", vocabulary.vocabularySize(), controls, config.vocabularySize, config.bosTokenID,
                              config.eosTokenID);
    requireOneSource(documents, "V4", artifact->index().sourceRepository, artifact->index().sourceRevision);
    openLicenseAndRebind(*authority, documents);
    checks();
    (void)reads;
    auto workload = std::make_shared<DeepSeekV4ArtifactWorkload>(std::move(artifact), authority, knobs,
                                                                 cancellation->executionControl());
    // The run's payload flow: the bytes the pipeline landed, dense and expert.
    const std::shared_ptr<RunPayloadFlowMeter> meter = cancellation->payloadFlow();
    // Captures the meter alone, so the observer does not keep the whole cancellation alive. Reads
    // of a kind other than expert count as deterministic.
    workload->setLandedObserver([meter](ReadKind kind, std::uint64_t bytes) {
        meter->record(
            kind == ReadKind::expert ? RunPayloadFlowMeter::Flow::expert : RunPayloadFlowMeter::Flow::deterministic,
            bytes);
    });
    return workload;
}

}  // namespace corvane
