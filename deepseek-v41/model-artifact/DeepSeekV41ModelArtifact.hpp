// One opened DeepSeek V4.1 artifact: the configuration, the index, every backbone block unit and the
// global unit, each checked against the index and the configuration, the run's one read pipeline
// every weight byte streams through (sized by the read arena's terms, started by the run once its
// plan holds, else on the first read) and the block-FP8 scale-expansion scratch, with the run's
// accounting. Opening does every check that can fail before the first token; draft units are
// counted, not opened.
#pragma once

#include <array>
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
#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/DeepSeekV41DecodeProfile.hpp"
#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "deepseek-v41/artifact/DeepSeekV41UnitReads.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertTileCounts.hpp"
#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ReadArena.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41WeightSource.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4ReadAccounting;

class DeepSeekV41ModelArtifact final : public DeepSeekV41WeightSource,
                                       public std::enable_shared_from_this<DeepSeekV41ModelArtifact> {
public:
    using CancellationCheck = std::function<void()>;
    // The bytes of a unit's "manifest.json"; may throw.
    using UnitManifest = std::function<std::string(const std::string& unit)>;

    // The sizes opening derives for the routed experts, each a maximum over the blocks.
    struct ExpertMemoryGeometry {
        std::int64_t expertBytes = 0;
        std::int64_t expertsPerToken = 0;
        std::int64_t scaleScratchBytes = 0;
        friend bool operator==(const ExpertMemoryGeometry&, const ExpertMemoryGeometry&) = default;
    };

    struct OpenOptions {
        DeepSeekV41Config config;
        std::string indexData;
        ModelFileAccess fileAccess;
        bool verifiesTileDigests = false;
        std::int64_t headWindowRows = 1;
        bool boundsLiveOperands = false;
        std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        DeepSeekV4Diagnostics diagnostics;
        CancellationCheck cancellationCheck;
        std::shared_ptr<DeepSeekV41DecodeProfile> profile;
        UnitManifest unitManifest;
        // Weight reads around the page cache (direct I/O where the file allows it, else each read's
        // range dropped from the cache), for the pipeline made on the first read.
        bool uncachedReads = false;
    };

    // Opens the artifact whole or not at all; the first failing rule ends it (see the refusals in
    // the source) and everything built so far is released.
    static std::shared_ptr<DeepSeekV41ModelArtifact> open(OpenOptions options);
    ~DeepSeekV41ModelArtifact() override;
    DeepSeekV41ModelArtifact(const DeepSeekV41ModelArtifact&) = delete;
    DeepSeekV41ModelArtifact& operator=(const DeepSeekV41ModelArtifact&) = delete;

    // The routed-expert sizes of opened blocks.
    static ExpertMemoryGeometry expertMemoryGeometry(
        const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks, const DeepSeekV41Config& config);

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

    const std::shared_ptr<ScaleExpansionScratch>& scaleScratch() const { return scaleScratch_; }
    const ExpertMemoryGeometry& geometry() const { return geometry_; }
    const DeepSeekV4Diagnostics& diagnostics() const { return diagnostics_; }
    bool verifiesTileDigests() const { return verifiesTileDigests_; }
    std::int64_t headWindowRows() const { return headWindowRows_; }
    bool boundsLiveOperands() const { return boundsLiveOperands_; }
    const ModelFileAccess& fileAccess() const { return fileAccess_; }

    // The read pipeline's terms for these units (pinned blocks leave the dense term).
    DeepSeekV41ReadArena readArena() const;
    // Makes the run's read pipeline (`device`: a test's in place of the configured engine) and hands
    // it to every unit. Refuses a second start, or one after a read made the default pipeline
    // (DeepSeekV41Error configuration); the pipeline's own errors pass through.
    void startReads(const ReadPipelineConfiguration& configuration, std::unique_ptr<ReadDevice> device = nullptr);
    // The reads every unit goes through; the pipeline of readArena() at queue depth 2 is made on the
    // first call when none was started.
    std::shared_ptr<DeepSeekV41UnitReads> reads() const;
    // The pipeline's counters; none before it exists.
    std::optional<ReadPipelineCounters> readCounters() const;
    // What backs the pipeline's arena now; none before it exists.
    std::optional<ReadBufferPages> readArenaPages() const;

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
    // head, and per block the routed-expert projections whose experts stay resident. A pinned
    // Engram block holds its Engram table too (every page read once, then its rows served from
    // memory), as the census prices the block; `engramTables`, when given, names the blocks whose
    // tables are held instead. The first failure ends it; pins already built stay.
    void applyPinPlan(const std::set<std::int64_t>& pinnedBlocks, bool pinsHead,
                      const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& residentExperts,
                      const std::optional<std::set<std::int64_t>>& engramTables = std::nullopt);
    // Drops every pin, the reads submitted ahead and the caches and shuts the read pipeline down
    // (reads in flight end first; arrays over landed reads keep them until they go); the artifact
    // then serves nothing. Runs once; later calls do nothing.
    void release();
    bool isReleased() const;

    // The dense read-ahead switch: any positive value stores 1, anything else 0.
    std::int64_t readAheadDepth() const;
    void setReadAheadDepth(std::int64_t depth);
    // The phase expert reads are counted in.
    DeepSeekV41ExpertCountingPhase countingPhase() const;
    void setCountingPhase(DeepSeekV41ExpertCountingPhase phase);

    // The block whose dense reads were submitted ahead, if any (for tests and diagnostics).
    std::optional<std::int64_t> pendingStageBlock() const;
    // Drops the reads submitted ahead when `discard` or another block than `block` was staged.
    void waitForReadAhead(std::optional<std::int64_t> block, bool discard);

    // Accounting views; none reads a file.
    std::int64_t routedExpertTileStrideBytes() const;
    DeepSeekV41HostRetainedMemory currentHostRetainedMemory() const;
    DeepSeekV41HostRetainedMemory peakHostRetainedMemory() const;
    std::uint64_t pinnedTierBytes() const;
    std::int64_t pinnedBlockCount() const;
    // The Engram blocks whose tables are held in memory.
    std::set<std::int64_t> heldEngramTables() const;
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
    // "read pipeline: arena <n> B (<backing>), read-ahead <n> B, queue depth <n>, <engine>, <n>
    // reads <n> B, held at most <n> B"; "read pipeline: not started" before the first read.
    std::string readPipelineReport() const;
    // The artifact's bytes as the memory dial takes them; none when the global unit lacks the
    // embedding or the head, or a block's figures cannot be read. An Engram block reads its dense
    // pass and at most a page for each row a token looks up, and holds its table when pinned.
    // Routed-expert parts whose packed stack exceeds the device's largest buffer are left out (all
    // of them without a device).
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

private:
    DeepSeekV41ModelArtifact() = default;

    // `copy`: the tensors are copied out of their reads (a pinned block).
    DeepSeekV41BlockWeights assemble(std::int64_t block, bool copy);
    std::shared_ptr<DeepSeekV41RoutedExpertSource> routedExpertSource(std::int64_t block);
    void scheduleReadAhead(std::int64_t after);
    void requireServing() const;
    tensor::array residentHead();
    // The priority of a block's reads: its dense reads, then its experts.
    static std::int64_t densePriority(std::int64_t block) { return 2 * block; }
    static std::int64_t expertPriority(std::int64_t block) { return 2 * block + 1; }

    DeepSeekV41Config config_;
    DeepSeekV41ArtifactIndex index_;
    std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>> blocks_;
    std::shared_ptr<DeepSeekV41GlobalArtifact> global_;
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    std::shared_ptr<ScaleExpansionScratch> scaleScratch_;
    DeepSeekV41HostRetainedMemory hostRetainedMemory_;
    ExpertMemoryGeometry geometry_;
    DeepSeekV4Diagnostics diagnostics_;
    bool verifiesTileDigests_ = false;
    bool uncachedReads_ = false;
    CancellationCheck cancellationCheck_;
    std::int64_t headWindowRows_ = 1;
    bool boundsLiveOperands_ = false;

    // Guards every field below that changes after opening.
    mutable std::mutex lock_;
    ModelFileAccess fileAccess_;
    mutable std::shared_ptr<DeepSeekV41UnitReads> reads_;
    // The engram rows read for the current pass, one map per engram block of the configuration.
    std::vector<std::map<std::uint64_t, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>> engramRows_;
    std::int64_t readAheadDepth_ = 0;
    std::map<std::int64_t, DeepSeekV41BlockWeights> pinnedBlocks_;
    // Held Engram tables by block.
    std::map<std::int64_t, std::shared_ptr<const DeepSeekV41BlockArtifact::HeldEngramTable>> engramTables_;
    std::optional<tensor::array> pinnedHead_;
    std::optional<tensor::array> finalNorm_;
    std::uint64_t pinnedTierBytes_ = 0;
    std::map<std::int64_t, std::map<DeepSeekV41ExpertProjection, MXFP4Weights>> residentStacks_;
    std::uint64_t residentExpertTierBytes_ = 0;
    std::uint64_t residentExpertReservedBytes_ = 0;
    std::int64_t residentExpertReads_ = 0;
    std::optional<std::int64_t> pendingStage_;
    bool released_ = false;
    std::shared_ptr<DeepSeekV41DecodeProfile> profile_;
    // Expert reads counted per phase: those of phases left behind, and the count when the current
    // one began.
    DeepSeekV41ExpertCountingPhase countingPhase_ = DeepSeekV41ExpertCountingPhase::prefill;
    std::array<std::int64_t, 2> expertReadsByPhase_{};
    std::int64_t expertReadsAtPhaseStart_ = 0;
    std::int64_t expertReads() const;
};

}  // namespace corvane
