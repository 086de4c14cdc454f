// The gated activation of DeepSeek's V4 and V4.1 experts: the SwiGLU of a gate and an up
// projection in float32, the gate clipped from above and the up projection to ±limit.
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane {

// silu(min(gate, limit)) · clamp(up, −limit, limit), both widened to float32 first; no clipping
// when limit is 0. [.., width] float32.
tensor::array clippedSwiGLU(const tensor::array& gate, const tensor::array& up, float limit);

}  // namespace corvane
