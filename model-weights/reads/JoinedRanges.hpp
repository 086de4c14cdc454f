// Byte ranges of one file joined into fewer, larger reads: the ranges in file order, each joined
// into the read before it while the gap between them is at most the join gap and the read stays
// within the largest read; and where each range lies in its read. Overlapping and repeated ranges
// share one read. Pure arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

struct ByteSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteSpan&) const = default;
};

struct JoinedRanges {
    struct Place {
        std::size_t read = 0;
        std::uint64_t offsetInRead = 0;
        bool operator==(const Place&) const = default;
    };
    std::vector<ByteSpan> reads;
    // One per range, in the order the ranges were given.
    std::vector<Place> places;
    bool operator==(const JoinedRanges&) const = default;

    // The bytes of the reads (the ranges and the gaps joined with them).
    std::uint64_t readBytes() const;
};

// A range longer than the largest read is a read of its own.
JoinedRanges joinRanges(const std::vector<ByteSpan>& ranges, std::uint64_t joinGapBytes,
                        std::uint64_t largestReadBytes);

}  // namespace corvane
