// Opening a V4.1 model artifact: the index against the configuration, every backbone unit and the
// global unit opened and checked in order, the routed experts' sizes, and the read pipeline the units
// read through once the run starts it.
#include <algorithm>
#include <limits>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"

namespace corvane {

using v41::artifactError;

namespace {

// An empty callback means the opening cannot be cancelled; calling an empty std::function would
// throw bad_function_call. The callback returns nothing, so throwing is its only way to stop the
// opening.
void check(const DeepSeekV41ModelArtifact::CancellationCheck& cancellationCheck) {
    if (cancellationCheck) cancellationCheck();
}

// Opens one unit and holds it to its entry in the index: first which block it is, then its size,
// then its fit with the configuration. A unit is returned only after all three.
std::shared_ptr<DeepSeekV41BlockArtifact> openBackboneUnit(const DeepSeekV41ModelArtifact::OpenOptions& options,
                                                           const DeepSeekV41ArtifactIndex& index,
                                                           const DeepSeekV41ArtifactIndex::Unit& unit,
                                                           std::int64_t block) {
    check(options.cancellationCheck);
    // The manifest callback is called without a test for emptiness, so the options must set it.
    const std::string manifest = options.unitManifest(unit.id);
    std::shared_ptr<DeepSeekV41BlockArtifact> opened = DeepSeekV41BlockArtifact::open(
        manifest, unit.id, std::nullopt, options.fileAccess, index.sourceRepository, index.sourceRevision);
    // The position in the index decides the block: the entry at position 2 must open as backbone
    // block 2. Later code can therefore use a block number as an index into the block list.
    if (opened->family() != DeepSeekV41BlockFamily::backbone || opened->block() != block) {
        throw artifactError(unit.id + " is " + std::string(rawValue(opened->family())) + " block " +
                            std::to_string(opened->block()) + "; index.json places it at backbone block " +
                            std::to_string(block));
    }
    if (opened->manifestFileCount() != unit.fileCount || opened->manifestBytes() != unit.bytes) {
        throw artifactError(unit.id + "'s manifest and index.json disagree about its files or bytes");
    }
    opened->checkConfiguration(options.config);
    return opened;
}

}  // namespace

// Staged reads are dropped before the pipeline they go through is shut down. An opening that fails
// early also ends here, with no blocks and no pipeline, and then both steps do nothing.
DeepSeekV41ModelArtifact::~DeepSeekV41ModelArtifact() {
    for (const auto& block : blocks_) block->unstageAll();
    if (reads_) reads_->pipeline()->shutdown("the model artifact was released");
}

std::shared_ptr<DeepSeekV41ModelArtifact> DeepSeekV41ModelArtifact::open(OpenOptions options) {
    // The constructor is private, so std::make_shared could not reach it. The object stays empty
    // until every unit has passed.
    std::shared_ptr<DeepSeekV41ModelArtifact> artifact(new DeepSeekV41ModelArtifact());

    DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(options.indexData);
    const DeepSeekV41Config& config = options.config;
    // Both counts are settled before any manifest is read: an index with 4 backbone units against
    // a configuration with 5 layers is refused at once.
    if (static_cast<std::int64_t>(index.blockUnits.size()) != config.numberOfLayers) {
        throw artifactError("index.json publishes " + std::to_string(index.blockUnits.size()) +
                            " backbone units; the configuration says " + std::to_string(config.numberOfLayers));
    }
    if (static_cast<std::int64_t>(index.draftUnits.size()) != config.numberOfDraftLayers) {
        throw artifactError("index.json publishes " + std::to_string(index.draftUnits.size()) +
                            " DSpark units; the configuration says " + std::to_string(config.numberOfDraftLayers));
    }
    // Units gather in locals, so a throw at any of them releases those opened before it.
    std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>> blocks;
    for (std::size_t i = 0; i < index.blockUnits.size(); ++i) {
        blocks.push_back(openBackboneUnit(options, index, index.blockUnits[i], static_cast<std::int64_t>(i)));
    }
    check(options.cancellationCheck);
    std::shared_ptr<DeepSeekV41GlobalArtifact> global = DeepSeekV41GlobalArtifact::open(
        options.unitManifest(index.globalUnit.id), index.globalUnit.id, std::nullopt, options.fileAccess,
        index.sourceRepository, index.sourceRevision, options.headWindowRows);
    global->validateAgainstConfiguration(config);
    for (const auto& block : blocks) block->setProfile(options.profile);

    // From here the checked locals move into the artifact. No lock is taken, since no other thread
    // can hold the object yet. The index moves only now because opening the units still needed its
    // source fields.
    DeepSeekV41ModelArtifact& a = *artifact;
    a.config_ = config;
    a.index_ = std::move(index);
    a.blocks_ = std::move(blocks);
    a.global_ = std::move(global);
    a.readAccounting_ = options.readAccounting;
    a.phaseAccounting_ = options.phaseAccounting;
    a.diagnostics_ = options.diagnostics;
    a.verifiesTileDigests_ = options.verifiesTileDigests;
    a.uncachedReads_ = options.uncachedReads;
    a.cancellationCheck_ = options.cancellationCheck;
    a.headWindowRows_ = options.headWindowRows;
    a.boundsLiveOperands_ = options.boundsLiveOperands;
    a.fileAccess_ = options.fileAccess;
    a.profile_ = options.profile;

    // The geometry reads the blocks from their new place, as the local vector was moved from; its
    // scratch size then feeds both the memory plan and the scratch itself.
    a.geometry_ = expertMemoryGeometry(a.blocks_, config);
    a.hostRetainedMemory_ = DeepSeekV41HostRetainedMemory::planned(a.geometry_.scaleScratchBytes);
    a.scaleScratch_ = std::make_shared<ScaleExpansionScratch>(a.geometry_.scaleScratchBytes);
    // One empty row map per Engram layer, in the configuration's order, so a layer's ordinal is
    // its index.
    a.engramRows_.resize(config.engramLayerIDs.size());
    // Every read the units make is planned now: an arena the units cannot be read within fails here.
    (void)a.readArena();
    return artifact;
}

// Takes the lock only to copy the pinned block numbers, then plans without it. Callers must not
// hold lock_, because std::mutex is not recursive.
DeepSeekV41ReadArena DeepSeekV41ModelArtifact::readArena() const {
    std::vector<std::int64_t> pinned;
    {
        const std::lock_guard guard(lock_);
        for (const auto& entry : pinnedBlocks_) pinned.push_back(entry.first);
    }
    return DeepSeekV41ReadArena::of(blocks_, *global_, config_, verifiesTileDigests_, headWindowRows_, pinned);
}

void DeepSeekV41ModelArtifact::startReads(const ReadPipelineConfiguration& configuration,
                                          std::unique_ptr<ReadDevice> device) {
    // One lock spans the tests and the assignment, so two concurrent starts cannot both succeed.
    // If building the pipeline throws, reads_ stays null.
    const std::lock_guard guard(lock_);
    if (released_) throw artifactError("the model artifact was released and serves no more weights");
    if (reads_) throw DeepSeekV41Error::configuration("the V4.1 artifact's read pipeline was started already");
    reads_ = std::make_shared<DeepSeekV41UnitReads>(std::make_shared<ReadPipeline>(configuration, std::move(device)),
                                                    fileAccess_);
    for (const auto& block : blocks_) block->setReads(reads_);
    global_->setReads(reads_);
}

// The lock is taken twice: once for the usual case of an existing pipeline, and again to make one.
std::shared_ptr<DeepSeekV41UnitReads> DeepSeekV41ModelArtifact::reads() const {
    {
        const std::lock_guard guard(lock_);
        if (reads_) return reads_;
    }
    // This must run with the lock free, since readArena() takes it.
    const ReadPipelineConfiguration configuration = readArena().pipelineConfiguration(2, uncachedReads_);
    const std::lock_guard guard(lock_);
    // Another thread may have set the pipeline while the configuration was being worked out;
    // testing again keeps that one and discards this configuration, so all units share one
    // pipeline.
    if (!reads_) {
        reads_ = std::make_shared<DeepSeekV41UnitReads>(std::make_shared<ReadPipeline>(configuration), fileAccess_);
        for (const auto& block : blocks_) block->setReads(reads_);
        global_->setReads(reads_);
    }
    return reads_;
}

std::optional<ReadPipelineCounters> DeepSeekV41ModelArtifact::readCounters() const {
    const std::lock_guard guard(lock_);
    // An absent result tells a pipeline that was never made from one whose counters are still
    // zero.
    if (!reads_) return std::nullopt;
    return reads_->pipeline()->counters();
}

std::optional<ReadBufferPages> DeepSeekV41ModelArtifact::readArenaPages() const {
    const std::lock_guard guard(lock_);
    if (!reads_) return std::nullopt;
    return reads_->pipeline()->arenaPages();
}

}  // namespace corvane
