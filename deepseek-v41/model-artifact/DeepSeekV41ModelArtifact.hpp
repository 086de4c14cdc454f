// One opened DeepSeek V4.1 artifact: the configuration, the index, every backbone block unit and the
// global unit, each checked against the index and the configuration, and the host-side machinery
// that streams routed experts (one tile pool for every block, the expert slab on the slab path, the
// block-FP8 scale-expansion scratch) with the run's accounting. Opening does every read and check
// that can fail before the first token; draft units are counted, not opened.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "array-bridge/fp8/ScaleExpansionScratch.hpp"
#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/DeepSeekV41DecodeProfile.hpp"
#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"
#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41UncachedReads.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41WeightSource.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4ReadAccounting;
class DispatchGroup;
class SerialQueue;

class DeepSeekV41ModelArtifact final : public DeepSeekV41WeightSource,
                                       public std::enable_shared_from_this<DeepSeekV41ModelArtifact> {
public:
    using CancellationCheck = std::function<void()>;
    // The reserved bytes of a slab of a slot count, or absent when they do not fit 64 bits.
    using SlabPrice = std::function<std::optional<std::uint64_t>(std::int64_t slots)>;
    // Chooses the slab's slots per projection from its price and the scale scratch bytes; may throw.
    using SlabSlotChooser = std::function<std::int64_t(const SlabPrice& price, std::int64_t scaleScratchBytes)>;
    // The bytes of a unit's "manifest.json"; may throw.
    using UnitManifest = std::function<std::string(const std::string& unit)>;

    // The sizes opening derives for the expert caches, each a maximum over the blocks.
    struct ExpertMemoryGeometry {
        std::int64_t entryBytes = 0;
        std::int64_t expertBytes = 0;
        std::int64_t expertsPerToken = 0;
        std::int64_t operandBytes = 0;
        std::int64_t scaleScratchBytes = 0;
        friend bool operator==(const ExpertMemoryGeometry&, const ExpertMemoryGeometry&) = default;
    };
    // One slab's shape: (packed, scale) bytes of an expert per projection (gate, down, up).
    struct SlabGeometry {
        std::vector<std::pair<std::int64_t, std::int64_t>> runs;
        std::int64_t membersPerTile = 1;
        std::int64_t membersPerSlot = 1;
        friend bool operator==(const SlabGeometry&, const SlabGeometry&) = default;
    };

    struct OpenOptions {
        DeepSeekV41Config config;
        std::string indexData;
        ModelFileAccess fileAccess;
        std::int64_t expertPoolSlots = 1;
        std::int64_t expertQueueDepth = 1;
        bool verifiesTileDigests = false;
        bool adoptsExpertOperands = false;
        std::optional<std::int64_t> expertSlabSlotsPerProjection;
        SlabSlotChooser slabSlotChooser;
        std::optional<std::int64_t> expertSpareEntryBuffers;
        std::int64_t headWindowRows = 1;
        bool boundsLiveOperands = false;
        std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        DeepSeekV4Diagnostics diagnostics;
        CancellationCheck cancellationCheck;
        std::shared_ptr<DeepSeekV41DecodeProfile> profile;
        std::int64_t readDepth = 1;
        UnitManifest unitManifest;
        // Weight reads around the page cache: O_DIRECT where a request is aligned, else read and
        // dropped from the cache (the dense ranges, the output head's windows and the expert tiles
        // of the tile pool; the engram rows and the slab's fills stay ordinary reads).
        bool uncachedReads = false;
    };

    // Opens the artifact whole or not at all; the first failing rule ends it (see the refusals in
    // the source) and everything built so far is released.
    static std::shared_ptr<DeepSeekV41ModelArtifact> open(OpenOptions options);
    ~DeepSeekV41ModelArtifact() override;
    DeepSeekV41ModelArtifact(const DeepSeekV41ModelArtifact&) = delete;
    DeepSeekV41ModelArtifact& operator=(const DeepSeekV41ModelArtifact&) = delete;

    // The expert cache sizes of opened blocks.
    static ExpertMemoryGeometry expertMemoryGeometry(
        const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks, const DeepSeekV41Config& config,
        bool verifiesTileDigests, std::int64_t pageSize);
    // One slab for every block: each projection's experts of one geometry, the same experts per tile.
    static SlabGeometry slabGeometry(const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks,
                                     bool verifiesTileDigests);
    // The reserved bytes of a slab of `slots` slots of that geometry; absent on overflow.
    static std::optional<std::uint64_t> slabReservation(const SlabGeometry& geometry, std::int64_t slots,
                                                        std::int64_t pageSize);
    // The host memory a path keeps across tokens, from the spare entries and the geometry.
    static DeepSeekV41HostRetainedMemory plannedHostRetainedMemory(std::int64_t spare,
                                                                   DeepSeekV41HostRetainedMemory::ExpertPath path,
                                                                   const ExpertMemoryGeometry& geometry);

    const DeepSeekV41Config& config() const { return config_; }
    const DeepSeekV41ArtifactIndex& index() const { return index_; }
    const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks() const { return blocks_; }
    const std::shared_ptr<DeepSeekV41GlobalArtifact>& global() const { return global_; }
    const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const { return readAccounting_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const { return phaseAccounting_; }
    const DeepSeekV41HostRetainedMemory& hostRetainedMemory() const { return hostRetainedMemory_; }
    const std::shared_ptr<DeepSeekV41DecodeProfile>& profile() const { return profile_; }
    const std::string& sourceRepository() const { return index_.sourceRepository; }
    const std::string& sourceRevision() const { return index_.sourceRevision; }

    const std::shared_ptr<DeepSeekV41ExpertTilePool>& expertPool() const { return expertPool_; }
    const std::shared_ptr<DeepSeekV41ExpertSlabPool>& slabPool() const { return slabPool_; }
    std::uint64_t slabReservedBytes() const { return slabReservedBytes_; }
    const std::shared_ptr<ScaleExpansionScratch>& scaleScratch() const { return scaleScratch_; }
    DeepSeekV41HostRetainedMemory::ExpertPath expertPath() const { return expertPath_; }
    const ExpertMemoryGeometry& geometry() const { return geometry_; }
    const DeepSeekV4Diagnostics& diagnostics() const { return diagnostics_; }
    bool verifiesTileDigests() const { return verifiesTileDigests_; }
    bool adoptsExpertOperands() const { return adoptsExpertOperands_; }
    std::int64_t headWindowRows() const { return headWindowRows_; }
    bool boundsLiveOperands() const { return boundsLiveOperands_; }
    const ModelFileAccess& fileAccess() const { return fileAccess_; }
    std::int64_t expertQueueDepth() const { return expertQueueDepth_; }

    // The weight source. After release every operation refuses.
    tensor::array embeddingRows(const std::vector<std::int64_t>& tokens) override;
    tensor::array finalNormWeight() override;
    tensor::array headLogits(const tensor::array& hidden) override;
    void blockWeights(std::int64_t block, const BlockBody& body) override;
    void engramRows(const std::vector<std::vector<std::vector<std::int64_t>>>& requests) override;

    // Serves one engram block's rows prepared by the latest engramRows call.
    class EngramRows final : public DeepSeekV41EngramRowProvider {
    public:
        EngramRows(std::weak_ptr<DeepSeekV41ModelArtifact> artifact, std::int64_t ordinal)
            : artifact_(std::move(artifact)), ordinal_(ordinal) {}
        std::pair<tensor::array, tensor::array> rows(const std::vector<std::int64_t>& rowNumbers) override;
        std::int64_t ordinal() const { return ordinal_; }

    private:
        std::weak_ptr<DeepSeekV41ModelArtifact> artifact_;
        std::int64_t ordinal_;
    };

    // Pins built once before the first pass: blocks whose dense weights stay resident, the output
    // head, and per block the routed-expert projections whose experts stay resident. The first
    // failure ends it; pins already built stay.
    void applyPinPlan(const std::set<std::int64_t>& pinnedBlocks, bool pinsHead,
                      const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& residentExperts);
    // Waits for the read-ahead, drops every pin and cache and stops the pools; the artifact then
    // serves nothing. Runs once; later calls do nothing.
    void release();
    bool isReleased() const;

    // The dense read-ahead switch: any positive value stores 1, anything else 0.
    std::int64_t readAheadDepth() const;
    void setReadAheadDepth(std::int64_t depth);
    // The counting phase of the expert caches: the slab's when there is one, else the tile pool's.
    DeepSeekV41ExpertCountingPhase countingPhase() const;
    void setCountingPhase(DeepSeekV41ExpertCountingPhase phase);

    // The block staged ahead, if any (for tests and diagnostics).
    std::optional<std::int64_t> pendingStageBlock() const;
    // Waits for a read-ahead in flight; the staging is dropped when `discard` or another block than
    // `block` was staged.
    void waitForReadAhead(std::optional<std::int64_t> block, bool discard);

    // Accounting views; none reads a file.
    std::int64_t routedExpertTileStrideBytes() const;
    std::int64_t expertPoolBytes() const;
    bool usesExpertSlab() const { return slabPool_ != nullptr; }
    std::optional<std::int64_t> slabSlotsPerProjection() const;
    DeepSeekV41HostRetainedMemory currentHostRetainedMemory() const;
    DeepSeekV41HostRetainedMemory peakHostRetainedMemory() const;
    std::uint64_t pinnedTierBytes() const;
    std::int64_t pinnedBlockCount() const;
    bool pinsHead() const;
    std::uint64_t residentExpertBytes() const;
    std::int64_t residentExpertProjectionCount() const;
    std::int64_t residentExpertReservedBytes() const;
    std::uint64_t largestUnpinnedBlockReadBytes() const;
    bool usesHeadReadAhead() const;
    std::int64_t expertTileReads() const;
    std::int64_t expertTileHits() const;
    std::pair<std::int64_t, std::int64_t> residentExpertTileCounts() const;
    std::pair<std::int64_t, std::int64_t> expertPhaseCounts(DeepSeekV41ExpertCountingPhase phase) const;
    std::string expertPoolReport() const;
    // The artifact's bytes as the memory dial takes them; none when the global unit lacks the
    // embedding or the head, or a block's figures cannot be read. Routed-expert parts whose packed
    // stack exceeds the device's largest buffer are left out (all of them without a device).
    std::optional<DeepSeekV4MemoryDial::Census> memoryDialCensus(const GPUResidencyLimits::Probe& probe = {}) const;
    // The census's figures before the dial validates them; none where the census is none before
    // validation.
    struct CensusFigures {
        std::vector<std::uint64_t> layerReadBytes;
        std::vector<std::uint64_t> layerResidentBytes;
        DeepSeekV4MemoryDial::Globals globals;
        std::uint64_t expertBytesPerToken = 0;
        std::vector<DeepSeekV4MemoryDial::RoutedExpertPart> routedExpertParts;
    };
    std::optional<CensusFigures> memoryDialCensusFigures(const GPUResidencyLimits::Probe& probe = {}) const;

    // The share of a streamed block's time spent giving freed memory back to the system.
    std::uint64_t memoryReturnNanoseconds() const;
    std::uint64_t streamedBlockNanoseconds() const;

private:
    DeepSeekV41ModelArtifact() = default;

    struct PendingStage {
        std::int64_t block = 0;
        std::shared_ptr<DispatchGroup> group;
    };

    DeepSeekV41BlockWeights assemble(std::int64_t block);
    std::shared_ptr<DeepSeekV41RoutedExpertSource> routedExpertSource(std::int64_t block);
    void scheduleReadAhead(std::int64_t after);
    void requireServing() const;
    tensor::array residentHead();
    std::vector<std::shared_ptr<DeepSeekV41ExpertSlabPool>> residentSlabs() const;

    DeepSeekV41Config config_;
    DeepSeekV41ArtifactIndex index_;
    std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>> blocks_;
    std::shared_ptr<DeepSeekV41GlobalArtifact> global_;
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    std::shared_ptr<DeepSeekV41ExpertTilePool> expertPool_;
    std::shared_ptr<ScaleExpansionScratch> scaleScratch_;
    DeepSeekV41HostRetainedMemory hostRetainedMemory_;
    DeepSeekV41HostRetainedMemory::ExpertPath expertPath_ = DeepSeekV41HostRetainedMemory::ExpertPath::copiedStacks;
    ExpertMemoryGeometry geometry_;
    std::shared_ptr<DeepSeekV41ExpertSlabPool> slabPool_;
    std::uint64_t slabReservedBytes_ = 0;
    DeepSeekV4Diagnostics diagnostics_;
    bool verifiesTileDigests_ = false;
    bool adoptsExpertOperands_ = false;
    CancellationCheck cancellationCheck_;
    std::int64_t headWindowRows_ = 1;
    bool boundsLiveOperands_ = false;

    // Guards every field below that changes after opening.
    mutable std::mutex lock_;
    ModelFileAccess fileAccess_;
    std::int64_t expertQueueDepth_ = 1;
    // The engram rows read for the current pass, one map per engram block of the configuration.
    std::vector<std::map<std::uint64_t, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>> engramRows_;
    std::int64_t readAheadDepth_ = 0;
    std::map<std::int64_t, DeepSeekV41BlockWeights> pinnedBlocks_;
    std::optional<tensor::array> pinnedHead_;
    std::optional<tensor::array> finalNorm_;
    std::uint64_t pinnedTierBytes_ = 0;
    std::map<std::int64_t, std::shared_ptr<DeepSeekV41ExpertSlabPool>> residentExpertPools_;
    std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>> residentExpertProjections_;
    std::uint64_t residentExpertTierBytes_ = 0;
    std::optional<PendingStage> pendingStage_;
    bool released_ = false;
    std::uint64_t memoryReturnNanoseconds_ = 0;
    std::uint64_t streamedBlockNanoseconds_ = 0;
    std::shared_ptr<DeepSeekV41DecodeProfile> profile_;
    std::unique_ptr<SerialQueue> readAheadQueue_;
    // Set when the artifact was opened for uncached reads: the expert tiles' route counts, handed
    // to the read accounting at release.
    std::shared_ptr<DeepSeekV41UncachedReads> expertUncachedReads_;
};

}  // namespace corvane
