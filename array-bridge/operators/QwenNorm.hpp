// The float32 RMS normalisation that every model family's plain norms use (DeepSeek, Kimi K3,
// Qwen): weight · (x32 · rsqrt(mean(x32², last axis) + eps)), x32 being x as float32.
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane::QwenNorm {

// x of any shape, weight broadcastable against x's last axis. The result is not converted back:
// its dtype is the promotion of the weight's with float32. Checks nothing, evaluates nothing.
tensor::array rmsNorm(const tensor::array& x, const tensor::array& weight, float eps);

}  // namespace corvane::QwenNorm
