// L2 normalisation over the last axis in float32, shared by every family's linear attention:
// x · rsqrt(sum(x², last axis) + eps).
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane {

tensor::array l2Normalize(const tensor::array& x, float eps);

}  // namespace corvane
