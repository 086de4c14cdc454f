// The two norms of the KDA layer, both computed in float32 over the last axis.
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane::K3Norm {

// x · rsqrt(Σ x² + eps).
tensor::array l2Normalize(const tensor::array& x, float eps);
// x · rsqrt(mean x² + eps) · weight · sigmoid(gate).
tensor::array gatedRMSNorm(const tensor::array& x, const tensor::array& gate, const tensor::array& weight, float eps);

}  // namespace corvane::K3Norm
