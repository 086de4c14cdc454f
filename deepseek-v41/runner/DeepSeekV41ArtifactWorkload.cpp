/*
 * Runs the passes of one admitted model and owns the generation state between them. prefill
 * creates the state; extend and decode take it out, advance it and put it back only on success, so
 * after a failed pass a new prefill or a restored session is needed. decodeStep adds the budget
 * check, the one-time memory setup and the checkpoint around a decode. The figures are read live
 * from the artifact while it is held and from saved copies afterwards. release makes those copies,
 * writes the session state, and then drops state, model, artifact and authority in that order.
 */
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "deepseek-v41/schedule/DeepSeekV41PassTransient.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runners/memory/RunMemoryRelief.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

constexpr std::string_view releasedText = "the V4.1 workload was already released";
constexpr std::string_view noDecodeStateText = "V4.1 decode has no admitted artifact and prefill state";
constexpr std::string_view noLaterBlockStateText = "a V4.1 later block has no admitted artifact and prefill state";

[[noreturn, gnu::noinline]] void notReadyArtifactWorkload(std::string_view reason) {
    throw RunError(RunError::ArtifactNotReady{std::string(reason)});
}

// A plain cast would wrap a negative value into a huge byte count, so -1 becomes 0 here.
std::uint64_t nonNegative(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

// Runs a step of release that must not stop the rest of it.
template <typename Body>
void bestEffort(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        // Release cannot fail; what it could not record keeps its earlier value.
    }
}

// A pass begins: each payload file's check runs again at its first read.
void beginReadPass(const std::shared_ptr<DeepSeekV41ModelArtifact>& artifact) {
    if (artifact) artifact->reads()->pipeline()->beginPass();
}

}  // namespace

// The artifact must not be null, since the body dereferences it without a test. The model may be:
// admission installs it once this object exists.
DeepSeekV41ArtifactWorkload::DeepSeekV41ArtifactWorkload(Parts parts)
    : artifact_(std::move(parts.artifact)),
      authority_(std::move(parts.authority)),
      model_(std::move(parts.model)),
      knobs_(parts.knobs),
      checkStopped_(std::move(parts.checkStopped)),
      sentry_(std::move(parts.sentry)),
      session_(std::move(parts.session)),
      profile_(std::move(parts.profile)),
      eosTokenIDs_{parts.endOfSentenceID},
      uncachedReads_(parts.uncachedReads) {
    // These values are stored in the workload itself, so they can still be answered after release
    // has dropped the artifact.
    config_ = artifact_->config();
    blockCount_ = config_.numberOfLayers;
    sourceRepository_ = artifact_->sourceRepository();
    sourceRevision_ = artifact_->sourceRevision();
    std::int64_t stride = 0;
    // Only the model's own error type means that no stride can be stated, and it is stored as 0.
    // Any other exception leaves the constructor.
    try {
        stride = artifact_->routedExpertTileStrideBytes();
    } catch (const DeepSeekV41Error&) {
        stride = 0;
    }
    expertTileStrideBytes_ = nonNegative(stride);
    plannedHostRetained_ = artifact_->hostRetainedMemory();
    // Every expert container, the span an expert read's queue depth is measured over; the widest
    // stands for them where one file is asked for.
    std::uint64_t widest = 0;
    for (const auto& block : artifact_->blocks()) {
        for (const auto& [projection, record] : block->experts()) {
            expertFiles_.push_back(record.reference);
            // The comparison is strict, so the first of several equally wide containers is kept:
            // sizes 4, 9, 9 choose the second. Without any expert container, or with empty ones
            // only, the probe file keeps its default.
            if (record.bytes > widest) {
                widest = record.bytes;
                queueDepthProbeFile_ = record.reference;
            }
        }
    }
    // Held here as well as by the artifact, so the counts outlive the artifact's release.
    readAccounting_ = artifact_->readAccounting();
    phaseAccounting_ = artifact_->phaseAccounting();
}

// An earlier explicit release does no harm to the saved figures: the artifact is gone by then, so
// they are not copied a second time.
DeepSeekV41ArtifactWorkload::~DeepSeekV41ArtifactWorkload() { release(); }

