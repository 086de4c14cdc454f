// Read-only accounting views of an opened model artifact: the expert caches' stride and bytes, the
// host memory they keep (planned, current, peak), the pins, tile read and hit counts and the one-line
// report of the tile pool's host buffers. None reads a file.
#include <algorithm>
#include <limits>

#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"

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

namespace {

// n when at most one page, else n rounded up to whole pages; absent on overflow.
std::optional<std::uint64_t> allocation(std::optional<std::int64_t> bytes, std::int64_t page) {
    if (!bytes || *bytes < 0) return std::nullopt;
    if (*bytes <= page) return static_cast<std::uint64_t>(*bytes);
    const std::optional<std::int64_t> rounded = roundUp(*bytes, page);
    if (!rounded) return std::nullopt;
    return static_cast<std::uint64_t>(*rounded);
}

std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

}  // namespace

std::optional<DeepSeekV4MemoryDial::Census> DeepSeekV41ModelArtifact::memoryDialCensus(
    const GPUResidencyLimits::Probe& probe) const {
    std::optional<CensusFigures> figures = memoryDialCensusFigures(probe);
    if (!figures) return std::nullopt;
    try {
        return DeepSeekV4MemoryDial::Census(std::move(figures->layerReadBytes), std::move(figures->layerResidentBytes),
                                            figures->globals, figures->expertBytesPerToken,
                                            std::move(figures->routedExpertParts));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<DeepSeekV41ModelArtifact::CensusFigures> DeepSeekV41ModelArtifact::memoryDialCensusFigures(
    const GPUResidencyLimits::Probe& probe) const {
    const GPUResidencyLimits limits = probe ? GPUResidencyLimits::current(probe) : GPUResidencyLimits::current();
    const std::optional<std::uint64_t> bufferLimit = limits.maximumBufferBytes;

    const DeepSeekV41GlobalArtifact::TensorRecord* embed = global_->recordIfPresent("embed.weight");
    const DeepSeekV41GlobalArtifact::TensorRecord* head = global_->recordIfPresent("head.weight");
    if (!embed || !head || embed->shape.size() != 2 || embed->shape[1] < 0) return std::nullopt;
    DeepSeekV4MemoryDial::Globals globals;
    globals.headResidentBytes = head->bytes;
    globals.headReadBytesPerToken = head->bytes;
    globals.embeddingResidentBytes = embed->bytes;
    globals.embeddingReadBytesPerToken =
        static_cast<std::uint64_t>(embed->shape[1]) * (embed->dtype == DeepSeekV41PlainDType::float32 ? 4u : 2u);

    const std::int64_t page = systemPageSize();
    SaturatingSum expertBytesPerToken;
    std::vector<DeepSeekV4MemoryDial::RoutedExpertPart> parts;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const DeepSeekV41BlockArtifact& unit = *blocks_[b];
        const std::int64_t count = unit.expertCount();
        if (count == 0) continue;
        std::int64_t perToken = 0;
        try {
            perToken = config_.blockExpertsPerToken(static_cast<std::int64_t>(b));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::int64_t perTile = 1;
        if (unit.experts().contains(DeepSeekV41ExpertProjection::gate)) {
            const std::int64_t tiles = unit.expertTileCount(DeepSeekV41ExpertProjection::gate);
            if (tiles > 0 && count >= tiles) perTile = count / tiles;
        }
        for (std::size_t p = 0; p < allDeepSeekV41ExpertProjections.size(); ++p) {
            DeepSeekV41ExpertPlacement placement;
            try {
                placement = unit.placement(0, allDeepSeekV41ExpertProjections[p]);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            const std::int64_t each =
                verifiesTileDigests_ ? placement.tileStride : placement.packedBytes + placement.scaleBytes;
            const std::optional<std::int64_t> tokenBytes = product(perToken, each);
            if (!tokenBytes || *tokenBytes < 0) return std::nullopt;
            expertBytesPerToken.add(static_cast<std::uint64_t>(*tokenBytes));
            if (expertBytesPerToken.didOverflow) return std::nullopt;

            const std::int64_t members =
                verifiesTileDigests_ ? roundUp(count, std::max<std::int64_t>(perTile, 1)).value_or(-1) : count;
            if (members < 0) continue;
            const std::optional<std::uint64_t> packed = allocation(product(members, placement.packedBytes), page);
            const std::optional<std::uint64_t> scales = allocation(product(members, placement.scaleBytes), page);
            if (!packed || !scales || *packed > UINT64_MAX - *scales) continue;
            if (bufferLimit && *packed > *bufferLimit) continue;
            parts.push_back({static_cast<std::int64_t>(b), static_cast<std::int64_t>(p), *packed + *scales,
                             static_cast<std::uint64_t>(*tokenBytes)});
        }
    }
    std::vector<std::uint64_t> layerRead;
    std::vector<std::uint64_t> layerResident;
    for (const auto& block : blocks_) {
        layerRead.push_back(block->denseReadBytes());
        layerResident.push_back(block->denseResidentBytes());
    }
    return CensusFigures{std::move(layerRead), std::move(layerResident), globals, expertBytesPerToken.value,
                         std::move(parts)};
}

}  // namespace corvane
