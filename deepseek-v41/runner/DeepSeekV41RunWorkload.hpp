// What the V4.1 run engine sees of an admitted artifact, and the factory that admits one for a
// request. The workload answers the facts the engine checks a request against, the figures it
// reports (live while the artifact is open, the ones kept at release afterwards), and drives the
// passes: the prompt's first block, later blocks, one-id decode passes, each ending in a step
// (greedy id, logits, completed blocks). The generation state stays inside the workload: a pass
// takes it out, and puts it back on success or clears it on failure. The engine holds the
// workload from admission to its teardown and releases it once; tests stand in with fakes.
//
// Threads: everything runs on the run's decode thread; the read accounting's observers run on
// reader threads and only touch the payload-flow meter.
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

#include "deepseek-v41/artifact/DeepSeekV41ExpertProjection.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertTileCounts.hpp"
#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ReadArena.hpp"
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"
#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "deepseek-v41/runner/DeepSeekV41HostRetainedMemoryRecord.hpp"
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "runners/engine/WorkloadReads.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class ArtifactRuntimeAuthority;
class RunBudgetSentry;
class RunPayloadFlowMeter;

// The depth (0 or 1) and the bytes of the dense read-ahead a run set up.
struct DeepSeekV41DenseReadAhead {
    std::int64_t depth = 0;
    std::uint64_t bytes = 0;
    bool operator==(const DeepSeekV41DenseReadAhead&) const = default;
};

class DeepSeekV41RunWorkload {
public:
    // Hears (completed blocks, total blocks) after every block of a pass.
    using BlockProgress = std::function<void(std::int64_t completed, std::int64_t total)>;
    // The budget sentry's check, run by the model at its boundaries; throws to stop the pass.
    using BudgetCheck = std::function<void()>;

    virtual ~DeepSeekV41RunWorkload() = default;

    // MARK: facts of the admitted artifact (kept after release)
    virtual std::int64_t blockCount() const = 0;
    virtual std::int64_t vocabularySize() const = 0;
    // The ids that end generation.
    virtual const std::set<std::int64_t>& eosTokenIDs() const = 0;
    virtual std::int64_t maximumPositionCount() const = 0;
    virtual const std::string& sourceRepository() const = 0;
    virtual const std::string& sourceRevision() const = 0;
    // 0 when the artifact has no representable tile.
    virtual std::uint64_t expertTileStrideBytes() const = 0;
    // The read pipeline's terms for the artifact (pinned blocks leave the dense term).
    virtual DeepSeekV41ReadArena readArena() const = 0;
    // A payload file on the artifact's volume at the size of an expert read, for measuring the
    // queue depth there (relative to the artifact's root); absent without one.
    virtual std::optional<std::string> queueDepthProbeFile() const = 0;
    // Every routed-expert container (artifact references), the span the queue depth is measured
    // over; empty: the probe file alone.
    virtual std::vector<std::string> expertFiles() const { return {}; }
    virtual const DeepSeekV41Config& configuration() const = 0;
    virtual const DeepSeekV41HostRetainedMemory& plannedHostRetained() const = 0;
    virtual const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const = 0;
    virtual const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const = 0;

    // MARK: what is still held
    // Absent after release.
    virtual std::shared_ptr<const ArtifactRuntimeAuthority> authority() const = 0;
    virtual bool hasArtifact() const = 0;
    virtual bool hasModel() const = 0;
    // The model passes run on (its one-token step's counts and arena); null without one.
    virtual const DeepSeekV41Model* passModel() const { return nullptr; }
    // A generation state is held between passes.
    virtual bool hasState() const = 0;
    virtual bool beganExecution() const = 0;

    // MARK: figures, from the open artifact or, after release, those kept then
    // The read pipeline's counters; absent before it started.
    virtual std::optional<ReadPipelineCounters> readCounters() const = 0;
    // What backs the read pipeline's arena, as the kernel reports it now; absent before it started.
    virtual std::optional<ReadBufferPages> readArenaPages() const { return std::nullopt; }
    // 0 without an artifact.
    virtual std::uint64_t largestUnpinnedBlockReadBytes() const = 0;
    // The byte census for the memory dial; absent without an artifact or when it yields none.
    virtual std::optional<DeepSeekV4MemoryDial::Census> memoryDialCensus() const = 0;
    virtual std::uint64_t pinnedTierBytes() const = 0;
    virtual std::int64_t pinnedBlockCount() const = 0;
    virtual bool pinsHead() const = 0;
    virtual std::uint64_t residentExpertBytes() const = 0;
    // (reads, hits) of the resident expert stacks.
    virtual std::pair<std::int64_t, std::int64_t> residentExpertTileCounts() const = 0;
    virtual std::int64_t expertTileReads() const = 0;
    virtual std::int64_t expertTileHits() const = 0;
    virtual DeepSeekV41ExpertTileCounts expertTileCounts(DeepSeekV41ExpertCountingPhase phase) const = 0;
    // The open artifact's peak retained host memory; absent once it is gone.
    virtual std::optional<DeepSeekV41HostRetainedMemory> peakHostRetained() const = 0;
    // Taken at release; absent before.
    virtual std::optional<DeepSeekV41HostRetainedMemoryRecord> releasedHostRetained() const = 0;
    // The read pipeline's line (the artifact's, else the one kept at release).
    virtual std::optional<std::string> hostBufferLine() const = 0;
    // The trace, probe and profile in force; absent when none is.
    virtual std::optional<DeepSeekV41InstrumentRecord> instrumentRecord() const = 0;
    // The session account completed from the checkpointer; absent without session options.
    virtual std::optional<DeepSeekV41SessionRecord> sessionRecord() const = 0;
    // The decode profile's record and its latest pass; absent without a profile (or passes).
    virtual std::optional<DeepSeekV41DecodeProfileRecorder::Record> profileRecord() const = 0;
    virtual std::optional<DeepSeekV41DecodeProfileRecorder::Pass> latestProfilePass() const = 0;

