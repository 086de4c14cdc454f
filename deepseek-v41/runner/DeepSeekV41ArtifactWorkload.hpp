// One verified DeepSeek V4.1 artifact admitted for one run (DeepSeekV41Admission makes it): the
// opened model artifact and the forward model over it, the generation state between passes, the
// conversation's session (restore, schedule, checkpoints), the budget check every pass runs, the
// instruments asked for, and at release the figures the run summary reports after the artifact
// is gone. Also the functions admission hands the model: the pass transient and the Engram index
// source.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41RunSession.hpp"
#include "deepseek-v41/runner/DeepSeekV41InstrumentOpener.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunWorkload.hpp"

namespace corvane {

// The artifact's figures taken at release, for the summary after the artifact is gone.
struct DeepSeekV41ReleasedFigures {
    std::uint64_t pinnedBytes = 0;
    std::int64_t pinnedBlocks = 0;
    bool pinsHead = false;
    std::int64_t tileReads = 0;
    std::int64_t tileHits = 0;
    std::uint64_t residentExpertBytes = 0;
    // (reads, hits) of the resident expert pools.
    std::pair<std::int64_t, std::int64_t> residentExpertCounts{0, 0};
    std::optional<std::string> hostBufferLine;
    std::optional<DeepSeekV41HostRetainedMemoryRecord> hostRetained;
    // One entry per counting phase (prefill, decode), in phase order.
    std::vector<DeepSeekV41ExpertTileCounts> tileCounts =
        std::vector<DeepSeekV41ExpertTileCounts>(allDeepSeekV41ExpertCountingPhases.size());
    std::optional<ReadPipelineCounters> readCounters;
    bool operator==(const DeepSeekV41ReleasedFigures&) const = default;
};

class DeepSeekV41ArtifactWorkload final : public DeepSeekV41RunWorkload {
public:
    // What admission built, handed over whole.
    struct Parts {
        std::shared_ptr<DeepSeekV41ModelArtifact> artifact;
        std::shared_ptr<const ArtifactRuntimeAuthority> authority;
        std::shared_ptr<DeepSeekV41Model> model;
        DeepSeekV41EffectiveKnobs knobs;
        std::function<void()> checkStopped;
        std::shared_ptr<RunBudgetSentry> sentry;
        DeepSeekV41RunSession session;
        std::shared_ptr<DeepSeekV41DecodeProfileRecorder> profile;
        std::int64_t endOfSentenceID = 0;
        // Every read of the run's pipeline around the page cache.
        bool uncachedReads = false;
    };

    // Takes the facts from the artifact: blocks, vocabulary and positions of its configuration, its
    // source, tile stride (0 when it cannot be represented), planned retained host memory and
    // accountings.
    explicit DeepSeekV41ArtifactWorkload(Parts parts);
    ~DeepSeekV41ArtifactWorkload() override;
    DeepSeekV41ArtifactWorkload(const DeepSeekV41ArtifactWorkload&) = delete;
    DeepSeekV41ArtifactWorkload& operator=(const DeepSeekV41ArtifactWorkload&) = delete;

    // The transient bytes of one pass as the model estimates them (peak plus host share), for the
    // product memory plans.
    static DeepSeekV41ProductMemoryBudget::PassTransientTotal passTransient();
    // A fresh Engram index source per sequence over the token map's classes and `constants`. The
    // constants are checked against the configuration here (DeepSeekV41Error engram), so that a
    // checkpoint they do not fit is refused while the model is built, not at its first pass.
    static DeepSeekV41Model::EngramIndexFactory makeEngramIndexSource(
        std::shared_ptr<const std::vector<std::int32_t>> classes, std::int64_t classCount,
        const DeepSeekV41Config& config, const DeepSeekV41EngramConstants& constants);

