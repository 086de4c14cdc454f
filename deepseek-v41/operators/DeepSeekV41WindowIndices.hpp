// The index rows that name, for each token of a pass, the window rows it may attend to: row
// numbers into the block's key-value rows (a first block), into the ring (a decode token) or into
// [ring; the block's new rows] (a later block); −1 names no row.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::DeepSeekV41WindowIndices {

using IndexRows = std::vector<std::vector<std::int64_t>>;

// A first block (start 0): token t names positions max(0, t − W + 1) … t, padded at the end with
// −1 to min(W, T) entries. One decode token (start > 0, T = 1): the W ring slots from oldest to
// newest, −1 for a slot not yet written.
IndexRows rows(std::int64_t window, std::int64_t length, std::int64_t start);
// A block of T tokens continuing at start > 0, over [ring (W rows); new rows (T rows)].
IndexRows laterBlockRows(std::int64_t window, std::int64_t length, std::int64_t start);

}  // namespace corvane::DeepSeekV41WindowIndices
