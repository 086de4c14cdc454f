// V4.1 sparse attention and its grouped output projection. Each token attends to the key-value rows
// its index row names (keys and values are the same rows, shared by every head) with one learned
// sink per head in the softmax's denominator; the heads' output then goes through the grouped
// low-rank wo_a and the block-FP8 wo_b to the hidden size.
#pragma once

#include <cstdint>
#include <vector>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

namespace DeepSeekV41SparseAttention {

// queries [T, H, D], key-value rows [N, D], sinks [H], T index rows (−1: no row) → [T, H, D]
// float32: an online softmax over the named rows in chunks of 64 index positions, the value weights
// rounded through bfloat16. Refuses (DeepSeekV41Error configuration) bad shapes, a scale that is not
// finite and positive, and a row outside the cache or named twice by one token.
tensor::array attend(const tensor::array& queries, const tensor::array& keyValues, const tensor::array& sinks,
                     const std::vector<std::vector<std::int64_t>>& indexRows, DeepSeekV4PhaseAccounting* accounting,
                     float scale);

}  // namespace DeepSeekV41SparseAttention

namespace DeepSeekV41GroupedOutput {

// o [T, H, D] → [T, hidden]. Shape refusals (DeepSeekV41Error configuration) and wo_b's grid refusal
// (DeepSeekV4Error unsupportedArchitecture) come before any FP8 work.
tensor::array project(const tensor::array& o, const tensor::array& outputDown, const BlockFP8Weights& outputUp,
                      std::int64_t groups, DeepSeekV4PhaseAccounting* accounting = nullptr, bool checkFinite = false);
// project's refusals alone, in its order.
void check(const tensor::array& o, const tensor::array& outputDown, const BlockFP8Weights& outputUp,
           std::int64_t groups);
// project's operations over wo_b's codes (as words) and expanded scales, with no checks: for
// arguments check has passed, inside a recorded stage.
tensor::array projectStored(const tensor::array& o, const tensor::array& outputDown, const tensor::array& upCodes,
                            const tensor::array& upScales, std::int64_t groups,
                            DeepSeekV4PhaseAccounting* accounting = nullptr, bool checkFinite = false);

}  // namespace DeepSeekV41GroupedOutput

}  // namespace corvane
