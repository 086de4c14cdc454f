// Read-only accounting views of an opened model artifact: the routed experts' stride, the host
// memory kept beside the read arena (planned, current, peak), the pins, expert read counts and the
// one-line report of the read pipeline. None reads a file.
#include <algorithm>
#include <limits>

#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

// Answers questions about size and use from the block records, the pins and the pipeline's
// counters. State that pinning, release or a pass can change is copied or summed under lock_, and
// longer work then runs on the copy with the lock free. The blocks' own records are read without
// it. The memory census is the largest part: it prices the head, the embedding, each layer and
// each routed-expert projection in resident bytes and in bytes read per token, and gives no census
// at all when a figure it depends on cannot be had.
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

// The scale scratch is the one source measured here; the other four figures are passed as zero.
// The peak view below does the same with the scratch's highest mark.
DeepSeekV41HostRetainedMemory DeepSeekV41ModelArtifact::currentHostRetainedMemory() const {
    return DeepSeekV41HostRetainedMemory::measured(0, 0, 0, 0, scaleScratch_->retainedBytes());
}

DeepSeekV41HostRetainedMemory DeepSeekV41ModelArtifact::peakHostRetainedMemory() const {
    return DeepSeekV41HostRetainedMemory::measured(0, 0, 0, 0, scaleScratch_->peakRetainedBytes());
}

// Covers pinned blocks, Engram tables and the head. Resident expert stacks are not in it and are
// reported by residentExpertBytes.
std::uint64_t DeepSeekV41ModelArtifact::pinnedTierBytes() const {
    const std::lock_guard guard(lock_);
    return pinnedTierBytes_;
}

// Returns a copy of the block numbers, so the caller can walk it without the lock.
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

// Counts block and projection pairs, not blocks: two projections held for block 3 and one for
// block 7 give 3.
std::int64_t DeepSeekV41ModelArtifact::residentExpertProjectionCount() const {
    const std::lock_guard guard(lock_);
    std::int64_t count = 0;
    for (const auto& entry : residentStacks_) count += static_cast<std::int64_t>(entry.second.size());
    return count;
}

std::int64_t DeepSeekV41ModelArtifact::residentExpertReservedBytes() const {
    const std::lock_guard guard(lock_);
    // Capped at the largest signed value, since a bigger unsigned count would turn negative in the
    // cast.
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(residentExpertReservedBytes_, std::numeric_limits<std::int64_t>::max()));
}

// With dense reads of 5, 9 and 7 bytes and the middle block pinned the answer is 7. It is 0 when
// all blocks are pinned.
std::uint64_t DeepSeekV41ModelArtifact::largestUnpinnedBlockReadBytes() const {
    std::set<std::int64_t> pinned;
    {
        // Only the pinned block numbers are gathered under the lock; the sizes are then looked up
        // from the units without it.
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
    // Both factors are raised to at least zero before the cast, because a negative value would
    // become a huge unsigned one.
    const std::uint64_t twoWindows = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(headWindowRows_, 0)) *
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(config_.hiddenSize, 0));
    return largestUnpinnedBlockReadBytes() >= twoWindows;
}

// Adds back the pin reads that expertReads takes out: 100 streamed and 20 for resident stacks give
// 120. The lock is released before expertReads is called, as that takes it again.
std::int64_t DeepSeekV41ModelArtifact::expertTileReads() const {
    std::int64_t resident = 0;
    {
        const std::lock_guard guard(lock_);
        resident = residentExpertReads_;
    }
    return expertReads() + resident;
}

// No hits are counted, so this is a constant zero, like the second figure of the two pairs below.
std::int64_t DeepSeekV41ModelArtifact::expertTileHits() const { return 0; }

std::pair<std::int64_t, std::int64_t> DeepSeekV41ModelArtifact::residentExpertTileCounts() const {
    const std::lock_guard guard(lock_);
    return {residentExpertReads_, 0};
}

std::pair<std::int64_t, std::int64_t> DeepSeekV41ModelArtifact::expertPhaseCounts(
    DeepSeekV41ExpertCountingPhase phase) const {
    // Read before the guard, since expertReads takes lock_ itself.
    const std::int64_t now = expertReads();
    const std::lock_guard guard(lock_);
    std::int64_t reads = expertReadsByPhase_[static_cast<std::size_t>(phase)];
    // The running phase's reads are not in its tally until setCountingPhase closes it, so the open
    // part is added here. With 6 tallied, a start at 10 and 15 reads now, the phase shows 11.
    if (phase == countingPhase_) reads += now - expertReadsAtPhaseStart_;
    return {reads, 0};
}

