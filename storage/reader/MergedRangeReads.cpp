/*
 * Serves many byte ranges with fewer, larger reads. Ranges are sorted and joined into spans, each
 * span is read piece by piece into one aligned staging buffer, and every piece is copied out to
 * the ranges it overlaps. All spans are built before the first read, so a range that overflows
 * throws with no destination written. A stop request is noticed between pieces and leaves earlier
 * copies in place.
 */
#include "storage/reader/MergedRangeReads.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

namespace {

// A merged stretch of the source, with the half-open run of sorted ranges it covers.
struct Span {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::size_t firstRange = 0;
    std::size_t lastRange = 0;  // one past
};

std::uint64_t rangeEnd(const RangeDestination& range) {
    if (range.length > UINT64_MAX - range.offset) {
        throw std::overflow_error("a range at " + std::to_string(range.offset) + " of " + std::to_string(range.length) +
                                  " bytes ends past 2^64");
    }
    return range.offset + range.length;
}

}  // namespace

MergedRangeReadCounts readMergedRanges(std::vector<RangeDestination> ranges,
                                       const std::function<void(void*, std::uint64_t, std::uint64_t)>& readAt,
                                       const std::function<bool()>& stopped, MergedRangeReadLimits limits) {
    const std::uint64_t align = limits.alignment;
    // A power of two has a single bit set, so align & (align - 1) is 0 for it: 4096 & 4095 is 0, 6
    // & 5 is 4.
    if (align == 0 || (align & (align - 1)) != 0 || limits.pieceBytes == 0) {
        throw std::invalid_argument("merged range reads need a power-of-two alignment and a positive piece size");
    }
    // Whole multiples of the alignment keep every piece start aligned: pieceBytes 10000 with align
    // 4096 becomes 12288.
    const std::uint64_t piece = (limits.pieceBytes + align - 1) / align * align;
    MergedRangeReadCounts counts;
    std::erase_if(ranges, [](const RangeDestination& range) { return range.length == 0; });
    if (ranges.empty()) return counts;
    std::sort(ranges.begin(), ranges.end(),
              [](const RangeDestination& a, const RangeDestination& b) { return a.offset < b.offset; });

    std::vector<Span> spans;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::uint64_t end = rangeEnd(ranges[i]);
        // Sorting makes the last span the only candidate to join. With a gap of 100, ranges 0 +50
        // and 120 +30 share the span 0 to 150.
        if (!spans.empty() && ranges[i].offset <= spans.back().end + limits.mergeGapBytes) {
            // The maximum matters when a range lies inside an earlier, longer one; its smaller end
            // must not shorten the span.
            spans.back().end = std::max(spans.back().end, end);
            spans.back().lastRange = i + 1;
        } else {
            spans.push_back({ranges[i].offset, end, i, i + 1});
        }
    }

    AlignedBuffer staging(static_cast<std::int64_t>(piece), static_cast<std::int64_t>(align));
    for (const Span& span : spans) {
        // Aligned pieces from the aligned start; the last one ends at the span's end, unaligned.
        for (std::uint64_t at = span.begin / align * align; at < span.end; at += piece) {
            if (stopped && stopped()) {
                counts.complete = false;
                return counts;
            }
            const std::uint64_t pieceEnd = std::min(span.end, at + piece);
            // For a span 5000 to 9000 with align 4096 and piece 12288, at is 4096, pieceEnd 9000
            // and alignedEnd 8192: a body read of 4096 bytes, then a tail of 808.
            const std::uint64_t alignedEnd = pieceEnd / align * align;
            auto* buffer = reinterpret_cast<unsigned char*>(staging.pointer());
            // The aligned body in one read, the unaligned tail (short of a page) in a second.
            if (alignedEnd > at) {
                readAt(buffer, alignedEnd - at, at);
                ++counts.readCalls;
            }
            if (pieceEnd > alignedEnd) {
                const std::uint64_t tailStart = std::max(alignedEnd, at);
                readAt(buffer + (tailStart - at), pieceEnd - tailStart, tailStart);
                ++counts.readCalls;
            }
            // Counts bytes read, including gaps and the lead-in before the span, so it can exceed
            // the sum of the lengths.
            counts.bytesRead += pieceEnd - at;
            for (std::size_t i = span.firstRange; i < span.lastRange; ++i) {
                const RangeDestination& range = ranges[i];
                // Clips the range to this piece, as a range may cross several pieces and
                // overlapping ranges each need their own copy. In the example above, a range 5000
                // +4000 copies 4000 bytes from buffer + 904.
                const std::uint64_t from = std::max(range.offset, at);
                const std::uint64_t to = std::min(range.offset + range.length, pieceEnd);
                if (from >= to) continue;
                std::memcpy(range.destination + (from - range.offset), buffer + (from - at),
                            static_cast<std::size_t>(to - from));
            }
        }
    }
    return counts;
}

}  // namespace corvane