// The returned function captures nothing, so it may outlive the workload and can be used before
// one exists.
DeepSeekV41ProductMemoryBudget::PassTransientTotal DeepSeekV41ArtifactWorkload::passTransient() {
    return [](const DeepSeekV41Config& config, std::int64_t tokens, std::int64_t context, bool continues) {
        return DeepSeekV41PassTransient::estimate(config, tokens, context, continues).totalBytes();
    };
}

DeepSeekV41Model::EngramIndexFactory DeepSeekV41ArtifactWorkload::makeEngramIndexSource(
    std::shared_ptr<const std::vector<std::int32_t>> classes, std::int64_t classCount, const DeepSeekV41Config& config,
    const DeepSeekV41EngramConstants& constants) {
    // Checked now, not at the first pass: a geometry the checkpoint does not fit ends admission.
    DeepSeekV41PublishedEngramIndexSource::checkConstants(config, constants);
    // Each call makes a new index source. The class table is shared through the pointer, while the
    // configuration and constants are held by value, so the caller's references need not stay
    // alive.
    return [classes = std::move(classes), classCount, config,
            constants]() -> std::unique_ptr<DeepSeekV41EngramIndexSource> {
        return std::make_unique<DeepSeekV41PublishedEngramIndexSource>(classes, classCount, config, constants);
    };
}

// An empty check counts as nothing to do, so callers may pass one. With a profile the check runs
// through it and its time is recorded.
void DeepSeekV41ArtifactWorkload::timed(const BudgetCheck& check) const {
    if (!check) return;
    if (profile_) {
        profile_->timeBudgetCheck(check);
    } else {
        check();
    }
}

// The result captures this and must not outlive the workload; the check itself is copied.
DeepSeekV41Model::CancellationCheck DeepSeekV41ArtifactWorkload::timedCheck(const BudgetCheck& check) const {
    return [this, check] { timed(check); };
}

// Callers may call this before every step, and only the first call acts. The flag is set after the
// memory setup, so a setup that throws is tried again next time.
void DeepSeekV41ArtifactWorkload::beginExecution() {
    if (beganExecution_) return;
    beginRunMemory(knobs_.mlxCacheLimitBytes);
    beganExecution_ = true;
}

DeepSeekV41PromptSchedule DeepSeekV41ArtifactWorkload::prepareSession(const std::vector<std::int64_t>& promptTokenIDs,
                                                                      std::int64_t positionLimit,
                                                                      std::int64_t passTokens) {
    // A pass size of 0 or less is raised to 1 before the schedule is made. prefill and extend
    // apply the same floor, so the planned passes match those that run.
    return session_.prepare(promptTokenIDs, std::max<std::int64_t>(passTokens, 1), positionLimit, model_.get(), state_);
}

DeepSeekV41Step DeepSeekV41ArtifactWorkload::prefill(const std::vector<std::int64_t>& tokenIDs,
                                                     std::int64_t positionLimit, std::int64_t passTokens,
                                                     const BudgetCheck& budgetCheck, const BlockProgress& progress) {
    if (!model_) notReadyArtifactWorkload(releasedText);
    // The old state goes before the new one is built, so that the two are not held together. If
    // the prefill then throws, no state is left.
    if (state_) {
        state_->clear();
        state_.reset();
    }
    // Has to come before the model runs, since the pass's first reads are the ones to be checked.
    beginReadPass(artifact_);
    auto [step, state] = model_->prefill(tokenIDs, positionLimit, std::max<std::int64_t>(passTokens, 1),
                                         timedCheck(budgetCheck), progress);
    state_ = std::move(state);
    // step is a structured binding, which a plain return would copy, so the move is spelled out.
    return std::move(step);
}

