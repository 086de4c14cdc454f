// The window ring of one V4.1 attention block ([W, D]; slot k holds the most recent position p
// with p mod W = k) after a first block, after a later block and after one decode token, and the
// row replacement the decode step uses. Each returns a new array.
#pragma once

#include <cstdint>

#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41AttentionForward {

// Refuses (DeepSeekV41Error configuration) a ring whose rows are not W, or W < 1.
tensor::array ringAfterPrefill(const tensor::array& ring, const tensor::array& rows, std::int64_t window);
// The same refusal, also for start < 1.
tensor::array ringAfterBlock(const tensor::array& ring, const tensor::array& rows, std::int64_t window,
                             std::int64_t start);
// The array [N, ...] with row k replaced by `row` cast to its dtype.
tensor::array replacingRow(const tensor::array& array, std::int64_t k, const tensor::array& row);

}  // namespace corvane::DeepSeekV41AttentionForward
