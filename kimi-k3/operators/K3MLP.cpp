/*
 * Runs a gated feed-forward block: two projections of x are merged by one activation and projected
 * down, with dense and quantized weights differing only in how the projections are applied.
 */
#include "kimi-k3/operators/K3MLP.hpp"

#include "kimi-k3/model/K3Projection.hpp"
#include "kimi-k3/operators/K3Activation.hpp"

namespace corvane::K3MLP {

namespace {

tensor::array gated(const tensor::array& gate, const tensor::array& up, const TinyK3Config& config) {
    // Sharing this call keeps both variants on the same two config betas.
    return K3Activation::situGated(gate, up, config.situLinearBeta, config.situBeta);
}

}  // namespace

tensor::array dense(const tensor::array& x, const DenseWeights& w, const TinyK3Config& config) {
    const tensor::array activation =
        gated(K3Projection::linear(x, w.gateProj), K3Projection::linear(x, w.upProj), config);
    return K3Projection::linear(activation, w.downProj);
}

tensor::array quantized(const tensor::array& x, const QuantizedWeights& w, const TinyK3Config& config) {
    return w.downProj.apply(gated(w.gateProj.apply(x), w.upProj.apply(x), config));
}

}  // namespace corvane::K3MLP
