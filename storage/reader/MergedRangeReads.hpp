// Reads many small ranges of one file with few large reads: ranges that lie close together are
// merged into spans, each span is read in page-aligned pieces of bounded size into one aligned
// staging buffer (so an uncached file serves them with direct I/O), and every range's bytes are
// copied out to where it wants them. The bytes delivered are exactly those of the ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane {

// One range of the file and where its bytes go.
struct RangeDestination {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    unsigned char* destination = nullptr;
};

struct MergedRangeReadLimits {
    // Ranges this close (or overlapping) are read as one span, the gap read and dropped.
    std::uint64_t mergeGapBytes = 64 * 1024;
    // The largest single read, and so the staging buffer's size (rounded up to the alignment).
    std::uint64_t pieceBytes = 4 * 1024 * 1024;
    // Span starts and piece boundaries are rounded to this (a power of two).
    std::uint64_t alignment = 4096;
};

struct MergedRangeReadCounts {
    std::uint64_t readCalls = 0;
    std::uint64_t bytesRead = 0;  // ranges plus the gaps and alignment read with them
    bool complete = true;         // false when `stopped` ended the reading early
};

// `readAt(data, length, offset)` reads exactly `length` bytes at `offset` or throws; its error
// leaves this function unchanged (the destinations then hold partial bytes). `stopped` (optional)
// is asked before every read; a true answer ends the reading with `complete` false. Throws
// std::invalid_argument for limits that are zero or an alignment that is not a power of two, and
// std::overflow_error for a range whose end passes 2^64.
MergedRangeReadCounts readMergedRanges(std::vector<RangeDestination> ranges,
                                       const std::function<void(void*, std::uint64_t, std::uint64_t)>& readAt,
                                       const std::function<bool()>& stopped = {}, MergedRangeReadLimits limits = {});

}  // namespace corvane
