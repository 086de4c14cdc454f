// The read pipeline's buffer memory: one huge-page-backed mapping (ReadBufferArena) cut into equal
// granules, handed out as runs of consecutive granules so that a read of any size lands in one
// contiguous, aligned extent. First fit from the lowest granule, or from the highest one for reads
// placed at the top (the pipeline puts the equal-sized routed reads there, so that they do not
// fragment around reads of other sizes); not thread-safe (the pipeline's lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "storage/core/ReadBufferArena.hpp"

namespace corvane {

// A run of granules: the first one and how many.
struct ReadExtent {
    std::int64_t first = 0;
    std::int64_t granules = 0;
    bool operator==(const ReadExtent&) const = default;
};

class ReadArena {
public:
    // Room for at least `bytes`, in granules of `granuleBytes` (raised to a multiple of the page
    // size). Throws ReadPipelineError configuration for sizes below 1 or beyond addressing, and
    // StorageCoreError when no mapping can be made.
    ReadArena(std::int64_t bytes, std::int64_t granuleBytes,
              std::shared_ptr<ReadBufferMemory> memory = ReadBufferMemory::system());

    // The bytes an arena of at least `bytes` in granules of `granuleBytes` maps and holds resident
    // from its start (whole granules, raised to whole huge pages of `hugePageBytes` as its mapping
    // is): what a plan prices for it. 0 for 0; none for a granule below 1 or sizes beyond
    // addressing.
    static std::optional<std::uint64_t> mappedBytesOf(std::uint64_t bytes, std::int64_t granuleBytes,
                                                      std::int64_t hugePageBytes = transparentHugePageBytes());

    ReadArena(const ReadArena&) = delete;
    ReadArena& operator=(const ReadArena&) = delete;

    // Consecutive free granules holding `bytes` (at least 1), the lowest such run (the highest with
    // `fromTop`), or none when no free run is that long.
    std::optional<ReadExtent> allocate(std::int64_t bytes, bool fromTop = false);
    // Gives an extent back; each extent exactly once.
    void release(const ReadExtent& extent);

    std::byte* address(const ReadExtent& extent) const { return memory_.base() + extent.first * granuleBytes_; }
    // The granules a read of `bytes` takes.
    std::int64_t granulesFor(std::int64_t bytes) const { return (bytes + granuleBytes_ - 1) / granuleBytes_; }

    std::int64_t granuleBytes() const noexcept { return granuleBytes_; }
    std::int64_t capacityBytes() const noexcept { return granuleCount_ * granuleBytes_; }
    std::int64_t heldBytes() const noexcept { return heldGranules_ * granuleBytes_; }
    std::int64_t freeBytes() const noexcept { return capacityBytes() - heldBytes(); }
    // What backs the mapping, as the kernel reports it now.
    ReadBufferPages pages() const { return memory_.pages(); }
    std::byte* base() const noexcept { return memory_.base(); }

private:
    std::int64_t granuleBytes_;
    std::int64_t granuleCount_;
    ReadBufferArena memory_;
    std::vector<bool> used_;
    std::int64_t heldGranules_ = 0;
    std::int64_t firstFree_ = 0;  // no free granule lies below it
    std::int64_t lastFree_ = 0;   // no free granule lies above it
};

}  // namespace corvane
