// The V4.1 FP4 round trip of the compressed key-value rows: E2M1 values with an E4M3-rounded scale
// per caller-given block, snapped by the shared E2M1 rounding (DeepSeekQuantization).
#pragma once

#include <cstdint>

#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41FP4Activation {

// 6 · 2^-9: the smallest block magnitude a scale is computed from, so no scale is below 2^-9.
inline constexpr float scaleMagnitudeFloor = 0.01171875f;

// x after the FP4 round trip in blocks of `block` along the last axis, in x's shape and dtype.
// Refuses (DeepSeekV41Error configuration) a scalar, a last dimension that is not a positive
// multiple of a positive block, or a dtype other than float16, float32, bfloat16 or float64.
tensor::array compressedKVRoundTrip(const tensor::array& x, std::int64_t block);

}  // namespace corvane::DeepSeekV41FP4Activation
