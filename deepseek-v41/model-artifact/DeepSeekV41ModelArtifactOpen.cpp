// Opening a V4.1 model artifact: the index against the configuration, every backbone unit and the
// global unit opened and checked in order, then the expert caches sized and created.
#include <algorithm>
#include <limits>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabRead.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "platform/concurrency/DispatchGroup.hpp"
#include "platform/concurrency/SerialQueue.hpp"
#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

using v41::artifactError;

namespace {

void check(const DeepSeekV41ModelArtifact::CancellationCheck& cancellationCheck) {
    if (cancellationCheck) cancellationCheck();
}

std::shared_ptr<DeepSeekV41BlockArtifact> openBackboneUnit(const DeepSeekV41ModelArtifact::OpenOptions& options,
                                                           const DeepSeekV41ArtifactIndex& index,
                                                           const DeepSeekV41ArtifactIndex::Unit& unit,
                                                           std::int64_t block) {
    check(options.cancellationCheck);
    const std::string manifest = options.unitManifest(unit.id);
    std::shared_ptr<DeepSeekV41BlockArtifact> opened = DeepSeekV41BlockArtifact::open(
        manifest, unit.id, std::nullopt, options.fileAccess, index.sourceRepository, index.sourceRevision);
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

DeepSeekV41ModelArtifact::~DeepSeekV41ModelArtifact() {
    // The queue's worker finishes a stage in flight before it goes.
    readAheadQueue_.reset();
    if (slabPool_) slabPool_->shutdown();
    if (expertPool_) expertPool_->shutdown();
}

std::shared_ptr<DeepSeekV41ModelArtifact> DeepSeekV41ModelArtifact::open(OpenOptions options) {
    std::shared_ptr<DeepSeekV41ModelArtifact> artifact(new DeepSeekV41ModelArtifact());
    artifact->readAheadQueue_ = std::make_unique<SerialQueue>("corvane.v41-dense-read-ahead", QoSClass::userInitiated);

    DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(options.indexData);
    const DeepSeekV41Config& config = options.config;
    if (static_cast<std::int64_t>(index.blockUnits.size()) != config.numberOfLayers) {
        throw artifactError("index.json publishes " + std::to_string(index.blockUnits.size()) +
                            " backbone units; the configuration says " + std::to_string(config.numberOfLayers));
    }
    if (static_cast<std::int64_t>(index.draftUnits.size()) != config.numberOfDraftLayers) {
        throw artifactError("index.json publishes " + std::to_string(index.draftUnits.size()) +
                            " DSpark units; the configuration says " + std::to_string(config.numberOfDraftLayers));
    }
    std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>> blocks;
    for (std::size_t i = 0; i < index.blockUnits.size(); ++i) {
        blocks.push_back(openBackboneUnit(options, index, index.blockUnits[i], static_cast<std::int64_t>(i)));
    }
    check(options.cancellationCheck);
    std::shared_ptr<DeepSeekV41GlobalArtifact> global = DeepSeekV41GlobalArtifact::open(
        options.unitManifest(index.globalUnit.id), index.globalUnit.id, std::nullopt, options.fileAccess,
        index.sourceRepository, index.sourceRevision, options.headWindowRows);
    global->validateAgainstConfiguration(config);
    const std::int64_t readDepth = std::max<std::int64_t>(options.readDepth, 1);
    for (const auto& block : blocks) {
        block->setProfile(options.profile);
        block->setReadDepth(readDepth);
    }
    global->setReadDepth(readDepth);
    if (options.uncachedReads) {
        // Dense reads hand each one's route to the read accounting as it completes.
        auto dense = std::make_shared<DeepSeekV41UncachedReads>();
        DeepSeekV41ConcurrentRead::Environment environment;
        environment.positionalRead = [dense, accounting = options.readAccounting](int descriptor, void* destination,
                                                                                  std::size_t length, off_t offset) {
            bool direct = false;
            const ssize_t got = dense->read(descriptor, destination, length, offset, &direct);
            if (got > 0 && accounting) accounting->recordDeterministicRoute(direct, static_cast<std::uint64_t>(got));
            return got;
        };
        for (const auto& block : blocks) block->setReadEnvironment(environment);
        global->setReadEnvironment(environment);
    }

    DeepSeekV41ModelArtifact& a = *artifact;
    a.config_ = config;
    a.index_ = std::move(index);
    a.blocks_ = std::move(blocks);
    a.global_ = std::move(global);
    a.readAccounting_ = options.readAccounting;
    a.phaseAccounting_ = options.phaseAccounting;
    a.diagnostics_ = options.diagnostics;
    a.verifiesTileDigests_ = options.verifiesTileDigests;
    a.adoptsExpertOperands_ = options.adoptsExpertOperands;
    a.cancellationCheck_ = options.cancellationCheck;
    a.headWindowRows_ = options.headWindowRows;
    a.boundsLiveOperands_ = options.boundsLiveOperands;
    a.fileAccess_ = options.fileAccess;
    a.expertQueueDepth_ = options.expertQueueDepth;
    a.profile_ = options.profile;

    const std::int64_t pageSize = systemPageSize();
    a.geometry_ = expertMemoryGeometry(a.blocks_, config, a.verifiesTileDigests_, pageSize);
    using Path = DeepSeekV41HostRetainedMemory::ExpertPath;
    const std::shared_ptr<DeepSeekV41ExpertReadTimings> timings =
        a.profile_ ? a.profile_->readTimings() : std::shared_ptr<DeepSeekV41ExpertReadTimings>();
    if (!options.expertSlabSlotsPerProjection) {
        a.expertPath_ = a.adoptsExpertOperands_ ? Path::adoptedStacks : Path::copiedStacks;
    } else if (a.adoptsExpertOperands_) {
        throw DeepSeekV41Error::configuration("a slab pool has no operand to adopt; turn tile adoption off to use it");
    } else {
        a.expertPath_ = Path::slab;
        const SlabGeometry slab = slabGeometry(a.blocks_, a.verifiesTileDigests_);
        const SlabPrice price = [slab, pageSize](std::int64_t slots) { return slabReservation(slab, slots, pageSize); };
        const std::int64_t slots = options.slabSlotChooser
                                       ? options.slabSlotChooser(price, a.geometry_.scaleScratchBytes)
                                       : *options.expertSlabSlotsPerProjection;
        const std::optional<std::uint64_t> reservation = price(slots);
        if (!reservation) {
            throw DeepSeekV41Error::configuration("the V4.1 expert slab's reservation exceeds UInt64.max");
        }
        a.slabReservedBytes_ = *reservation;
        DeepSeekV41ExpertSlabPool::Options slabOptions;
        slabOptions.slotsPerProjection = slots;
        slabOptions.expertsPerTile = slab.membersPerTile;
        slabOptions.workers = a.expertQueueDepth_;
        slabOptions.verifiesTileDigests = a.verifiesTileDigests_;
        slabOptions.fill = DeepSeekV41ExpertSlabRead::fill(a.fileAccess_, timings);
        slabOptions.readAccounting = a.readAccounting_;
        slabOptions.phaseAccounting = a.phaseAccounting_;
        a.slabPool_ = DeepSeekV41ExpertSlabPool::make(std::move(slabOptions));
    }

    const std::int64_t readConcurrency = a.expertQueueDepth_ + 1;
    if (options.expertSpareEntryBuffers && *options.expertSpareEntryBuffers < 0) {
        throw DeepSeekV41Error::configuration("the V4.1 pool cannot keep " +
                                              std::to_string(*options.expertSpareEntryBuffers) + " spare entries");
    }
    const std::int64_t spare =
        a.expertPath_ == Path::slab
            ? 0
            : std::min(readConcurrency, options.expertSpareEntryBuffers.value_or(readConcurrency));
    a.hostRetainedMemory_ = plannedHostRetainedMemory(spare, a.expertPath_, a.geometry_);

    DeepSeekV41ExpertTilePool::Configuration pool;
    pool.slots = options.expertPoolSlots;
    pool.workers = a.expertQueueDepth_;
    pool.open = a.fileAccess_.opener;
    pool.verifiesTileDigests = a.verifiesTileDigests_;
    pool.readAccounting = a.readAccounting_;
    pool.phaseAccounting = a.phaseAccounting_;
    pool.spareEntryLimit = spare;
    pool.stackScratchLimitBytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(a.hostRetainedMemory_.stackScratchBytes, std::numeric_limits<std::int64_t>::max()));
    pool.readTimings = timings;
    if (options.uncachedReads) {
        a.expertUncachedReads_ = std::make_shared<DeepSeekV41UncachedReads>();
        pool.positionalRead = [reads = a.expertUncachedReads_](int descriptor, void* destination, std::size_t length,
                                                               off_t offset) {
            return reads->read(descriptor, destination, length, offset);
        };
    }
    a.expertPool_ = DeepSeekV41ExpertTilePool::create(std::move(pool));
    a.scaleScratch_ = std::make_shared<ScaleExpansionScratch>(a.geometry_.scaleScratchBytes);
    a.engramRows_.resize(config.engramLayerIDs.size());
    return artifact;
}

}  // namespace corvane
