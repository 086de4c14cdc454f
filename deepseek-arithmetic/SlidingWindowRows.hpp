// The sliding-window rows DeepSeek's V4 and V4.1 keep alike: row ranges of a block, one row of it
// replaced, a ring of W slots seeded from a pass's rows so that slot p mod W holds the row of
// position p, and the window positions each token of a prompt, or a decode token, attends.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

// Rows [first, end) of rows along axis 0.
tensor::array rowRange(const tensor::array& rows, std::int64_t first, std::int64_t end);

// rows[0 ..< i], then newRows, then rows[i + 1 ...] along axis 0 (one new row keeps the shape).
tensor::array slidingWindowAppend(const tensor::array& rows, std::int64_t i, const tensor::array& newRows);

// rows [S, w] into a ring [W, w]: with S < W the rows then zero rows; otherwise the last W rows
// rotated so that slot p mod W holds position p.
tensor::array slidingWindowSeed(const tensor::array& rows, std::int64_t window);
// The ring of rows [S, w] with S ≥ W: its last W rows rotated so that slot p mod W holds position p.
tensor::array ringOfLastRows(const tensor::array& rows, std::int64_t window);

// A prompt of `length` tokens from position 0: token t's row holds positions max(0, t − W + 1) … t
// in ascending order, padded at the end with −1 to min(W, length) entries. No checks.
std::vector<std::vector<std::int64_t>> slidingWindowPromptRows(std::int64_t window, std::int64_t length);
// The row of one decode token at `position` ≥ 0 over the ring: the W slots from oldest to newest;
// while fewer than W positions exist, −1 for each slot not yet written, those entries before the
// written slots (unwrittenFirst: V4.1's order) or after them (V4's). No checks.
std::vector<std::int64_t> slidingWindowRingRow(std::int64_t window, std::int64_t position, bool unwrittenFirst);

}  // namespace corvane
