// The RMS normalisation of every V4.1 block, with its shape and epsilon checks.
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41RMSNorm {

// weight · (x32 · rsqrt(mean(x32², last axis) + epsilon)), returned in x's dtype. Refuses
// (DeepSeekV41Error configuration) a scalar x, a weight that is not 1-D with x's last extent, and an
// epsilon that is not finite and positive.
tensor::array apply(const tensor::array& x, const tensor::array& weight, float epsilon);

}  // namespace corvane::DeepSeekV41RMSNorm