std::string DeepSeekV41ModelArtifact::readPipelineReport() const {
    std::shared_ptr<DeepSeekV41UnitReads> reads;
    {
        const std::lock_guard guard(lock_);
        // Uses the stored pointer, so asking for a report does not start a pipeline. The copy
        // keeps the pipeline alive while its counters are read outside the lock.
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

namespace {

// n when at most one page, else n rounded up to whole pages; absent on overflow.
std::optional<std::uint64_t> allocation(std::optional<std::int64_t> bytes, std::int64_t page) {
    // An absent count means that the caller's multiplication overflowed, and it stays absent here.
    if (!bytes || *bytes < 0) return std::nullopt;
    // With a page of 4096, 100 stays 100 and 4096 stays 4096, while 4097 becomes 8192.
    if (*bytes <= page) return static_cast<std::uint64_t>(*bytes);
    const std::optional<std::int64_t> rounded = roundUp(*bytes, page);
    if (!rounded) return std::nullopt;
    return static_cast<std::uint64_t>(*rounded);
}

}  // namespace

std::optional<DeepSeekV4MemoryDial::Census> DeepSeekV41ModelArtifact::memoryDialCensus(
    const GPUResidencyLimits::Probe& probe) const {
    std::optional<CensusFigures> figures = memoryDialCensusFigures(probe);
    if (!figures) return std::nullopt;
    // The Census constructor may reject the figures by throwing. The caller then gets no census,
    // just as when the figures could not be gathered.
    try {
        return DeepSeekV4MemoryDial::Census(std::move(figures->layerReadBytes), std::move(figures->layerResidentBytes),
                                            figures->globals, figures->expertBytesPerToken,
                                            std::move(figures->routedExpertParts));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Two outcomes are kept apart throughout: a figure the whole census rests on returns nothing when
// it fails, whereas a projection that merely cannot be held resident is left out of the parts and
// the census goes on.
std::optional<DeepSeekV41ModelArtifact::CensusFigures> DeepSeekV41ModelArtifact::memoryDialCensusFigures(
    const GPUResidencyLimits::Probe& probe) const {
    const GPUResidencyLimits limits = probe ? GPUResidencyLimits::current(probe) : GPUResidencyLimits::current();
    const std::optional<std::uint64_t> bufferLimit = limits.maximumBufferBytes;

    const DeepSeekV41GlobalArtifact::TensorRecord* embed = global_->recordIfPresent("embed.weight");
    const DeepSeekV41GlobalArtifact::TensorRecord* head = global_->recordIfPresent("head.weight");
    // Only the embedding's shape is checked, because its second dimension is used below; the head
    // is priced from its record's bytes alone.
    if (!embed || !head || embed->shape.size() != 2 || embed->shape[1] < 0) return std::nullopt;
    DeepSeekV4MemoryDial::Globals globals;
    globals.headResidentBytes = head->bytes;
    // The head is read whole for each token, whereas the embedding costs one row: 1024 columns of
    // two-byte elements make 2048 bytes.
    globals.headReadBytesPerToken = head->bytes;
    globals.embeddingResidentBytes = embed->bytes;
    globals.embeddingReadBytesPerToken = static_cast<std::uint64_t>(embed->shape[1]) * elementBytes(embed->dtype);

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
        const std::int64_t perTile = unit.expertsPerTile();
        for (std::size_t p = 0; p < allDeepSeekV41ExpertProjections.size(); ++p) {
            DeepSeekV41ExpertPlacement placement;
            try {
                // The placement of expert 0 stands for all experts of this projection in the
                // block.
                placement = unit.placement(0, allDeepSeekV41ExpertProjections[p]);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            // Checking digests takes the whole tile, so each expert is priced at the tile stride.
            // Otherwise just its packed bytes and scales count.
            const std::int64_t each =
                verifiesTileDigests_ ? placement.tileStride : placement.packedBytes + placement.scaleBytes;
            const std::optional<std::int64_t> tokenBytes = checkedMultiply(perToken, each);
            if (!tokenBytes || *tokenBytes < 0) return std::nullopt;
            // Added before the skips below, so a projection that cannot become a resident part
            // still counts towards what a token reads.
            expertBytesPerToken.add(static_cast<std::uint64_t>(*tokenBytes));
            if (expertBytesPerToken.didOverflow) return std::nullopt;

            // With digests the members are rounded up to whole tiles: 10 experts at 4 a tile count
            // as 12. A failed rounding becomes -1 and drops the part.
            const std::int64_t members =
                verifiesTileDigests_ ? roundUp(count, std::max<std::int64_t>(perTile, 1)).value_or(-1) : count;
            if (members < 0) continue;
            const std::optional<std::uint64_t> packed =
                allocation(checkedMultiply(members, placement.packedBytes), page);
            const std::optional<std::uint64_t> scales =
                allocation(checkedMultiply(members, placement.scaleBytes), page);
            // The two allocations are priced separately, each with its own page rounding, and
            // their sum is checked here before it is formed in the push below.
            if (!packed || !scales || *packed > UINT64_MAX - *scales) continue;
            // A packed stack larger than one buffer may be is no candidate for residence. Where no
            // limit is known, no part is dropped for its size.
            if (bufferLimit && *packed > *bufferLimit) continue;
            parts.push_back({static_cast<std::int64_t>(b), static_cast<std::int64_t>(p), *packed + *scales,
                             static_cast<std::uint64_t>(*tokenBytes)});
        }
    }
    std::int64_t engramRowsPerToken = 0;
    if (!config_.engramLayerIDs.empty()) {
        // Asked for only when the configuration lists Engram layers; otherwise the count stays 0
        // and is not used by any listed layer.
        try {
            engramRowsPerToken = config_.engramHashHeadCount();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::vector<std::uint64_t> layerRead;
    std::vector<std::uint64_t> layerResident;
    // A layer reads what its pass asks the pipeline for, and is priced resident at no less; an
    // Engram block adds the most its lookups read a token and, resident, its whole table.
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const DeepSeekV41BlockArtifact& block = *blocks_[b];
        SaturatingSum read;
        SaturatingSum resident;
        read.add(block.densePassReadBytes());
        resident.add(block.pinnedResidentBytes());
        if (config_.isEngramBlock(static_cast<std::int64_t>(b))) {
            read.add(block.engramPageBytesPerToken(engramRowsPerToken));
            resident.add(block.engramTableBytes());
        }
        // A saturated sum is no longer a true size, so overflow in either figure gives up the
        // census.
        if (read.didOverflow || resident.didOverflow) return std::nullopt;
        layerRead.push_back(read.value);
        layerResident.push_back(resident.value);
    }
    return CensusFigures{std::move(layerRead), std::move(layerResident), globals, expertBytesPerToken.value,
                         std::move(parts)};
}

}  // namespace corvane
