// The always-on shared expert of a V4.1 mixture-of-experts block: a SwiGLU over resident block-FP8
// weights with a 32 x 32 scale grid, added to the routed experts' sum by the block.
#pragma once

#include <cstdint>
#include <functional>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "deepseek-v41/operators/DeepSeekV41ExpertSwitches.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

namespace DeepSeekV41SharedExpert {

inline constexpr std::int64_t scaleGridSize = 32;

// A projection x → x · weightᵀ.
using Product = std::function<tensor::array(const tensor::array&)>;

// The shared expert's arithmetic over its three products: the input through the activation's round
// trip (once for gate and up), the clamped SwiGLU in the input's dtype, its round trip, the down
// product, widened to float32. No checks: `forward` makes them.
tensor::array swiGLU(const tensor::array& hidden, const Product& w1, const Product& w2, const Product& w3,
                     DeepSeekV41ExpertActivation activation, bool validateFiniteness, float swiGLULimit);

// hidden [T, D]; w1 (gate) and w3 (up) [I, D], w2 (down) [D, I] → [T, D] float32.
tensor::array forward(const tensor::array& hidden, const BlockFP8Weights& w1, const BlockFP8Weights& w2,
                      const BlockFP8Weights& w3, DeepSeekV41ExpertActivation activation, bool validateFiniteness,
                      float swiGLULimit);

}  // namespace DeepSeekV41SharedExpert

}  // namespace corvane
