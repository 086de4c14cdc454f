/*
 * Widens both projections to float32, clips them if a limit is set, and multiplies gate ·
 * sigmoid(gate) by the up projection.
 */
#include "deepseek-arithmetic/ClippedSwiGLU.hpp"

#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {

tensor::array clippedSwiGLU(const tensor::array& gateProjection, const tensor::array& upProjection, float limit) {
    using namespace tensor;
    array gate = astype(gateProjection, float32);
    array up = astype(upProjection, float32);
    // A negative limit skips clipping just as 0 does. With limit 10, a gate of -50 stays as it is
    // while an up value of -50 becomes -10.
    if (limit > 0) {
        const array bound(limit, float32);
        gate = minimum(gate, bound);
        up = minimum(maximum(up, array(-limit, float32)), bound);
    }
    return multiply(multiply(gate, sigmoid(gate)), up);
}

}  // namespace corvane
