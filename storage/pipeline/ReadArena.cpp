/*
 * Keeps one flag per granule of a single mapping and finds runs of free granules by a linear scan
 * from either end. Sizes are checked and rounded once at construction, so allocate and release
 * work in whole granules only. The held count rejects hopeless requests early, and two hints bound
 * where a scan must begin.
 */
#include "storage/pipeline/ReadArena.hpp"

#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/pipeline/ReadPipelineError.hpp"

namespace corvane {
namespace {

constexpr std::int64_t readArenaLargestGranule = std::int64_t{1} << 40;
constexpr std::int64_t readArenaLargestBytes = std::int64_t{1} << 46;

std::int64_t validGranule(std::int64_t granuleBytes) {
    const std::int64_t page = systemPageSize();
    if (granuleBytes < 1) {
        throw ReadPipelineError::configuration("the arena's granule of " + std::to_string(granuleBytes) +
                                               " bytes is below 1");
    }
    // Rounding comes before the limit test: with 4096-byte pages a granule of 5000 becomes 8192,
    // and a result that does not fit gives none.
    const auto rounded = roundUp(granuleBytes, page);
    if (!rounded || *rounded > readArenaLargestGranule) {
        throw ReadPipelineError::configuration("the arena's granule of " + std::to_string(granuleBytes) +
                                               " bytes cannot be addressed");
    }
    return *rounded;
}

std::int64_t granuleCountFor(std::int64_t bytes, std::int64_t granule) {
    if (bytes < 1) {
        throw ReadPipelineError::configuration("a read arena of " + std::to_string(bytes) + " bytes holds no read");
    }
    const auto rounded = roundUp(bytes, granule);
    if (!rounded || *rounded > readArenaLargestBytes) {
        throw ReadPipelineError::configuration("a read arena of " + std::to_string(bytes) +
                                               " bytes cannot be addressed");
    }
    return *rounded / granule;
}

}  // namespace

// Members are initialised in the order they are declared, and each builds on those before it: the
// count needs the rounded granule, and the mapping and the flags need the count.
ReadArena::ReadArena(std::int64_t bytes, std::int64_t granuleBytes, std::shared_ptr<ReadBufferMemory> memory)
    : granuleBytes_(validGranule(granuleBytes)),
      granuleCount_(granuleCountFor(bytes, granuleBytes_)),
      memory_(granuleCount_, granuleBytes_, systemPageSize(), std::move(memory)),
      used_(static_cast<std::size_t>(granuleCount_), false),
      lastFree_(granuleCount_ - 1) {}

std::optional<std::uint64_t> ReadArena::mappedBytesOf(std::uint64_t bytes, std::int64_t granuleBytes,
                                                      std::int64_t hugePageBytes) {
    if (bytes == 0) return 0;
    const std::int64_t page = systemPageSize();
    const auto granule = roundUp(granuleBytes, page);
    // The unsigned size is compared first, so the cast to a signed number below cannot turn
    // negative.
    if (bytes > static_cast<std::uint64_t>(readArenaLargestBytes) || granuleBytes < 1 || !granule ||
        *granule > readArenaLargestGranule) {
        return std::nullopt;
    }
    const auto rounded = roundUp(static_cast<std::int64_t>(bytes), *granule);
    if (!rounded || *rounded > readArenaLargestBytes) return std::nullopt;
    const auto mapped = ReadBufferArena::mappedBytesOf(*rounded / *granule, *granule, page, hugePageBytes);
    if (!mapped) return std::nullopt;
    return static_cast<std::uint64_t>(*mapped);
}

std::optional<ReadExtent> ReadArena::allocate(std::int64_t bytes, bool fromTop) {
    if (bytes < 1) return std::nullopt;
    const std::int64_t wanted = granulesFor(bytes);
    // Passing this test does not promise room: the free granules may lie in runs that are too
    // short, which the scans find out.
    if (wanted > granuleCount_ - heldGranules_) return std::nullopt;
    const auto take = [&](std::int64_t start) {
        for (std::int64_t i = start; i < start + wanted; ++i) used_[static_cast<std::size_t>(i)] = true;
        // The hints then move past what is now full at either end.
        heldGranules_ += wanted;
        while (firstFree_ < granuleCount_ && used_[static_cast<std::size_t>(firstFree_)]) ++firstFree_;
        while (lastFree_ >= 0 && used_[static_cast<std::size_t>(lastFree_)]) --lastFree_;
        return ReadExtent{start, wanted};
    };
    std::int64_t runLength = 0;
    if (fromTop) {
        for (std::int64_t g = lastFree_; g >= 0; --g) {
            runLength = used_[static_cast<std::size_t>(g)] ? 0 : runLength + 1;
            if (runLength == wanted) return take(g);
        }
        return std::nullopt;
    }
    for (std::int64_t g = firstFree_; g < granuleCount_; ++g) {
        runLength = used_[static_cast<std::size_t>(g)] ? 0 : runLength + 1;
        // Upwards, a run of 3 that is complete at granule 7 starts at 5; downwards, the granule
        // met last already is the start.
        if (runLength == wanted) return take(g - wanted + 1);
    }
    return std::nullopt;
}

void ReadArena::release(const ReadExtent& extent) {
    for (std::int64_t i = extent.first; i < extent.first + extent.granules; ++i) {
        used_[static_cast<std::size_t>(i)] = false;
    }
    heldGranules_ -= extent.granules;
    // A lower hint of 10 falls to 4 when granules 4 and 5 come back.
    firstFree_ = std::min(firstFree_, extent.first);
    lastFree_ = std::max(lastFree_, extent.first + extent.granules - 1);
}

}  // namespace corvane
