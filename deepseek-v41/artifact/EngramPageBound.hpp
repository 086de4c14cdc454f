// The most an engram table's lookups for one token read: each of the token's rows in a page of its
// own, and never more pages than the table has. Rows that share a page read less, never more.
#pragma once

#include <algorithm>
#include <cstdint>

namespace corvane {

// min(rowsPerToken, pages) x pageBytes, saturating; 0 for a negative count or size.
inline std::uint64_t engramPageBoundBytes(std::int64_t rowsPerToken, std::uint64_t pages, std::int64_t pageBytes) {
    if (rowsPerToken <= 0 || pageBytes <= 0) return 0;
    const std::uint64_t read = std::min(static_cast<std::uint64_t>(rowsPerToken), pages);
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(read, static_cast<std::uint64_t>(pageBytes), &bytes)) return UINT64_MAX;
    return bytes;
}

}  // namespace corvane
