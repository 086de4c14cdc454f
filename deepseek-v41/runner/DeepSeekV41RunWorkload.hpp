// What the V4.1 run engine sees of an admitted artifact, and the factory that admits one for a run.
// The workload answers the artifact's facts (kept after release), restores the conversation's
// session into the turn's prompt schedule, runs the passes (the first block, later blocks, one-id
// decode steps; each ends in a DeepSeekV41Step), sets up the dense read-ahead, counts expert tiles,
// writes session checkpoints and releases itself once, keeping the figures the run summary reports.
// The engine holds the workload from admission to its teardown; engine tests stand in for both
// interfaces with fakes.
//
// Threads: everything runs on the run's decode thread; the read accounting's observers run on
// reader threads and only call the payload-flow meter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"
#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "deepseek-v41/runner/DeepSeekV41HostRetainedMemoryRecord.hpp"
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTileCounts.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

class ArtifactRuntimeAuthority;
class DeepSeekV41BudgetSentry;
class DeepSeekV41ModelArtifact;
class DeepSeekV4PhaseAccounting;
class DeepSeekV4ReadAccounting;
class RunPayloadFlowMeter;

// The dense read-ahead a run got: depth 1 with the bytes held, or depth 0 and 0 bytes.
struct DeepSeekV41DenseReadAhead {
    std::int64_t depth = 0;
    std::uint64_t bytes = 0;
    bool operator==(const DeepSeekV41DenseReadAhead&) const = default;
};

// The artifact's figures taken at release, for the summary after the artifact is gone; initial
// values before.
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
    // Absent without a slab pool.
    std::optional<std::int64_t> slabSlots;
    bool operator==(const DeepSeekV41ReleasedFigures&) const = default;
};

class DeepSeekV41RunWorkload {
public:
    // Hears (completed blocks, total blocks) after every block of a pass.
    using BlockProgress = DeepSeekV41Model::Progress;

    virtual ~DeepSeekV41RunWorkload() = default;

    // The admitted artifact's facts; all stay readable after release.
    virtual std::int64_t blockCount() const = 0;
    virtual std::int64_t vocabularySize() const = 0;
    // The ids that end generation: the tokenizer's end-of-sentence id.
    virtual const std::set<std::int64_t>& eosTokenIDs() const = 0;
    // The configuration's position count (not the run's limit).
    virtual std::int64_t maximumPositionCount() const = 0;
    virtual const std::string& sourceRepository() const = 0;
    virtual const std::string& sourceRevision() const = 0;
    // Above 0 after admission.
    virtual std::uint64_t expertPoolBudgetBytes() const = 0;
    // 0 when no routed-expert tile stride is representable.
    virtual std::uint64_t expertTileStrideBytes() const = 0;
    virtual bool usesExpertSlab() const = 0;
    virtual const DeepSeekV41Config& config() const = 0;
    virtual const DeepSeekV41HostRetainedMemory& plannedHostRetained() const = 0;
    virtual const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const = 0;
    virtual const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const = 0;
    // The decode profile the artifact and the model share; none unless asked for.
    virtual const std::shared_ptr<DeepSeekV41DecodeProfileRecorder>& profile() const = 0;
    // The opened artifact and the request's authority; none after release.
    virtual const std::shared_ptr<DeepSeekV41ModelArtifact>& artifact() const = 0;
    virtual const std::shared_ptr<const ArtifactRuntimeAuthority>& authority() const = 0;
    virtual bool beganExecution() const = 0;
    // The session record the run payload reports; present exactly when the run has session options.
    virtual const std::optional<DeepSeekV41SessionRecord>& sessionAccount() const = 0;
    virtual const DeepSeekV41ReleasedFigures& released() const = 0;

