// Normalised sets of half-open record-index ranges: sorted, non-empty, neither overlapping nor
// touching.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

struct SequenceRecordRange {
    std::int64_t lower = 0;  // included
    std::int64_t upper = 0;  // excluded

    std::int64_t count() const noexcept { return upper - lower; }
    bool operator==(const SequenceRecordRange&) const = default;
};

class SequenceRecordRanges {
public:
    SequenceRecordRanges() = default;
    // Normalises; fails with invalidOperation("a record range starts below 0").
    explicit SequenceRecordRanges(std::vector<SequenceRecordRange> ranges);
    // Each index i becomes i to i + 1, then the list is normalised.
    static SequenceRecordRanges fromIndices(const std::vector<std::int64_t>& indices);

    const std::vector<SequenceRecordRange>& ranges() const noexcept { return ranges_; }
    std::int64_t recordCount() const noexcept;
    std::int64_t upperBound() const noexcept { return ranges_.empty() ? 0 : ranges_.back().upper; }
    bool isEmpty() const noexcept { return ranges_.empty(); }
    std::vector<std::int64_t> records() const;
    // True when every range of `other` lies inside one single range of this value.
    bool contains(const SequenceRecordRanges& other) const noexcept;

    bool operator==(const SequenceRecordRanges&) const = default;

private:
    std::vector<SequenceRecordRange> ranges_;
};

}  // namespace corvane
