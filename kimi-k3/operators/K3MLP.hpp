// The gated feed-forward block of the K3 dense layers and of the mixture-of-experts layers' shared
// expert: SiTU(x·gateᵀ, x·upᵀ)·downᵀ.
#pragma once

#include "kimi-k3/model/K3LayerWeights.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::K3MLP {

// x [T, h] through dense matrices: [T, h].
tensor::array dense(const tensor::array& x, const DenseWeights& weights, const TinyK3Config& config);
// The same with each projection dense or MXFP4-coded.
tensor::array quantized(const tensor::array& x, const QuantizedWeights& weights, const TinyK3Config& config);

}  // namespace corvane::K3MLP