DeepSeekV41Step DeepSeekV41ArtifactWorkload::extend(const std::vector<std::int64_t>& tokenIDs, std::int64_t passTokens,
                                                    const BudgetCheck& budgetCheck, const BlockProgress& progress) {
    if (!model_ || !state_) notReadyArtifactWorkload(noLaterBlockStateText);
    // The state leaves the member before the pass starts. While the model advances it, the member
    // is empty, so a partly advanced state cannot be picked up by a later call or by a checkpoint.
    DeepSeekV41GenerationState state = std::move(*state_);
    state_.reset();
    try {
        beginReadPass(artifact_);
        DeepSeekV41Step step =
            model_->extend(tokenIDs, state, std::max<std::int64_t>(passTokens, 1), timedCheck(budgetCheck), progress);
        // Put back only after the model returned, so a state found in the member has completed its
        // last pass.
        state_ = std::move(state);
        return step;
    } catch (...) {
        // The state may be half advanced, so it is cleared instead of restored. The error passes
        // on unchanged, and the next extend or decode refuses for want of a state.
        state.clear();
        throw;
    }
}

// Handles the state just as extend does, for a single id: out of the member, advanced in place,
// back on success, cleared on error.
DeepSeekV41Step DeepSeekV41ArtifactWorkload::decode(std::int64_t tokenID, const BudgetCheck& budgetCheck,
                                                    const BlockProgress& progress) {
    if (!model_ || !state_) notReadyArtifactWorkload(noDecodeStateText);
    DeepSeekV41GenerationState state = std::move(*state_);
    state_.reset();
    try {
        beginReadPass(artifact_);
        DeepSeekV41Step step = model_->decode(tokenID, state, timedCheck(budgetCheck), progress);
        state_ = std::move(state);
        return step;
    } catch (...) {
        state.clear();
        throw;
    }
}

DeepSeekV41Step DeepSeekV41ArtifactWorkload::decodeStep(std::int64_t tokenID, const BlockProgress& progress) {
    // The sentry comes first because its budget check also covers cancellation; the plain stop
    // check is used only without a sentry.
    const BudgetCheck budgetCheck = [this] {
        if (sentry_) {
            sentry_->checkBudget();
        } else if (checkStopped_) {
            checkStopped_();
        }
    };
    // Checked before anything changes, so a run stopped here still has its state and can write it
    // at release. The same check is handed to the decode and runs again during the pass.
    timed(budgetCheck);
    beginExecution();
    DeepSeekV41Step step = decode(tokenID, budgetCheck, progress);
    // Skipped when decode throws, because no state is left to write then. It cannot throw itself,
    // so a failed write does not cost the caller the finished step.
    checkpointAfterPass();
    return step;
}

void DeepSeekV41ArtifactWorkload::applyPinPlan(
    const std::set<std::int64_t>& blocks, bool head,
    const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& experts) {
    if (artifact_) artifact_->applyPinPlan(blocks, head, experts);
}

void DeepSeekV41ArtifactWorkload::setCountingPhase(DeepSeekV41ExpertCountingPhase phase) {
    if (artifact_) artifact_->setCountingPhase(phase);
}

DeepSeekV41ReadArena DeepSeekV41ArtifactWorkload::readArena() const {
    return artifact_ ? artifact_->readArena() : releasedReadArena_;
}

std::optional<ReadPipelineCounters> DeepSeekV41ArtifactWorkload::readCounters() const {
    return artifact_ ? artifact_->readCounters() : released_.readCounters;
}

std::optional<ReadBufferPages> DeepSeekV41ArtifactWorkload::readArenaPages() const {
    return artifact_ ? artifact_->readArenaPages() : std::nullopt;
}

void DeepSeekV41ArtifactWorkload::startReads(std::int64_t queueDepth, std::unique_ptr<ReadDevice> device) {
    // After release this does nothing, and the device passed in is destroyed with the argument.
    if (!artifact_) return;
    artifact_->startReads(artifact_->readArena().pipelineConfiguration(queueDepth, uncachedReads_), std::move(device));
}

std::uint64_t DeepSeekV41ArtifactWorkload::largestUnpinnedBlockReadBytes() const {
    return artifact_ ? artifact_->largestUnpinnedBlockReadBytes() : 0;
}

std::optional<DeepSeekV4MemoryDial::Census> DeepSeekV41ArtifactWorkload::memoryDialCensus() const {
    if (!artifact_) return std::nullopt;
    return artifact_->memoryDialCensus();
}

std::uint64_t DeepSeekV41ArtifactWorkload::pinnedTierBytes() const {
    return artifact_ ? artifact_->pinnedTierBytes() : released_.pinnedBytes;
}

