// A scripted V4.1 workload and its factory for the run engine's and the runner's tests: each pass
// reports its blocks, then returns the next scripted greedy id with one finite logit per vocabulary
// entry. The artifact is never opened (its figures are zero), and a hook runs at
// the start of every pass so a test can cancel, raise the footprint or fail there.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41RunWorkload.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane::v41fakes {

// What a test sets to steer a fake run. Workload keeps its own copy: the size fields come back
// through its accessors, while pass() picks the token, the progress reports and the NaN by pass
// number. With the defaults the passes return 3, 4, 5, 6 and then 1, so the end id 7 never comes
// up unless a test scripts it.
struct Script {
    std::int64_t blocks = 2;
    std::int64_t vocabulary = 8;
    std::set<std::int64_t> eos{7};
    std::int64_t maximumPositions = 64;
    std::uint64_t expertPoolBytes = 1'000;
    std::uint64_t tileStrideBytes = 100;
    // Greedy ids of successive passes, the prompt's first; 1 once the list is used up.
    std::vector<std::int64_t> tokens{3, 4, 5, 6};
    // Replaces the first pass's progress reports.
    std::optional<std::pair<std::int64_t, std::int64_t>> firstPassProgress;
    // The first pass returns a NaN among its logits.
    bool firstPassNaN = false;
    // Set: the schedule the session preparation returns (else the whole prompt as the first block).
    std::optional<DeepSeekV41PromptSchedule> schedule;
    // Set: the run has session options and this is its starting account (restore figures); the
    // session preparation notes the schedule in it, and the summary reads it back.
    std::optional<DeepSeekV41SessionRecord> sessionAccount;
    // Runs at the start of pass n (0: the prompt's first).
    std::function<void(int pass)> onPass;
    // The resident expert bytes the (absent) artifact reports.
    std::uint64_t residentExpertBytes = 0;
};

// Tallies shared by the test, the factory and the workloads it makes, so they can still be read
// after a workload is released or destroyed. `passes` and `fed` grow together inside pass(), while
// the per-kind counts go up on entry to the call, so a call refused for lack of state shows in its
// own count but not in `passes`.
struct Counters {
    int releases = 0;
    int prefills = 0;
    int extensions = 0;
    int decodeSteps = 0;
    int checkpoints = 0;
    int passes = 0;
    std::vector<std::vector<std::int64_t>> fed;
};

// Keeps three flags in place of a model: began_ records beginExecution, hasState_ says whether
// extend and the decode calls are allowed, and released_ ends the workload for good. prefill,
// extend, decode and decodeStep all go through pass(), which does the scripted work.
class Workload final : public DeepSeekV41RunWorkload {
public:
    // The queue depth the engine started the reads at; absent until it did.
    std::optional<std::int64_t> readsAskedDepth;
    // sessionAccount_ is read from the member script_, not from the parameter, which has been
    // moved from by then. This works because script_ is declared before sessionAccount_ and
    // members are initialized in declaration order.
    Workload(Script script, std::shared_ptr<Counters> counters,
             std::shared_ptr<const ArtifactRuntimeAuthority> authority)
        : script_(std::move(script)),
          counters_(std::move(counters)),
          authority_(std::move(authority)),
          sessionAccount_(script_.sessionAccount) {}

