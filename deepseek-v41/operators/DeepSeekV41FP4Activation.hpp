// The V4.1 FP4 activation: the round trip of the compressed key-value rows (E2M1 values with an
// E4M3-rounded scale per caller-given block), the E2M1 snap, and the reference FP4 round trip with
// its Hadamard transform.
#pragma once

#include <cstdint>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41FP4Activation {

// 6 · 2^-9: the smallest block magnitude a scale is computed from, so no scale is below 2^-9.
inline constexpr float scaleMagnitudeFloor = 0.01171875f;

// x after the FP4 round trip in blocks of `block` along the last axis, in x's shape and dtype.
// Refuses (DeepSeekV41Error configuration) a scalar, a last dimension that is not a positive
// multiple of a positive block, or a dtype other than float16, float32, bfloat16 or float64.
tensor::array compressedKVRoundTrip(const tensor::array& x, std::int64_t block);
// The nearest E2M1 values of a float32 array, same shape.
tensor::array roundToE2M1(const tensor::array& v);
// The reference FP4 round trip: Hadamard transform of the last axis, then FP4 rounding in blocks of
// 32. Refusals are DeepSeekV4Error (a width the transform does not take, a bad shape or dtype,
// and under validateFiniteness a non-finite value).
tensor::array referenceRoundTrip(const tensor::array& x, DeepSeekV4PhaseAccounting* accounting = nullptr,
                                 bool validateFiniteness = false);

}  // namespace corvane::DeepSeekV41FP4Activation
