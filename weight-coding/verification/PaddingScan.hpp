// Finds the first non-zero byte of a group span that no region of the group describes,
// looking at the span's bytes piece by piece as they are read in file order.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "weight-coding/format/CodedRegionFile.hpp"

namespace corvane {

class PaddingScan {
public:
    // The gaps of group `group`'s span [spanStart, spanEnd) between its regions' stored ranges.
    PaddingScan(const CodedRegionFile& file, std::size_t group, std::uint64_t spanStart, std::uint64_t spanEnd);

    // Looks at `count` bytes read at `fileOffset`; pieces arrive in file order.
    void observe(std::uint64_t fileOffset, const std::uint8_t* bytes, std::uint64_t count);
    // The file offset of the first non-zero gap byte seen.
    const std::optional<std::uint64_t>& firstNonZero() const noexcept { return firstNonZero_; }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps_;  // absolute [start, end), in order
    std::size_t next_ = 0;
    std::optional<std::uint64_t> firstNonZero_;
};

}  // namespace corvane
