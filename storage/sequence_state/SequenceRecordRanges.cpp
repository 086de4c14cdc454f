/*
 * Turns lists of ranges or single indices into one canonical list, so that equal sets of records
 * compare equal with the defaulted operator==. The constructor does the normalising and
 * fromIndices feeds it one-record ranges. The queries rely on the stored list being sorted and
 * disjoint and do not check it again.
 */
#include "storage/sequence_state/SequenceRecordRanges.hpp"

#include "storage/sequence_state/SequenceStateError.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace corvane {

SequenceRecordRanges::SequenceRecordRanges(std::vector<SequenceRecordRange> ranges) {
    for (const auto& range : ranges) {
        // Runs before empty ranges are dropped, so a range from -5 to -5 is rejected too.
        if (range.lower < 0) throw SequenceStateError::invalidOperation("a record range starts below 0");
    }
    // Inverted ranges such as 7 to 3 are dropped like empty ones, not reported.
    std::erase_if(ranges, [](const SequenceRecordRange& range) { return range.upper <= range.lower; });
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const SequenceRecordRange& a, const SequenceRecordRange& b) { return a.lower < b.lower; });
    for (const auto& range : ranges) {
        // Touching ranges merge as well as overlapping ones: 0 to 3 and 3 to 5 become 0 to 5. The
        // maximum matters when one range encloses the next: 0 to 10 followed by 2 to 4 stays 0 to
        // 10.
        if (!ranges_.empty() && range.lower <= ranges_.back().upper) {
            ranges_.back().upper = std::max(ranges_.back().upper, range.upper);
        } else {
            ranges_.push_back(range);
        }
    }
}

SequenceRecordRanges SequenceRecordRanges::fromIndices(const std::vector<std::int64_t>& indices) {
    std::vector<SequenceRecordRange> ranges;
    ranges.reserve(indices.size());
    for (std::int64_t index : indices) {
        // The excluded end would be index + 1, which cannot be represented here.
        if (index == INT64_MAX) {
            throw SequenceStateError::arithmeticOverflow("the range of record " + std::to_string(index));
        }
        ranges.push_back({index, index + 1});
    }
    return SequenceRecordRanges(std::move(ranges));
}

std::int64_t SequenceRecordRanges::recordCount() const noexcept {
    // The ranges are disjoint and lie within 0 to INT64_MAX, so the sum fits.
    std::int64_t count = 0;
    for (const auto& range : ranges_) count += range.count();
    return count;
}

std::vector<std::int64_t> SequenceRecordRanges::records() const {
    std::vector<std::int64_t> indices;
    for (const auto& range : ranges_) {
        for (std::int64_t i = range.lower; i < range.upper; ++i) indices.push_back(i);
    }
    return indices;
}

bool SequenceRecordRanges::contains(const SequenceRecordRanges& other) const noexcept {
    for (const auto& wanted : other.ranges_) {
        // The last held range that starts at or before the wanted one is the only candidate.
        auto after =
            std::upper_bound(ranges_.begin(), ranges_.end(), wanted.lower,
                             [](std::int64_t lower, const SequenceRecordRange& held) { return lower < held.lower; });
        // No held range starts early enough when `after` is begin(). One range must cover the
        // wanted one whole, because held ranges never touch: 0 to 5 covers 2 to 4 but not 4 to 6.
        if (after == ranges_.begin() || std::prev(after)->upper < wanted.upper) return false;
    }
    return true;
}

}  // namespace corvane