    // MARK: set-up
    // Makes the run's read pipeline over readArena()'s terms at `queueDepth` (`device`: a test's in
    // place of the engine); nothing without an artifact. The artifact's errors pass through.
    virtual void startReads(std::int64_t queueDepth, std::unique_ptr<ReadDevice> device) = 0;
    // Pins the blocks' dense weights, the head and per block the resident expert projections;
    // nothing without an artifact. The artifact's errors pass through.
    virtual void applyPinPlan(const std::set<std::int64_t>& blocks, bool head,
                              const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& experts) = 0;
    // (0, 0) when not allowed, without an artifact or when the policy's transient allowance leaves
    // no room; switches the artifact's read-ahead on exactly when bytes are granted.
    virtual DeepSeekV41DenseReadAhead configureDenseReadAhead(bool allowed, bool pinned) = 0;
    virtual void setCountingPhase(DeepSeekV41ExpertCountingPhase phase) = 0;
    // Once, before the first pass: bounds and clears the tensor cache and gives free heap back;
    // later calls do nothing.
    virtual void beginExecution() = 0;

    // MARK: passes
    // Restores the session (when the options name one) and plans the turn's prompt; a continued
    // path installs the restored state. Throws RunError artifactNotReady once released,
    // promptNotSupported for a plan that cannot be made.
    virtual DeepSeekV41PromptSchedule prepareSession(const std::vector<std::int64_t>& promptTokenIDs,
                                                     std::int64_t positionLimit, std::int64_t passTokens) = 0;
    // Drops any held state, feeds `tokenIDs` as the first block in passes of `passTokens` and keeps
    // the new state. Requires the model.
    virtual DeepSeekV41Step prefill(const std::vector<std::int64_t>& tokenIDs, std::int64_t positionLimit,
                                    std::int64_t passTokens, const BudgetCheck& budgetCheck,
                                    const BlockProgress& progress) = 0;
    // A later block into the held state. Requires the model and the state; a failure clears the
    // state (none is held afterwards).
    virtual DeepSeekV41Step extend(const std::vector<std::int64_t>& tokenIDs, std::int64_t passTokens,
                                   const BudgetCheck& budgetCheck, const BlockProgress& progress) = 0;
    // One id into the held state, as extend.
    virtual DeepSeekV41Step decode(std::int64_t tokenID, const BudgetCheck& budgetCheck,
                                   const BlockProgress& progress) = 0;
    // The whole one-id step: the sentry's check, beginExecution, then decode and the checkpoint;
    // throws artifactNotReady "V4.1 decode has no admitted artifact and prefill state" without the
    // model or the state.
    virtual DeepSeekV41Step decodeStep(std::int64_t tokenID, const BlockProgress& progress) = 0;
    // Writes a session snapshot when the cadence is every pass; never throws.
    virtual void checkpointAfterPass() noexcept = 0;
    // Keeps the final figures, writes the state at release, drops the state, model, artifact and
    // authority. Never fails; a second call changes nothing kept.
    virtual void release() noexcept = 0;
};

// What admission is handed by the engine besides the request and the knobs.
struct DeepSeekV41WorkloadContext {
    // Throws once the run is stopped (the latch, then the execution stop).
    std::function<void()> checkStopped;
    // Hears the bytes the artifact reads.
    std::shared_ptr<RunPayloadFlowMeter> payloadFlow;
    std::shared_ptr<RunBudgetSentry> sentry;
    // Announces each finished admission step by name.
    std::function<void(const std::string&)> notePreparation;
    WorkloadReads reads;
};

class DeepSeekV41RunWorkloadFactory {
public:
    virtual ~DeepSeekV41RunWorkloadFactory() = default;
    // Whether the runner's request check demands a runtime authority.
    virtual bool requiresRuntimeAuthority() const = 0;
    // The releases a run may serve, read by the request check: the built-in ones unless the factory
    // names others (a generated artifact names its own).
    virtual std::vector<DeepSeekV41Release> servedReleases() const { return DeepSeekV41Release::all(); }
    // The conversation's session options, when the run keeps a session.
    virtual std::optional<DeepSeekV41SessionOptions> sessionOptions() const = 0;
    // Admits the request's artifact or throws; a failed admission keeps nothing open.
    virtual std::shared_ptr<DeepSeekV41RunWorkload> makeWorkload(const RunRequest& request,
                                                                 const DeepSeekV41EffectiveKnobs& knobs,
                                                                 const DeepSeekV41WorkloadContext& context) = 0;
};

}  // namespace corvane