std::int64_t DeepSeekV41ArtifactWorkload::pinnedBlockCount() const {
    return artifact_ ? artifact_->pinnedBlockCount() : released_.pinnedBlocks;
}

bool DeepSeekV41ArtifactWorkload::pinsHead() const { return artifact_ ? artifact_->pinsHead() : released_.pinsHead; }

std::uint64_t DeepSeekV41ArtifactWorkload::residentExpertBytes() const {
    return artifact_ ? artifact_->residentExpertBytes() : released_.residentExpertBytes;
}

std::pair<std::int64_t, std::int64_t> DeepSeekV41ArtifactWorkload::residentExpertTileCounts() const {
    return artifact_ ? artifact_->residentExpertTileCounts() : released_.residentExpertCounts;
}

std::int64_t DeepSeekV41ArtifactWorkload::expertTileReads() const {
    return artifact_ ? artifact_->expertTileReads() : released_.tileReads;
}

std::int64_t DeepSeekV41ArtifactWorkload::expertTileHits() const {
    return artifact_ ? artifact_->expertTileHits() : released_.tileHits;
}

// The peak has no fallback here. After release it is found in the saved host-memory record, next
// to the planned and the final figures.
std::optional<DeepSeekV41HostRetainedMemory> DeepSeekV41ArtifactWorkload::peakHostRetained() const {
    if (!artifact_) return std::nullopt;
    return artifact_->peakHostRetainedMemory();
}

std::optional<std::string> DeepSeekV41ArtifactWorkload::hostBufferLine() const {
    return artifact_ ? std::optional<std::string>(artifact_->readPipelineReport()) : released_.hostBufferLine;
}

std::optional<DeepSeekV41SessionRecord> DeepSeekV41ArtifactWorkload::sessionRecord() const {
    std::optional<DeepSeekV41SessionRecord> record = session_.record();
    // The checkpointer's figures are added to the returned copy at each call. release keeps the
    // session, so a call made after it can include the write done during release.
    if (record && session_.checkpointer()) record->noteCheckpoints(*session_.checkpointer());
    return record;
}

std::optional<DeepSeekV41DecodeProfileRecorder::Record> DeepSeekV41ArtifactWorkload::profileRecord() const {
    if (!profile_) return std::nullopt;
    return profile_->record();
}

std::optional<DeepSeekV41DecodeProfileRecorder::Pass> DeepSeekV41ArtifactWorkload::latestProfilePass() const {
    if (!profile_) return std::nullopt;
    DeepSeekV41DecodeProfileRecorder::Record record = profile_->record();
    if (record.passes.empty()) return std::nullopt;
    // Moves out of the local copy of the record, so the recorder keeps its passes.
    return std::move(record.passes.back());
}

DeepSeekV41DenseReadAhead DeepSeekV41ArtifactWorkload::configureDenseReadAhead(bool allowed, bool pinned) {
    std::uint64_t bytes = 0;
    // The read-ahead holds the read arena's read-ahead term, which the run's plan prices; with every
    // block pinned nothing is left to read ahead.
    (void)pinned;
    if (allowed && artifact_) {
        const DeepSeekV41ReadArena arena = artifact_->readArena();
        // An arena without dense bytes has no room for reading ahead, so the size stays 0 as if it
        // were not allowed.
        if (arena.denseBytes > 0) bytes = arena.readAheadBytes();
    }
    // The depth is set in both cases, so a call that disallows reading ahead also turns off what
    // an earlier call had turned on.
    if (artifact_) artifact_->setReadAheadDepth(bytes > 0 ? 1 : 0);
    if (bytes == 0) return {};
    return {1, bytes};
}

DeepSeekV41ExpertTileCounts DeepSeekV41ArtifactWorkload::expertTileCounts(DeepSeekV41ExpertCountingPhase phase) const {
    if (artifact_) {
        const auto [reads, hits] = artifact_->expertPhaseCounts(phase);
        return {reads, hits};
    }
    // The saved counts are found by the phase's numeric value, but release stores them in the
    // order of the phase list. The two orders must agree. A phase beyond the list, or a list that
    // was never saved, gives zero counts.
    const auto index = static_cast<std::size_t>(phase);
    return index < released_.tileCounts.size() ? released_.tileCounts[index] : DeepSeekV41ExpertTileCounts{};
}

