// Read-only accounting views of an opened model artifact: the expert caches' stride and bytes, the
// host memory they keep (planned, current, peak), the pins, tile read and hit counts and the one-line
// report of the tile pool's host buffers. None reads a file.
#include <algorithm>
#include <limits>

#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

std::int64_t DeepSeekV41ModelArtifact::routedExpertTileStrideBytes() const {
    std::int64_t largest = 0;
    for (const auto& block : blocks_) {
        for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
            if (!block->experts().contains(projection)) {
                throw DeepSeekV41Error(DeepSeekV41Error::Experts{block->unitID() +
                                                                 " has no routed-expert container for '" +
                                                                 std::string(rawValue(projection)) + "'"});
            }
            std::int64_t candidate = block->expertTileStride(projection);
            const std::int64_t count = block->expertCount();
            const std::int64_t tiles = block->experts().contains(DeepSeekV41ExpertProjection::gate)
                                           ? block->expertTileCount(DeepSeekV41ExpertProjection::gate)
                                           : 0;
            if (!verifiesTileDigests_ && count > 0 && tiles > 0 && tiles <= count) {
                candidate /= count / tiles;
            }
            largest = std::max(largest, candidate);
        }
    }
    if (largest <= 0) {
        throw DeepSeekV41Error(DeepSeekV41Error::Experts{"this artifact publishes no routed-expert tile stride"});
    }
    return largest;
}

std::int64_t DeepSeekV41ModelArtifact::expertPoolBytes() const {
    if (slabPool_) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(slabReservedBytes_, std::numeric_limits<std::int64_t>::max()));
    }
    std::int64_t stride = 0;
    try {
        stride = routedExpertTileStrideBytes();
    } catch (const DeepSeekV41Error&) {
        stride = 0;
    }
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(stride, expertPool_->slots(), &bytes)) return std::numeric_limits<std::int64_t>::max();
    return bytes;
}

std::optional<std::int64_t> DeepSeekV41ModelArtifact::slabSlotsPerProjection() const {
    if (!slabPool_) return std::nullopt;
    return slabPool_->slotsPerProjection();
}

DeepSeekV41HostRetainedMemory DeepSeekV41ModelArtifact::currentHostRetainedMemory() const {
    return DeepSeekV41HostRetainedMemory::fromRetainedHost(expertPool_->retainedHost(), scaleScratch_->retainedBytes());
}

DeepSeekV41HostRetainedMemory DeepSeekV41ModelArtifact::peakHostRetainedMemory() const {
    return DeepSeekV41HostRetainedMemory::fromRetainedHost(expertPool_->peakRetainedHost(),
                                                           scaleScratch_->peakRetainedBytes());
}

std::uint64_t DeepSeekV41ModelArtifact::pinnedTierBytes() const {
    const std::lock_guard guard(lock_);
    return pinnedTierBytes_;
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
    for (const auto& entry : residentExpertProjections_) count += static_cast<std::int64_t>(entry.second.size());
    return count;
}

std::int64_t DeepSeekV41ModelArtifact::residentExpertReservedBytes() const {
    std::uint64_t total = 0;
    for (const auto& slab : residentSlabs()) total += slab->reservedBytes();
    return static_cast<std::int64_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::int64_t>::max()));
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
    std::int64_t reads = slabPool_ ? slabPool_->tileReads() : expertPool_->tileReads();
    for (const auto& slab : residentSlabs()) reads += slab->tileReads();
    return reads;
}

std::int64_t DeepSeekV41ModelArtifact::expertTileHits() const {
    std::int64_t hits = slabPool_ ? slabPool_->tileHits() : expertPool_->tileHits();
    for (const auto& slab : residentSlabs()) hits += slab->tileHits();
    return hits;
}

std::pair<std::int64_t, std::int64_t> DeepSeekV41ModelArtifact::residentExpertTileCounts() const {
    std::pair<std::int64_t, std::int64_t> counts{0, 0};
    for (const auto& slab : residentSlabs()) {
        counts.first += slab->tileReads();
        counts.second += slab->tileHits();
    }
    return counts;
}

std::pair<std::int64_t, std::int64_t> DeepSeekV41ModelArtifact::expertPhaseCounts(
    DeepSeekV41ExpertCountingPhase phase) const {
    const DeepSeekV41ExpertTileCounts own = slabPool_ ? slabPool_->counts(phase) : expertPool_->counts(phase);
    std::pair<std::int64_t, std::int64_t> counts{own.reads, own.hits};
    for (const auto& slab : residentSlabs()) {
        const DeepSeekV41ExpertTileCounts resident = slab->counts(phase);
        counts.first += resident.reads;
        counts.second += resident.hits;
    }
    return counts;
}

std::string DeepSeekV41ModelArtifact::expertPoolReport() const {
    const DeepSeekV41HostRetainedMemory peak = peakHostRetainedMemory();
    const DeepSeekV41HostRetainedMemory now = currentHostRetainedMemory();
    return "expert pool host buffers: entries " + std::to_string(expertPool_->tileBufferAllocations()) +
           " allocated, " + std::to_string(expertPool_->tileBufferReuses()) + " reused; stacks " +
           std::to_string(expertPool_->stackScratchAllocations()) + " allocated, " +
           std::to_string(expertPool_->stackScratchReuses()) + " reused; retained at most " +
           std::to_string(hostRetainedMemory_.totalBytes) + " B planned, " + std::to_string(peak.totalBytes) +
           " B peak, " + std::to_string(now.totalBytes) + " B now";
}

}  // namespace corvane
