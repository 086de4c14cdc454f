// The rotation of the trailing "rope" channels of V4.1 queries, key-value rows, latents and index
// vectors: channel pairs (2i, 2i + 1) turned by the table's angle at each token's position, in
// float32 whatever the input's dtype; the inverse turns them back.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-arithmetic/RotaryPairs.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41Rotary {

// x [tokens, ..., R] with one position per token; same shape and dtype.
tensor::array apply(const tensor::array& x, const std::vector<std::int64_t>& positions,
                    const DeepSeekV41RotaryTable& table, bool inverse);
// x [tokens, ..., C], C ≥ R: only the last R channels rotate; the others pass bit-identical.
tensor::array applyTrailing(const tensor::array& x, const std::vector<std::int64_t>& positions,
                            const DeepSeekV41RotaryTable& table, bool inverse);

// The cosines and sines apply multiplies by for an input of `rank` axes: [tokens, 1, ..., R/2]
// float32, the sines negated for the inverse. Made on the host, so that a recorded stage can take
// them as inputs.
using Angles = RotaryAngles;
Angles angles(const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table, bool inverse, int rank);
// applyTrailing with the angles made for x's rank and positions (the same operations).
tensor::array applyTrailing(const tensor::array& x, const Angles& angles, std::int64_t dimension);

}  // namespace corvane::DeepSeekV41Rotary
