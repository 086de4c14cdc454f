/*
 * Builds both norms as array expressions, the first by delegating.
 */
#include "kimi-k3/operators/K3Norm.hpp"

#include "array-bridge/operators/L2Normalize.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"

namespace corvane::K3Norm {

// Qualified because the bare name would find this function and recurse.
tensor::array l2Normalize(const tensor::array& x, float eps) { return corvane::l2Normalize(x, eps); }

tensor::array gatedRMSNorm(const tensor::array& x, const tensor::array& gate, const tensor::array& weight, float eps) {
    using namespace tensor;
    const array x32 = astype(x, float32);
    // With eps inside the root, an all-zero row gives 0 · rsqrt(eps) = 0 instead of NaN.
    const array normed = multiply(x32, rsqrt(add(mean(multiply(x32, x32), -1, true), array(eps, float32))));
    return multiply(multiply(normed, weight), sigmoid(astype(gate, float32)));
}

}  // namespace corvane::K3Norm
