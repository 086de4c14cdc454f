/*
 * Plans reads in one greedy pass: the ranges are visited by offset through sorted indices, and
 * each either stretches the newest read or starts another, while its place is stored under its
 * original index.
 */
#include "model-weights/reads/JoinedRanges.hpp"

#include <algorithm>
#include <numeric>

namespace corvane {

std::uint64_t JoinedRanges::readBytes() const {
    std::uint64_t total = 0;
    for (const ByteSpan& read : reads) total += read.length;
    return total;
}

JoinedRanges joinRanges(const std::vector<ByteSpan>& ranges, std::uint64_t joinGapBytes,
                        std::uint64_t largestReadBytes) {
    std::vector<std::size_t> order(ranges.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&ranges](std::size_t a, std::size_t b) { return ranges[a].offset < ranges[b].offset; });
    JoinedRanges joined;
    joined.places.resize(ranges.size());
    for (const std::size_t index : order) {
        const ByteSpan& range = ranges[index];
        const std::uint64_t end = range.offset + range.length;
        bool joins = false;
        if (!joined.reads.empty()) {
            const ByteSpan& last = joined.reads.back();
            // The overlap test below comes before the subtraction, which is unsigned and would
            // wrap for a range starting before lastEnd.
            const std::uint64_t lastEnd = last.offset + last.length;
            // Sorted by offset: range.offset >= last.offset.
            const bool near = range.offset <= lastEnd || range.offset - lastEnd <= joinGapBytes;
            // With ranges 0+8 and 100+8, the gap is 92 and the joined length 108; both limits are
            // inclusive.
            joins = near && std::max(end, lastEnd) - last.offset <= largestReadBytes;
        }
        if (joins) {
            ByteSpan& last = joined.reads.back();
            // The larger end is kept because a range may lie wholly inside the read, which must
            // not shrink.
            last.length = std::max(end, last.offset + last.length) - last.offset;
        } else {
            joined.reads.push_back(range);
        }
        joined.places[index] = {joined.reads.size() - 1, range.offset - joined.reads.back().offset};
    }
    return joined;
}

}  // namespace corvane
