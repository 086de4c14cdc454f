#include "kimi-k3/operators/K3Activation.hpp"

#include "array-bridge/operators/Softplus.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::K3Activation {

tensor::array softplus(const tensor::array& x) { return corvane::softplus(x); }

tensor::array silu(const tensor::array& x) { return tensor::multiply(x, tensor::sigmoid(x)); }

tensor::array situGated(const tensor::array& x, std::optional<float> linearBeta, float beta) {
    using namespace tensor;
    const int half = x.shape(-1) / 2;
    const auto parts = split(x, Shape{half}, -1);
    const array a = astype(parts[0], float32);
    const array u = astype(parts[1], float32);
    const array betaValue(beta, float32);
    const array gate = multiply(multiply(betaValue, tanh(divide(a, betaValue))), sigmoid(a));
    if (!linearBeta) return multiply(gate, u);
    const array lambda(*linearBeta, float32);
    return multiply(gate, multiply(lambda, tanh(divide(u, lambda))));
}

}  // namespace corvane::K3Activation
