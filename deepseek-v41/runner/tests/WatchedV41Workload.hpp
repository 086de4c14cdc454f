// Test support: the artifact workload factory with hooks for end-to-end runs. Each admitted
// workload is handed to `onAdmitted` (to attach an observer to its model), every block progress of
// a one-id decode pass is heard, numbered by pass, before the engine hears it, and the dense
// read-ahead can be refused, the read pipeline's counters (and the Engram tables held) are kept
// when decoding starts and at the release, and a planted fault can drop one pinned block, one
// pinned block's Engram table or one resident expert projection (saying so, or reporting it held);
// the workload otherwise behaves exactly as the one admission made.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"

namespace corvane::v41runnertest {

// (decode pass from 1, completed blocks, total blocks), on the decode thread.
using DecodeProgressHook = std::function<void(std::int64_t pass, std::int64_t completed, std::int64_t total)>;

// A pin the workload leaves out of what the engine asked it to apply.
struct PlantedPinFault {
    // Takes effect only if the engine's plan contains this block. It also indexes the census's
    // per-layer bytes when the drop is to be reported as held, so it must be a valid block number.
    std::optional<std::int64_t> dropsBlock;
    // (block, projection) of a resident expert projection left streaming.
    std::optional<std::pair<std::int64_t, DeepSeekV41ExpertProjection>> dropsExperts;
    // The dropped pin is still reported as held (pinned counts and bytes as the census prices it).
    bool reportsDroppedAsHeld = false;
    // A pinned Engram block whose Engram table is left streaming.
    std::optional<std::int64_t> dropsEngramTable;
};

// The read pipeline's counters when the decode phase began and at the release.
struct WatchedReadCounters {
    // Stays empty if the decode phase never begins or the pipeline has no counters to give at that
    // moment.
    std::optional<ReadPipelineCounters> atDecode;
    std::optional<ReadPipelineCounters> atRelease;
    // The Engram tables the artifact held when the decode phase began.
    std::set<std::int64_t> engramTablesAtDecode;
};

// Forwards to the inner workload and steps in at a few points: applyPinPlan edits the plan,
// configureDenseReadAhead can refuse, setCountingPhase and release take counter samples, and
// decode numbers its passes. The hidden figures are the link between a planted fault and the
// report: applyPinPlan sets them, and the pinned and resident accessors add them to what the inner
// workload really holds.
class WatchedV41Workload final : public DeepSeekV41RunWorkload {
public:
    // Any hook, fault or counter store may be left empty; each is tested before use. The inner
    // workload must be a DeepSeekV41ArtifactWorkload when counters are given or an Engram table is
    // dropped, since those paths cast to it without a check.
    WatchedV41Workload(std::shared_ptr<DeepSeekV41RunWorkload> inner, DecodeProgressHook hook,
                       bool deniesDenseReadAhead, PlantedPinFault fault = {},
                       std::shared_ptr<WatchedReadCounters> counters = nullptr)
        : inner_(std::move(inner)),
          hook_(std::move(hook)),
          deniesDenseReadAhead_(deniesDenseReadAhead),
          fault_(std::move(fault)),
          counters_(std::move(counters)) {}

