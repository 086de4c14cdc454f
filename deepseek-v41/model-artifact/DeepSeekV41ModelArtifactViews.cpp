// Read-only accounting views of an opened model artifact: the routed experts' stride, the host
// memory kept beside the read arena (planned, current, peak), the pins, expert read counts and the
// one-line report of the read pipeline. None reads a file.
#include <algorithm>
#include <limits>

#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

std::int64_t DeepSeekV41ModelArtifact::routedExpertTileStrideBytes() const {
    std::int64_t largest = 0;
    for (const auto& block : blocks_) {
        for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
            // Without digests an expert's share of its tile is read, not the whole tile.
            const std::int64_t tile = block->expertTileStride(projection);
            largest = std::max(largest, verifiesTileDigests_ ? tile : tile / block->expertsPerTile());
        }
    }
    if (largest <= 0) {
        throw DeepSeekV41Error(DeepSeekV41Error::Experts{"this artifact publishes no routed-expert tile stride"});
    }
    return largest;
}

DeepSeekV41HostRetainedMemory DeepSeekV41ModelArtifact::currentHostRetainedMemory() const {
    return DeepSeekV41HostRetainedMemory::measured(0, 0, 0, 0, scaleScratch_->retainedBytes());
}

DeepSeekV41HostRetainedMemory DeepSeekV41ModelArtifact::peakHostRetainedMemory() const {
    return DeepSeekV41HostRetainedMemory::measured(0, 0, 0, 0, scaleScratch_->peakRetainedBytes());
}

std::uint64_t DeepSeekV41ModelArtifact::pinnedTierBytes() const {
    const std::lock_guard guard(lock_);
    return pinnedTierBytes_;
}

std::set<std::int64_t> DeepSeekV41ModelArtifact::heldEngramTables() const {
    const std::lock_guard guard(lock_);
    std::set<std::int64_t> blocks;
    for (const auto& entry : engramTables_) blocks.insert(entry.first);
    return blocks;
}

std::int64_t DeepSeekV41ModelArtifact::pinnedBlockCount() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(pinnedBlocks_.size());
}

bool DeepSeekV41ModelArtifact::pinsHead() const {
    const std::lock_guard guard(lock_);
    return pinnedHead_.has_value();
}

std::uint64_t DeepSeekV41ModelArtifact::residentExpertBytes() const {
    const std::lock_guard guard(lock_);
    return residentExpertTierBytes_;
}

std::int64_t DeepSeekV41ModelArtifact::residentExpertProjectionCount() const {
    const std::lock_guard guard(lock_);
    std::int64_t count = 0;
    for (const auto& entry : residentStacks_) count += static_cast<std::int64_t>(entry.second.size());
    return count;
}

std::int64_t DeepSeekV41ModelArtifact::residentExpertReservedBytes() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(residentExpertReservedBytes_, std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t DeepSeekV41ModelArtifact::largestUnpinnedBlockReadBytes() const {
    std::set<std::int64_t> pinned;
    {
        const std::lock_guard guard(lock_);
        for (const auto& entry : pinnedBlocks_) pinned.insert(entry.first);
    }
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        if (!pinned.contains(static_cast<std::int64_t>(i))) largest = std::max(largest, blocks_[i]->denseReadBytes());
    }
    return largest;
}

bool DeepSeekV41ModelArtifact::usesHeadReadAhead() const {
    if (readAheadDepth() <= 0) return false;
    const std::uint64_t twoWindows = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(headWindowRows_, 0)) *
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(config_.hiddenSize, 0));
    return largestUnpinnedBlockReadBytes() >= twoWindows;
}

std::int64_t DeepSeekV41ModelArtifact::expertTileReads() const {
    std::int64_t resident = 0;
    {
        const std::lock_guard guard(lock_);
        resident = residentExpertReads_;
    }
    return expertReads() + resident;
}

std::int64_t DeepSeekV41ModelArtifact::expertTileHits() const { return 0; }

std::pair<std::int64_t, std::int64_t> DeepSeekV41ModelArtifact::residentExpertTileCounts() const {
    const std::lock_guard guard(lock_);
    return {residentExpertReads_, 0};
}

std::pair<std::int64_t, std::int64_t> DeepSeekV41ModelArtifact::expertPhaseCounts(
    DeepSeekV41ExpertCountingPhase phase) const {
    const std::int64_t now = expertReads();
    const std::lock_guard guard(lock_);
    std::int64_t reads = expertReadsByPhase_[static_cast<std::size_t>(phase)];
    if (phase == countingPhase_) reads += now - expertReadsAtPhaseStart_;
    return {reads, 0};
}

std::string DeepSeekV41ModelArtifact::readPipelineReport() const {
    std::shared_ptr<DeepSeekV41UnitReads> reads;
    {
        const std::lock_guard guard(lock_);
        reads = reads_;
    }
    if (!reads) return "read pipeline: not started";
    const ReadPipelineCounters c = reads->pipeline()->counters();
    const ReadBufferPages pages = reads->pipeline()->arenaPages();
    return "read pipeline: arena " + std::to_string(c.arenaBytes) + " B (" + pages.backing + ", " +
           std::to_string(pages.hugePageBytes) + " B in huge pages" +
           (pages.fallbackReason ? ": " + *pages.fallbackReason : std::string()) + "), read-ahead " +
           std::to_string(c.readAheadBytes) + " B, queue depth " + std::to_string(c.queueDepth) + ", " + c.engine +
           ", " + std::to_string(c.deviceReads) + " reads " + std::to_string(c.deviceBytes) + " B, held at most " +
           std::to_string(c.peakHeldBytes) + " B";
}

}  // namespace corvane
