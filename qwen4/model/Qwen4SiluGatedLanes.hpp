// The routed experts' SiLU gate of float32 or bfloat16 values, a vector of lanes at a time on the
// instruction set picked at run time, with the same bits as the element-by-element definition.
#pragma once

#include <cstddef>

namespace corvane {

// out[i] = SiLU(gate[i]) x up[i] for i < count, every step rounded to bfloat16 when `bfloat16`
// (else float32 throughout): gate and up rounded, then the sigmoid, the product with gate and the
// product with up, each rounded. `out` may be `gate`.
void qwen4SiluGatedLanes(bool bfloat16, const float* gate, const float* up, float* out, std::size_t count);

}  // namespace corvane
