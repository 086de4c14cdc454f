// The block-FP8 linear of every V4.1 operator: weights on the 32 x 32 scale grid, the activation
// through the FP8 round trip in blocks of 32, then the array bridge's product; and the
// dequantization of such a weight to bfloat16.
#pragma once

#include <cstdint>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41FP8Linear {

inline constexpr std::int64_t requiredScaleBlockRows = 32;
inline constexpr std::int64_t requiredScaleBlockColumns = 32;
inline constexpr std::int64_t activationBlock = 32;

// x · Wᵀ. A weight off the 32 x 32 grid is refused (DeepSeekV4Error unsupportedArchitecture)
// before anything else; the FP8 round trip's and the product's refusals pass through.
tensor::array apply(const tensor::array& x, const BlockFP8Weights& weights, tensor::StreamOrDevice stream = {},
                    DeepSeekV4PhaseAccounting* accounting = nullptr, bool validateFiniteness = false);
// x after the FP8 round trip with blocks of 32.
tensor::array quantizeActivation(const tensor::array& x, DeepSeekV4PhaseAccounting* accounting = nullptr,
                                 bool validateFiniteness = false);
// The weight as bfloat16 [outFeatures, inFeatures]; a weight off the grid is refused
// (DeepSeekV41Error configuration).
tensor::array dequantize(const BlockFP8Weights& weights, tensor::StreamOrDevice stream = {});

}  // namespace corvane::DeepSeekV41FP8Linear
