// The element-wise activations of the K3 layers: the numerically stable softplus, SiLU and the
// SiTU gate of every feed-forward path.
#pragma once

#include <cstddef>
#include <optional>

#include "tensor/core/Array.hpp"

namespace corvane::K3Activation {

// max(x, 0) + log1p(exp(-|x|)), in x's dtype.
tensor::array softplus(const tensor::array& x);
// x · sigmoid(x).
tensor::array silu(const tensor::array& x);
// x [.., 2m] split into the gate a (first half) and the linear part u, both as float32:
// beta·tanh(a/beta)·sigmoid(a) times (linearBeta·tanh(u/linearBeta) when given, else u); [.., m]
// float32. The betas must be above 0 (the configuration check sees to it).
tensor::array situGated(const tensor::array& x, std::optional<float> linearBeta, float beta);
// The same with the gate a and the linear part u given apart (the same shape). Evaluated dense
// float32 inputs take one fused pass with the same values.
tensor::array situGated(const tensor::array& gate, const tensor::array& up, std::optional<float> linearBeta,
                        float beta);
// The fused pass itself over `count` float32 values: out[i] from gate[i] and up[i], element by
// element the operations of the array expression (so the same values).
void situGatedValues(const float* gate, const float* up, float* out, std::size_t count, std::optional<float> linearBeta,
                     float beta);

}  // namespace corvane::K3Activation