std::optional<std::string> DeepSeekV41ArtifactWorkload::profileMode() const {
    if (!profile_) return std::nullopt;
    return std::string(text(profile_->mode()));
}

std::optional<DeepSeekV41InstrumentRecord> DeepSeekV41ArtifactWorkload::instrumentRecord() const {
    DeepSeekV41InstrumentRecord record;
    if (instruments_.record) instruments_.record(record);
    record.profile = profileMode();
    // A record with none of the four parts says nothing, so it is reported as absent.
    if (!record.trace && !record.indexProbe && !record.forcedSelections && !record.profile) return std::nullopt;
    return record;
}

void DeepSeekV41ArtifactWorkload::checkpointAfterPass() noexcept {
    // There is something to write only with both a model and a state; a failure inside is
    // swallowed, so the pass just finished still counts.
    if (!model_ || !state_) return;
    bestEffort([this] { session_.checkpointAfterPass(&*state_, model_.get()); });
}

void DeepSeekV41ArtifactWorkload::writeGenerationState() noexcept {
    // Unlike the checkpoint after a pass, this reaches the session even without a state or a model
    // and passes null for what is missing, so the session has to accept both as null.
    bestEffort([this] { session_.checkpointAtRelease(state_ ? &*state_ : nullptr, model_.get()); });
}

// The order matters: the figures are read while the artifact still has its pins and pipeline, the
// session state is written while model and state exist, and the model goes before the artifact it
// was built over.
void DeepSeekV41ArtifactWorkload::release() noexcept {
    if (artifact_) {
        const DeepSeekV41ModelArtifact& artifact = *artifact_;
        // Exactly as the live views answer, so that the figures read the same before and after.
        bestEffort([&] { released_.pinnedBytes = artifact.pinnedTierBytes(); });
        bestEffort([&] { released_.pinnedBlocks = artifact.pinnedBlockCount(); });
        bestEffort([&] { released_.pinsHead = artifact.pinsHead(); });
        bestEffort([&] { released_.tileReads = artifact.expertTileReads(); });
        bestEffort([&] { released_.tileHits = artifact.expertTileHits(); });
        bestEffort([&] { released_.residentExpertBytes = artifact.residentExpertBytes(); });
        bestEffort([&] { released_.residentExpertCounts = artifact.residentExpertTileCounts(); });
        bestEffort([&] { released_.hostBufferLine = artifact.readPipelineReport(); });
        bestEffort([&] { released_.readCounters = artifact.readCounters(); });
        bestEffort([&] { releasedReadArena_ = artifact.readArena(); });
        bestEffort([&] {
            // The three values are the figure planned at construction, the peak over the run and
            // what is held now, just before the release.
            released_.hostRetained = DeepSeekV41HostRetainedMemoryRecord{
                plannedHostRetained_, artifact.peakHostRetainedMemory(), artifact.currentHostRetainedMemory()};
        });
        bestEffort([&] {
            // The list is built locally and assigned once complete. If a phase throws midway, the
            // saved counts stay as they were and do not hold a shortened list.
            std::vector<DeepSeekV41ExpertTileCounts> counts;
            for (const DeepSeekV41ExpertCountingPhase phase : allDeepSeekV41ExpertCountingPhases) {
                const auto [reads, hits] = artifact.expertPhaseCounts(phase);
                counts.push_back({reads, hits});
            }
            released_.tileCounts = std::move(counts);
        });
    }
    // Must come before the state and the model are dropped below; otherwise the session would be
    // given null for both.
    writeGenerationState();
    if (state_) {
        bestEffort([this] { state_->clear(); });
        state_.reset();
    }
    model_.reset();
    if (artifact_) {
        // Called explicitly because dropping this reference does not shut the artifact down while
        // another holder remains. An error here does not keep the reference alive.
        bestEffort([this] { artifact_->release(); });
        artifact_.reset();
    }
    authority_.reset();
    // Comes last, when the workload has let go of its state, model and artifact and their memory
    // can be given back.
    relieveRunMemory();
}

}  // namespace corvane