    std::int64_t blockCount() const override { return inner_->blockCount(); }
    std::int64_t vocabularySize() const override { return inner_->vocabularySize(); }
    const std::set<std::int64_t>& eosTokenIDs() const override { return inner_->eosTokenIDs(); }
    std::int64_t maximumPositionCount() const override { return inner_->maximumPositionCount(); }
    const std::string& sourceRepository() const override { return inner_->sourceRepository(); }
    const std::string& sourceRevision() const override { return inner_->sourceRevision(); }
    std::uint64_t expertTileStrideBytes() const override { return inner_->expertTileStrideBytes(); }
    DeepSeekV41ReadArena readArena() const override { return inner_->readArena(); }
    std::optional<std::string> queueDepthProbeFile() const override { return inner_->queueDepthProbeFile(); }
    const DeepSeekV41Config& configuration() const override { return inner_->configuration(); }
    const DeepSeekV41HostRetainedMemory& plannedHostRetained() const override { return inner_->plannedHostRetained(); }
    const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const override {
        return inner_->readAccounting();
    }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const override {
        return inner_->phaseAccounting();
    }
    std::shared_ptr<const ArtifactRuntimeAuthority> authority() const override { return inner_->authority(); }
    bool hasArtifact() const override { return inner_->hasArtifact(); }
    bool hasModel() const override { return inner_->hasModel(); }
    bool hasState() const override { return inner_->hasState(); }
    bool beganExecution() const override { return inner_->beganExecution(); }
    std::optional<ReadPipelineCounters> readCounters() const override { return inner_->readCounters(); }
    std::uint64_t largestUnpinnedBlockReadBytes() const override { return inner_->largestUnpinnedBlockReadBytes(); }
    std::optional<DeepSeekV4MemoryDial::Census> memoryDialCensus() const override { return inner_->memoryDialCensus(); }
    // The hidden bytes are zero unless a fault is reported as held. For example, if the inner tier
    // holds 300 bytes and a dropped block is priced at 100, this still answers 400.
    std::uint64_t pinnedTierBytes() const override { return inner_->pinnedTierBytes() + hiddenTierBytes_; }
    std::int64_t pinnedBlockCount() const override { return inner_->pinnedBlockCount() + hiddenBlocks_; }
    bool pinsHead() const override { return inner_->pinsHead(); }
    // Only the byte total is made up for a dropped projection; the tile counts below come straight
    // from the inner workload.
    std::uint64_t residentExpertBytes() const override { return inner_->residentExpertBytes() + hiddenExpertBytes_; }
    std::pair<std::int64_t, std::int64_t> residentExpertTileCounts() const override {
        return inner_->residentExpertTileCounts();
    }
    std::int64_t expertTileReads() const override { return inner_->expertTileReads(); }
    std::int64_t expertTileHits() const override { return inner_->expertTileHits(); }
    DeepSeekV41ExpertTileCounts expertTileCounts(DeepSeekV41ExpertCountingPhase phase) const override {
        return inner_->expertTileCounts(phase);
    }
    std::optional<DeepSeekV41HostRetainedMemory> peakHostRetained() const override {
        return inner_->peakHostRetained();
    }
    std::optional<DeepSeekV41HostRetainedMemoryRecord> releasedHostRetained() const override {
        return inner_->releasedHostRetained();
    }
    std::optional<std::string> hostBufferLine() const override { return inner_->hostBufferLine(); }
    std::optional<DeepSeekV41InstrumentRecord> instrumentRecord() const override { return inner_->instrumentRecord(); }
    std::optional<DeepSeekV41SessionRecord> sessionRecord() const override { return inner_->sessionRecord(); }
    std::optional<DeepSeekV41DecodeProfileRecorder::Record> profileRecord() const override {
        return inner_->profileRecord();
    }
    std::optional<DeepSeekV41DecodeProfileRecorder::Pass> latestProfilePass() const override {
        return inner_->latestProfilePass();
    }
    void startReads(std::int64_t queueDepth, std::unique_ptr<ReadDevice> device) override {
        inner_->startReads(queueDepth, std::move(device));
    }
    // Works on copies of the engine's plan: removes the faulty pins, notes what they would have
    // cost if the loss is to be hidden, then applies the rest. The engine is told nothing here; it
    // can notice a drop through the accessors when reportsDroppedAsHeld is false.
    void applyPinPlan(const std::set<std::int64_t>& blocks, bool head,
                      const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& experts) override {
        std::set<std::int64_t> keptBlocks = blocks;
        auto keptExperts = experts;
        // Taken before the plan is applied and dereferenced below without a test, so hiding a
        // dropped block or projection needs a workload that has a census.
        const auto census = inner_->memoryDialCensus();
        // The erase inside the condition does the dropping, and it must stand before the reporting
        // flag: with the flag last, the block is removed either way and the flag decides only
        // about the hidden figures. A block absent from the plan erases nothing and hides nothing.
        if (fault_.dropsBlock && keptBlocks.erase(*fault_.dropsBlock) > 0 && fault_.reportsDroppedAsHeld) {
            hiddenBlocks_ = 1;
            hiddenTierBytes_ = census->layerResidentBytes()[static_cast<std::size_t>(*fault_.dropsBlock)];
        }
        if (fault_.dropsExperts) {
            const auto [block, projection] = *fault_.dropsExperts;
            const auto found = keptExperts.find(block);
            // The same pattern as for blocks: the erase runs whether or not the loss is hidden. If
            // this was the block's last projection, its entry stays in the map with an empty set.
            if (found != keptExperts.end() && found->second.erase(projection) > 0 && fault_.reportsDroppedAsHeld) {
                for (const auto& part : census->routedExpertParts()) {
                    // The census stores the projection as a number, so the enum is cast before
                    // comparing. Without a matching part the hidden bytes stay unchanged.
                    if (part.layer == block && part.projection == static_cast<std::int64_t>(projection)) {
                        hiddenExpertBytes_ = part.residentBytes;
                    }
                }
            }
        }
        // Handled last, on the set already reduced by dropsBlock, and applied through the artifact
        // itself because its applyPinPlan takes the tables as a separate argument.
        if (fault_.dropsEngramTable) {
            const std::int64_t dropped = *fault_.dropsEngramTable;
            const auto& artifact = static_cast<DeepSeekV41ArtifactWorkload&>(*inner_).artifact();
            std::set<std::int64_t> tables;
            // Lists the tables to hold: one for every kept Engram block except the dropped one.
            // With kept blocks 2, 5 and 6, of which 2 and 5 are Engram blocks, dropping 5 leaves
            // only 2.
            for (const std::int64_t block : keptBlocks) {
                if (block != dropped && configuration().isEngramBlock(block)) tables.insert(block);
            }
            // The block itself remains pinned, so hiddenBlocks_ is not raised and just the table's
            // bytes are added, on top of those of a hidden dropped block. If dropsBlock names the
            // same block, it is no longer in keptBlocks and its table is not counted twice.
            if (keptBlocks.contains(dropped) && fault_.reportsDroppedAsHeld) {
                hiddenTierBytes_ += artifact->blocks()[static_cast<std::size_t>(dropped)]->engramTableBytes();
            }
            artifact->applyPinPlan(keptBlocks, head, keptExperts, tables);
            // The plan has been applied on the artifact; going on would apply it again through the
            // inner workload, without the reduced table set.
            return;
        }
        inner_->applyPinPlan(keptBlocks, head, keptExperts);
    }
    DeepSeekV41DenseReadAhead configureDenseReadAhead(bool allowed, bool pinned) override {
        // A refusal looks to the inner workload like a caller that did not allow read-ahead, so
        // the returned answer is still its own.
        return inner_->configureDenseReadAhead(allowed && !deniesDenseReadAhead_, pinned);
    }
    void setCountingPhase(DeepSeekV41ExpertCountingPhase phase) override {
        // Sampled before the phase is passed on, so the figures cover what was read up to the
        // start of decoding. Entering the decode phase again would overwrite them.
        if (counters_ && phase == DeepSeekV41ExpertCountingPhase::decode) {
            counters_->atDecode = inner_->readCounters();
            // The artifact may be null, in which case the table set is left as it was.
            if (const auto& artifact = static_cast<DeepSeekV41ArtifactWorkload&>(*inner_).artifact()) {
                counters_->engramTablesAtDecode = artifact->heldEngramTables();
            }
        }
        inner_->setCountingPhase(phase);
    }
    void beginExecution() override { inner_->beginExecution(); }
    DeepSeekV41PromptSchedule prepareSession(const std::vector<std::int64_t>& promptTokenIDs,
                                             std::int64_t positionLimit, std::int64_t passTokens) override {
        return inner_->prepareSession(promptTokenIDs, positionLimit, passTokens);
    }
    DeepSeekV41Step prefill(const std::vector<std::int64_t>& tokenIDs, std::int64_t positionLimit,
                            std::int64_t passTokens, const BudgetCheck& budgetCheck,
                            const BlockProgress& progress) override {
        return inner_->prefill(tokenIDs, positionLimit, passTokens, budgetCheck, progress);
    }
    DeepSeekV41Step extend(const std::vector<std::int64_t>& tokenIDs, std::int64_t passTokens,
                           const BudgetCheck& budgetCheck, const BlockProgress& progress) override {
        return inner_->extend(tokenIDs, passTokens, budgetCheck, progress);
    }
    // Wraps the progress callback so that the hook hears a block first. A hook that throws
    // therefore keeps that report from the engine.
    DeepSeekV41Step decode(std::int64_t tokenID, const BudgetCheck& budgetCheck,
                           const BlockProgress& progress) override {
        // Increased before the pass runs, so the first is 1 and a pass that fails still uses up
        // its number. The lambda copies the number but refers to the caller's callback, which has
        // to outlive the inner call.
        const std::int64_t pass = ++decodePasses_;
        return inner_->decode(tokenID, budgetCheck,
                              [this, pass, &progress](std::int64_t completed, std::int64_t total) {
                                  if (hook_) hook_(pass, completed, total);
                                  if (progress) progress(completed, total);
                              });
    }
    // Passes straight through: these steps are neither numbered nor heard by the hook.
    DeepSeekV41Step decodeStep(std::int64_t tokenID, const BlockProgress& progress) override {
        return inner_->decodeStep(tokenID, progress);
    }
    void checkpointAfterPass() noexcept override { inner_->checkpointAfterPass(); }
    void release() noexcept override {
        // Read before the inner release, while the workload is still whole. A value already stored
        // is kept, so a repeated release does not replace the first sample.
        if (counters_ && !counters_->atRelease) counters_->atRelease = inner_->readCounters();
        inner_->release();
    }

private:
    std::shared_ptr<DeepSeekV41RunWorkload> inner_;
    DecodeProgressHook hook_;
    bool deniesDenseReadAhead_ = false;
    PlantedPinFault fault_;
    std::shared_ptr<WatchedReadCounters> counters_;
    // Set by applyPinPlan for pins that were dropped but are to be reported as held; otherwise
    // they stay zero.
    std::int64_t hiddenBlocks_ = 0;
    std::uint64_t hiddenTierBytes_ = 0;
    std::uint64_t hiddenExpertBytes_ = 0;
    std::int64_t decodePasses_ = 0;
};

// Admits through the real artifact factory and wraps the result. A test sets the public fields
// before the run; makeWorkload copies the hook, the refusal and the fault into the wrapper, so
// later changes reach only workloads made afterwards. The counters are shared instead, which lets
// the test read them once the workload is gone.
struct WatchedV41WorkloadFactory final : DeepSeekV41RunWorkloadFactory {
    DeepSeekV41ArtifactWorkloadFactory inner;
    // Called with the bare workload, before the wrapper exists, so it sees the model before any
    // pin plan has gone through the wrapper.
    std::function<void(DeepSeekV41ArtifactWorkload&)> onAdmitted;
    DecodeProgressHook onDecodeProgress;
    bool deniesDenseReadAhead = false;
    PlantedPinFault fault;
    // Filled by the latest admitted workload.
    std::shared_ptr<WatchedReadCounters> counters = std::make_shared<WatchedReadCounters>();