    std::int64_t blockCount() const override { return script_.blocks; }
    std::int64_t vocabularySize() const override { return script_.vocabulary; }
    const std::set<std::int64_t>& eosTokenIDs() const override { return script_.eos; }
    std::int64_t maximumPositionCount() const override { return script_.maximumPositions; }
    const std::string& sourceRepository() const override { return sourceRepository_; }
    const std::string& sourceRevision() const override { return sourceRevision_; }
    std::uint64_t expertTileStrideBytes() const override { return script_.tileStrideBytes; }
    // The script's read arena: its bytes held whole, nothing read ahead, mapped byte for byte.
    DeepSeekV41ReadArena readArena() const override {
        DeepSeekV41ReadArena arena;
        arena.rowBytes = script_.expertPoolBytes;
        arena.mappingBytes = 1;
        return arena;
    }
    std::optional<std::string> queueDepthProbeFile() const override { return std::nullopt; }
    const DeepSeekV41Config& configuration() const override { return config_; }
    const DeepSeekV41HostRetainedMemory& plannedHostRetained() const override { return planned_; }
    // Returns a reference to a pointer that stays null, since nothing in this class sets it; the
    // phase accounting below is the same.
    const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const override { return readAccounting_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const override { return phaseAccounting_; }
    std::shared_ptr<const ArtifactRuntimeAuthority> authority() const override { return authority_; }
    bool hasArtifact() const override { return false; }
    // Turns false at release even though hasArtifact is false throughout, so a test can follow the
    // model's lifetime without an artifact.
    bool hasModel() const override { return !released_; }
    bool hasState() const override { return hasState_; }
    bool beganExecution() const override { return began_; }
    std::optional<ReadPipelineCounters> readCounters() const override { return std::nullopt; }
    std::uint64_t largestUnpinnedBlockReadBytes() const override { return 0; }
    std::optional<DeepSeekV4MemoryDial::Census> memoryDialCensus() const override { return std::nullopt; }
    std::uint64_t pinnedTierBytes() const override { return 0; }
    std::int64_t pinnedBlockCount() const override { return 0; }
    bool pinsHead() const override { return false; }
    std::uint64_t residentExpertBytes() const override { return script_.residentExpertBytes; }
    std::pair<std::int64_t, std::int64_t> residentExpertTileCounts() const override { return {0, 0}; }
    std::int64_t expertTileReads() const override { return 0; }
    std::int64_t expertTileHits() const override { return 0; }
    DeepSeekV41ExpertTileCounts expertTileCounts(DeepSeekV41ExpertCountingPhase) const override { return {}; }
    std::optional<DeepSeekV41HostRetainedMemory> peakHostRetained() const override { return std::nullopt; }
    // Empty until release, then a record whose three figures are all the zero plan, so the release
    // itself can be seen without any memory having been measured.
    std::optional<DeepSeekV41HostRetainedMemoryRecord> releasedHostRetained() const override {
        if (!released_) return std::nullopt;
        return DeepSeekV41HostRetainedMemoryRecord{planned_, planned_, planned_};
    }
    std::optional<std::string> hostBufferLine() const override { return std::nullopt; }
    std::optional<DeepSeekV41InstrumentRecord> instrumentRecord() const override { return std::nullopt; }
    std::optional<DeepSeekV41SessionRecord> sessionRecord() const override { return sessionAccount_; }
    std::optional<DeepSeekV41DecodeProfileRecorder::Record> profileRecord() const override { return std::nullopt; }
    std::optional<DeepSeekV41DecodeProfileRecorder::Pass> latestProfilePass() const override { return std::nullopt; }

    // Notes the depth and reads nothing. The device is taken over by the unnamed parameter and
    // destroyed with it.
    void startReads(std::int64_t queueDepth, std::unique_ptr<ReadDevice>) override { readsAskedDepth = queueDepth; }
    // Ignores the plan: the pinned bytes and counts above stay at zero whatever the engine asks
    // for.
    void applyPinPlan(const std::set<std::int64_t>&, bool,
                      const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>&) override {}
    DeepSeekV41DenseReadAhead configureDenseReadAhead(bool, bool) override { return {}; }
    void setCountingPhase(DeepSeekV41ExpertCountingPhase) override {}
    void beginExecution() override { began_ = true; }
    // Returns the scripted schedule when there is one, else a first turn that puts the whole
    // prompt in one block and adds no groups. The session account is updated on the scripted path
    // alone.
    DeepSeekV41PromptSchedule prepareSession(const std::vector<std::int64_t>& prompt, std::int64_t,
                                             std::int64_t passTokens) override {
        if (released_) throw RunError(RunError::ArtifactNotReady{"the V4.1 workload was already released"});
        // hasState_ is assigned rather than just raised: a Continued path allows extend or decode
        // without a prefill, and any other path clears the flag so that a prefill has to come
        // first.
        if (script_.schedule) {
            // A continued path installs the restored state.
            hasState_ = std::holds_alternative<DeepSeekV41PromptSchedule::Continued>(script_.schedule->path);
            if (sessionAccount_) sessionAccount_->noteSchedule(*script_.schedule, true, passTokens);
            return *script_.schedule;
        }
        DeepSeekV41PromptSchedule schedule;
        schedule.path = DeepSeekV41PromptSchedule::FirstTurn{};
        schedule.block = prompt;
        return schedule;
    }
    // Sets the state before running the pass, so the flag stays up even if the pass hook throws.
    DeepSeekV41Step prefill(const std::vector<std::int64_t>& ids, std::int64_t, std::int64_t, const BudgetCheck&,
                            const BlockProgress& progress) override {
        ++counters_->prefills;
        hasState_ = true;
        return pass(ids, progress);
    }
    DeepSeekV41Step extend(const std::vector<std::int64_t>& ids, std::int64_t, const BudgetCheck&,
                           const BlockProgress& progress) override {
        // Counted before the state check, so a test can tell that a refused extension was
        // attempted.
        ++counters_->extensions;
        requireState();
        return pass(ids, progress);
    }
    // Leaves the checkpoint to the caller, unlike decodeStep, which makes its own.
    DeepSeekV41Step decode(std::int64_t id, const BudgetCheck&, const BlockProgress& progress) override {
        ++counters_->decodeSteps;
        requireState();
        return pass({id}, progress);
    }
    DeepSeekV41Step decodeStep(std::int64_t id, const BlockProgress& progress) override {
        ++counters_->decodeSteps;
        requireState();
        DeepSeekV41Step step = pass({id}, progress);
        // Reached when the pass returned normally; a hook that throws leaves the checkpoint count
        // as it was.
        checkpointAfterPass();
        return step;
    }
    void checkpointAfterPass() noexcept override { ++counters_->checkpoints; }
    // Has no guard against a second call, so `releases` shows exactly how often the engine
    // released. The script is kept, so the size accessors still answer afterwards, but this
    // workload's share of the authority is given up.
    void release() noexcept override {
        ++counters_->releases;
        released_ = true;
        hasState_ = false;
        authority_.reset();
    }

private:
    // Both flags are tested because release is final: state raised again after a release would
    // still be refused here.
    void requireState() const {
        if (released_ || !hasState_) {
            throw RunError(RunError::ArtifactNotReady{"V4.1 decode has no admitted artifact and prefill state"});
        }
    }
    // The common body of all pass kinds. The order is what tests rely on: number the pass, record
    // its ids, run the hook, report progress, then build the step.
    DeepSeekV41Step pass(const std::vector<std::int64_t>& ids, const BlockProgress& progress) {
        // The number comes from the shared counters, so a second workload from the same factory
        // continues the count instead of starting again at 0.
        const int index = counters_->passes++;
        // Recorded before the hook runs, so a pass that is cancelled or fails there still appears
        // in `fed`.
        counters_->fed.push_back(ids);
        if (script_.onPass) script_.onPass(index);
        // Sends one report with the scripted pair in place of the usual sequence, which lets a
        // test feed the engine odd figures. Otherwise two blocks give (1, 2) and then (2, 2). The
        // callback is not tested for being empty, so callers must pass a callable one.
        if (index == 0 && script_.firstPassProgress) {
            progress(script_.firstPassProgress->first, script_.firstPassProgress->second);
        } else {
            for (std::int64_t b = 1; b <= script_.blocks; ++b) progress(b, script_.blocks);
        }
        DeepSeekV41Step step;
        // With the default four tokens, pass 0 gives 3, pass 3 gives 6 and pass 4 falls through to
        // 1.
        step.greedyTokenID = static_cast<std::size_t>(index) < script_.tokens.size()
                                 ? script_.tokens[static_cast<std::size_t>(index)]
                                 : 1;
        // All logits are equal, so the greedy id comes from the script and cannot be derived from
        // them.
        step.logits.assign(static_cast<std::size_t>(script_.vocabulary), 0.25f);
        // The NaN goes in the last entry, which needs a vocabulary of at least one.
        if (index == 0 && script_.firstPassNaN) step.logits.back() = std::numeric_limits<float>::quiet_NaN();
        // The full count is reported even when firstPassProgress sent other figures.
        step.completedBlocks = script_.blocks;
        return step;
    }

    Script script_;
    std::shared_ptr<Counters> counters_;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority_;
    std::string sourceRepository_ = "deepseek-ai/DeepSeek-V4.1-Flash";
    std::string sourceRevision_ = "0123456789abcdef0123456789abcdef01234567";
    // Default-constructed and not tied to the script: the block count and vocabulary a test sets
    // appear in the accessors, not in this configuration.
    DeepSeekV41Config config_{};
    DeepSeekV41HostRetainedMemory planned_ = DeepSeekV41HostRetainedMemory::zero();
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    bool began_ = false;
    bool released_ = false;
    bool hasState_ = false;
    std::optional<DeepSeekV41SessionRecord> sessionAccount_;
};

class Factory final : public DeepSeekV41RunWorkloadFactory {
public:
    Factory(Script script, std::shared_ptr<Counters> counters,
            std::shared_ptr<const ArtifactRuntimeAuthority> authority)
        : script_(std::move(script)), counters_(std::move(counters)), authority_(std::move(authority)) {}
    bool requiresRuntimeAuthority() const override { return requiresAuthority; }
    std::optional<DeepSeekV41SessionOptions> sessionOptions() const override { return std::nullopt; }
    std::shared_ptr<DeepSeekV41RunWorkload> makeWorkload(const RunRequest&, const DeepSeekV41EffectiveKnobs&,
                                                         const DeepSeekV41WorkloadContext& context) override {
        // Comes first, so a stop that throws here leaves readsAsked untouched and builds no
        // workload.
        context.checkStopped();
        readsAsked = context.reads;
        if (context.notePreparation) context.notePreparation("model built");
        // The script is copied and the counters are shared, so one factory can make several
        // workloads that all report into the same tallies.
        return std::make_shared<Workload>(script_, counters_, authority_);
    }

    // Set by the test before the run to choose what requiresRuntimeAuthority answers.
    bool requiresAuthority = false;
    WorkloadReads readsAsked;

private:
    Script script_;
    std::shared_ptr<Counters> counters_;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority_;
};

}  // namespace corvane::v41fakes
