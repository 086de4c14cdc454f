#include "kimi-k3/operators/K3Activation.hpp"

#include <cmath>
#include <cstddef>

#include "array-bridge/operators/Softplus.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane::K3Activation {

namespace {

// Values per loop task of the fused gate: large enough that handing one to a thread costs little.
constexpr std::size_t fusedGrain = std::size_t{1} << 15;

bool denseFloats(const tensor::array& a) {
    return a.is_available() && a.dtype() == tensor::float32 && a.flags().row_contiguous;
}

// The gate of situGated over evaluated float32 rows in one pass: element by element the same
// operations as the array expression (an IEEE division and products, and the same tanh and
// exp), so the same values, without the expression's intermediate arrays.
tensor::array fusedGate(const tensor::array& a, const tensor::array& u, std::optional<float> linearBeta, float beta) {
    const std::size_t count = a.size();
    auto* values = new float[count];
    const float* gate = a.data<float>();
    const float* linear = u.data<float>();
    tensor::parallel_for(count, fusedGrain, [&](std::size_t begin, std::size_t end) {
        situGatedValues(gate + begin, linear + begin, values + begin, end - begin, linearBeta, beta);
    });
    return tensor::array(values, a.shape(), tensor::float32, [](void* data) { delete[] static_cast<float*>(data); });
}

}  // namespace

void situGatedValues(const float* gate, const float* up, float* out, std::size_t count, std::optional<float> linearBeta,
                     float beta) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = gate[i];
        const float sigmoid = 1.0f / (1.0f + std::exp(-x));
        const float g = (beta * std::tanh(x / beta)) * sigmoid;
        const float v = up[i];
        out[i] = linearBeta ? g * (*linearBeta * std::tanh(v / *linearBeta)) : g * v;
    }
}

tensor::array softplus(const tensor::array& x) { return corvane::softplus(x); }

tensor::array silu(const tensor::array& x) { return tensor::multiply(x, tensor::sigmoid(x)); }

tensor::array situGated(const tensor::array& x, std::optional<float> linearBeta, float beta) {
    const int half = x.shape(-1) / 2;
    const auto parts = tensor::split(x, tensor::Shape{half}, -1);
    return situGated(parts[0], parts[1], linearBeta, beta);
}

tensor::array situGated(const tensor::array& gate, const tensor::array& up, std::optional<float> linearBeta,
                        float beta) {
    using namespace tensor;
    if (denseFloats(gate) && denseFloats(up) && gate.shape() == up.shape()) {
        return fusedGate(gate, up, linearBeta, beta);
    }
    const array a = astype(gate, float32);
    const array u = astype(up, float32);
    const array betaValue(beta, float32);
    const array g = multiply(multiply(betaValue, tanh(divide(a, betaValue))), sigmoid(a));
    if (!linearBeta) return multiply(g, u);
    const array lambda(*linearBeta, float32);
    return multiply(g, multiply(lambda, tanh(divide(u, lambda))));
}

}  // namespace corvane::K3Activation