    explicit WatchedV41WorkloadFactory(DeepSeekV41ArtifactWorkloadFactory factory) : inner(std::move(factory)) {}

    // The runner's own evidence check names a generated release only through the artifact factory
    // itself, so it is left to admission, which binds the evidence to the generated release.
    bool requiresRuntimeAuthority() const override { return false; }
    std::optional<DeepSeekV41SessionOptions> sessionOptions() const override { return inner.sessionOptions(); }
    std::shared_ptr<DeepSeekV41RunWorkload> makeWorkload(const RunRequest& request,
                                                         const DeepSeekV41EffectiveKnobs& knobs,
                                                         const DeepSeekV41WorkloadContext& context) override {
        // A failed admission throws from here, before the hook is called or a wrapper is made.
        std::shared_ptr<DeepSeekV41RunWorkload> workload = inner.makeWorkload(request, knobs, context);
        // Has to precede the return, which moves `workload` into the wrapper and leaves this
        // pointer empty. The cast relies on `inner` producing artifact workloads.
        if (onAdmitted) onAdmitted(static_cast<DeepSeekV41ArtifactWorkload&>(*workload));
        return std::make_shared<WatchedV41Workload>(std::move(workload), onDecodeProgress, deniesDenseReadAhead, fault,
                                                    counters);
    }
};

}  // namespace corvane::v41runnertest