    // Once, before the first pass: sets the array library's cache limit to the knob, clears its
    // cache and gives malloc's free memory back; later calls do nothing.
    virtual void beginExecution() = 0;
    // Restores the conversation's session (a missing or unreadable file is a fallback reason, not
    // an error) and plans the turn: the first block, later groups and the path. Throws RunError
    // artifactNotReady after release, promptNotSupported for a prompt the plan refuses.
    virtual DeepSeekV41PromptSchedule prepareSession(const std::vector<std::int64_t>& promptTokenIDs,
                                                     std::int64_t positionLimit, std::int64_t passTokens) = 0;
    // The first block by prefill in passes of `passTokens`; replaces any held state. Checks the
    // budget first; throws artifactNotReady after release, and the model's errors.
    virtual DeepSeekV41Step prefillFirstBlock(const std::vector<std::int64_t>& tokenIDs, std::int64_t positionLimit,
                                              std::int64_t passTokens, const BlockProgress& progress) = 0;
    // A later group of two or more ids as one extension of the held state. Throws artifactNotReady
    // without a model and state; a failed extension clears the state.
    virtual DeepSeekV41Step extendLaterBlock(const std::vector<std::int64_t>& tokenIDs, std::int64_t passTokens,
                                             const BlockProgress& progress) = 0;
    // One id at the next position. Throws artifactNotReady without a model and state; a failed step
    // clears the state, so every later step is refused the same way.
    virtual DeepSeekV41Step decodeStep(std::int64_t tokenID, const BlockProgress& progress) = 0;
    // Switches the artifact's dense read-ahead on when `allowed` and the policy's transient slack
    // holds the largest unpinned block read; (0, 0) otherwise and after release.
    virtual DeepSeekV41DenseReadAhead configureDenseReadAhead(bool allowed, bool pinned) = 0;
    // The artifact's tile counts of a phase; after release, the counts taken then.
    virtual DeepSeekV41ExpertTileCounts expertTileCounts(DeepSeekV41ExpertCountingPhase phase) const = 0;
    // The instruments in force; none when no trace, probe or profile was asked for.
    virtual std::optional<DeepSeekV41InstrumentRecord> instrumentRecord() const = 0;
    // Writes a session snapshot when the cadence is every pass; never fails the run.
    virtual void checkpointAfterPass() noexcept = 0;
    // Takes the final figures, writes the session state when due, drops the state and the model,
    // shuts the artifact down and drops it with the authority; never fails, repeatable.
    virtual void release() noexcept = 0;
};

// What a run lends its workload: the run's stop check (the latch, then the execution control), the
// payload-flow meter that the artifact's reads are recorded on, the budget sentry, and the note
// that announces each preparation step.
struct DeepSeekV41WorkloadRun {
    std::function<void()> checkStopped;
    std::shared_ptr<RunPayloadFlowMeter> payloadFlow;
    std::shared_ptr<DeepSeekV41BudgetSentry> sentry;
    std::function<void(const std::string& step)> notePreparation;
};

class DeepSeekV41RunWorkloadFactory {
public:
    // Read by the runner's request check; admission requires an authority whatever it says.
    bool requiresRuntimeAuthority = true;
    // The conversation's session options; absent for runs without a stored session.
    std::optional<DeepSeekV41SessionOptions> session;

    virtual ~DeepSeekV41RunWorkloadFactory() = default;
    // Admits the request's artifact for one run, or throws; a refused admission keeps nothing.
    virtual std::shared_ptr<DeepSeekV41RunWorkload> makeWorkload(const RunRequest& request,
                                                                 const DeepSeekV41EffectiveKnobs& knobs,
                                                                 const DeepSeekV41WorkloadRun& run) const = 0;

protected:
    DeepSeekV41RunWorkloadFactory() = default;
    DeepSeekV41RunWorkloadFactory(const DeepSeekV41RunWorkloadFactory&) = default;
    DeepSeekV41RunWorkloadFactory& operator=(const DeepSeekV41RunWorkloadFactory&) = default;
};

}  // namespace corvane
