// The gated norm of the KDA layer's output, computed in float32 over the last axis (its query and key
// norm is the array bridge's l2Normalize).
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane::K3Norm {

// x · rsqrt(mean x² + eps) · weight · sigmoid(gate).
tensor::array gatedRMSNorm(const tensor::array& x, const tensor::array& gate, const tensor::array& weight, float eps);

}  // namespace corvane::K3Norm