    std::int64_t blockCount() const override { return blockCount_; }
    std::int64_t vocabularySize() const override { return config_.vocabularySize; }
    const std::set<std::int64_t>& eosTokenIDs() const override { return eosTokenIDs_; }
    std::int64_t maximumPositionCount() const override { return config_.maximumPositionCount; }
    const std::string& sourceRepository() const override { return sourceRepository_; }
    const std::string& sourceRevision() const override { return sourceRevision_; }
    std::uint64_t expertTileStrideBytes() const override { return expertTileStrideBytes_; }
    DeepSeekV41ReadArena readArena() const override;
    std::optional<std::string> queueDepthProbeFile() const override { return queueDepthProbeFile_; }
    std::vector<std::string> expertFiles() const override { return expertFiles_; }
    const DeepSeekV41Config& configuration() const override { return config_; }
    const DeepSeekV41HostRetainedMemory& plannedHostRetained() const override { return plannedHostRetained_; }
    const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const override { return readAccounting_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const override { return phaseAccounting_; }

    std::shared_ptr<const ArtifactRuntimeAuthority> authority() const override { return authority_; }
    bool hasArtifact() const override { return artifact_ != nullptr; }
    bool hasModel() const override { return model_ != nullptr; }
    const DeepSeekV41Model* passModel() const override { return model_.get(); }
    bool hasState() const override { return state_.has_value(); }
    bool beganExecution() const override { return beganExecution_; }

    std::optional<ReadPipelineCounters> readCounters() const override;
    std::optional<ReadBufferPages> readArenaPages() const override;
    std::uint64_t largestUnpinnedBlockReadBytes() const override;
    std::optional<DeepSeekV4MemoryDial::Census> memoryDialCensus() const override;
    std::uint64_t pinnedTierBytes() const override;
    std::int64_t pinnedBlockCount() const override;
    bool pinsHead() const override;
    std::uint64_t residentExpertBytes() const override;
    std::pair<std::int64_t, std::int64_t> residentExpertTileCounts() const override;
    std::int64_t expertTileReads() const override;
    std::int64_t expertTileHits() const override;
    DeepSeekV41ExpertTileCounts expertTileCounts(DeepSeekV41ExpertCountingPhase phase) const override;
    std::optional<DeepSeekV41HostRetainedMemory> peakHostRetained() const override;
    std::optional<DeepSeekV41HostRetainedMemoryRecord> releasedHostRetained() const override {
        return released_.hostRetained;
    }
    std::optional<std::string> hostBufferLine() const override;
    std::optional<DeepSeekV41InstrumentRecord> instrumentRecord() const override;
    // The record with the checkpointer's outcome so far, at any time.
    std::optional<DeepSeekV41SessionRecord> sessionRecord() const override;
    std::optional<DeepSeekV41DecodeProfileRecorder::Record> profileRecord() const override;
    std::optional<DeepSeekV41DecodeProfileRecorder::Pass> latestProfilePass() const override;

    void startReads(std::int64_t queueDepth, std::unique_ptr<ReadDevice> device) override;
    void applyPinPlan(const std::set<std::int64_t>& blocks, bool head,
                      const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& experts) override;
    DeepSeekV41DenseReadAhead configureDenseReadAhead(bool allowed, bool pinned) override;
    void setCountingPhase(DeepSeekV41ExpertCountingPhase phase) override;
    void beginExecution() override;

    DeepSeekV41PromptSchedule prepareSession(const std::vector<std::int64_t>& promptTokenIDs,
                                             std::int64_t positionLimit, std::int64_t passTokens) override;
    // artifactNotReady "the V4.1 workload was already released" without the model.
    DeepSeekV41Step prefill(const std::vector<std::int64_t>& tokenIDs, std::int64_t positionLimit,
                            std::int64_t passTokens, const BudgetCheck& budgetCheck,
                            const BlockProgress& progress) override;
    // artifactNotReady "a V4.1 later block has no admitted artifact and prefill state" without the
    // model or the state.
    DeepSeekV41Step extend(const std::vector<std::int64_t>& tokenIDs, std::int64_t passTokens,
                           const BudgetCheck& budgetCheck, const BlockProgress& progress) override;
    // artifactNotReady "V4.1 decode has no admitted artifact and prefill state" without the model or
    // the state.
    DeepSeekV41Step decode(std::int64_t tokenID, const BudgetCheck& budgetCheck,
                           const BlockProgress& progress) override;
    DeepSeekV41Step decodeStep(std::int64_t tokenID, const BlockProgress& progress) override;
    void checkpointAfterPass() noexcept override;
    void release() noexcept override;

    // The opened artifact, the model and the state between passes; none after release (the state
    // also none before the first block and while a pass runs).
    const std::shared_ptr<DeepSeekV41ModelArtifact>& artifact() const { return artifact_; }
    const std::shared_ptr<DeepSeekV41Model>& model() const { return model_; }
    const std::optional<DeepSeekV41GenerationState>& state() const { return state_; }
    const DeepSeekV41RunSession& session() const { return session_; }
    const DeepSeekV41EffectiveKnobs& knobs() const { return knobs_; }
    const std::shared_ptr<DeepSeekV41DecodeProfileRecorder>& profile() const { return profile_; }
    // The run's forward trace and index probe; none unless the instruments opened them.
    const std::shared_ptr<DeepSeekV41ForwardTrace>& trace() const { return instruments_.trace; }
    const std::shared_ptr<DeepSeekV41IndexObserver>& indexProbe() const { return instruments_.indexObserver; }
    // "timed" or "forced" with a profile; none without.
    std::optional<std::string> profileMode() const;
    // The artifact's figures taken at release; initial values before.
    const DeepSeekV41ReleasedFigures& released() const { return released_; }

    // Writes the generation state at release when the checkpointer has not written this position
    // yet (whatever the cadence); without a state, notes that nothing complete could be written.
    void writeGenerationState() noexcept;

private:
    // Admission builds the model over the admitted workload's artifact and installs it.
    friend struct DeepSeekV41Admission;

    // `check`, timed and counted by the profile when there is one.
    void timed(const BudgetCheck& check) const;
    DeepSeekV41Model::CancellationCheck timedCheck(const BudgetCheck& check) const;

    std::shared_ptr<DeepSeekV41ModelArtifact> artifact_;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority_;
    std::shared_ptr<DeepSeekV41Model> model_;
    std::optional<DeepSeekV41GenerationState> state_;
    DeepSeekV41EffectiveKnobs knobs_;
    std::function<void()> checkStopped_;
    std::shared_ptr<RunBudgetSentry> sentry_;
    bool beganExecution_ = false;
    DeepSeekV41RunSession session_;
    std::shared_ptr<DeepSeekV41DecodeProfileRecorder> profile_;
    std::int64_t blockCount_ = 0;
    std::set<std::int64_t> eosTokenIDs_;
    std::string sourceRepository_;
    std::string sourceRevision_;
    std::uint64_t expertTileStrideBytes_ = 0;
    std::optional<std::string> queueDepthProbeFile_;
    std::vector<std::string> expertFiles_;
    bool uncachedReads_ = false;
    DeepSeekV41ReadArena releasedReadArena_;
    DeepSeekV41Config config_;
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    DeepSeekV41HostRetainedMemory plannedHostRetained_;
    DeepSeekV41ReleasedFigures released_;
    DeepSeekV41InstrumentOpener::Opened instruments_;
};

}  // namespace corvane
