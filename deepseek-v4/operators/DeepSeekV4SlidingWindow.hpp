// Row-replacing helpers of DeepSeek V4's fixed-size caches: replace one row of a block, and seed a
// ring of W slots from a prompt's rows so that slot p mod W holds the row of position p.
#pragma once

#include <cstdint>

#include "tensor/core/Array.hpp"

namespace corvane {

// rows[0 ..< i], then newRows, then rows[i + 1 ...] along axis 0 (one new row keeps the shape).
tensor::array slidingWindowAppend(const tensor::array& rows, std::int64_t i, const tensor::array& newRows);

// rows [S, w] into a ring [W, w]: with S < W the rows then zero rows; otherwise the last W rows
// rotated so that slot p mod W holds position p.
tensor::array slidingWindowSeed(const tensor::array& rows, std::int64_t window);

}  // namespace corvane
