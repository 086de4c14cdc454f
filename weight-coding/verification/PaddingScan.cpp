/*
 * Turns the part of a group's span that its regions leave uncovered into a sorted list of gaps,
 * then hunts those gaps for a byte other than zero. The constructor does all the interval work
 * once. The observe calls that follow only intersect each piece read with the list, moving a
 * cursor that never goes back, so the pieces must come in ascending file order.
 */
#include "weight-coding/verification/PaddingScan.hpp"

#include <algorithm>

namespace corvane {

PaddingScan::PaddingScan(const CodedRegionFile& file, std::size_t group, std::uint64_t spanStart,
                         std::uint64_t spanEnd) {
    const CodedGroup& g = file.groups.at(group);
    const std::uint64_t spanLength = spanEnd - spanStart;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // span-relative [start, end)
    for (std::size_t r = g.firstRegion; r < std::size_t{g.firstRegion} + g.regionCount && r < file.regions.size();
         ++r) {
        const CodedRegion& region = file.regions[r];
        const std::uint64_t start = region.storedOffset >= g.storedOffset ? region.storedOffset - g.storedOffset : 0;
        // Capping the length keeps start + length from wrapping past 64 bits, which would make a
        // huge region look tiny.
        const std::uint64_t end = start + std::min(region.storedLength, UINT64_MAX - start);
        ranges.emplace_back(start, end);
    }
    // Table order need not be offset order, and the sweep below works only on ascending starts.
    std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint64_t covered = 0;
    // Here covered is the furthest end so far, so overlapping regions open no gap. With span [100,
    // 200) and ranges [0, 30) and [64, 90), the gaps are [130, 164) and [190, 200).
    for (const auto& [start, end] : ranges) {
        if (start > covered) gaps_.emplace_back(spanStart + covered, spanStart + std::min(start, spanLength));
        covered = std::max(covered, end);
        if (covered >= spanLength) break;
    }
    if (covered < spanLength) gaps_.emplace_back(spanStart + covered, spanEnd);
    std::erase_if(gaps_, [](const auto& gap) { return gap.first >= gap.second; });
}

void PaddingScan::observe(std::uint64_t fileOffset, const std::uint8_t* bytes, std::uint64_t count) {
    if (firstNonZero_) return;
    const std::uint64_t pieceEnd = fileOffset + count;
    while (next_ < gaps_.size() && gaps_[next_].second <= fileOffset) ++next_;
    // A gap that runs past this piece stays current and resumes with the next one.
    for (std::size_t i = next_; i < gaps_.size() && gaps_[i].first < pieceEnd; ++i) {
        const std::uint64_t from = std::max(gaps_[i].first, fileOffset);
        const std::uint64_t to = std::min(gaps_[i].second, pieceEnd);
        const std::uint8_t* begin = bytes + (from - fileOffset);
        const std::uint8_t* end = bytes + (to - fileOffset);
        const std::uint8_t* found = std::find_if(begin, end, [](std::uint8_t b) { return b != 0; });
        if (found != end) {
            firstNonZero_ = from + static_cast<std::uint64_t>(found - begin);
            return;
        }
    }
}

}  // namespace corvane
