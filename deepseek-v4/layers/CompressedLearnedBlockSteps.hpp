// The ratio-128 layer's step, shared by its in-memory and layer-unit forms: its nine projection
// operations, the attention inputs and, after the attention, the output projection, the merge and
// the feed-forward. `Tensors` is the in-memory Weights or the plain tensors bound from a layer unit.
#pragma once

#include <functional>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

// Each [rows, in] → [rows, out], or throws.
struct Projections {
    std::function<tensor::array(const tensor::array&)> queryA, queryB, windowKeyValue, compressorValue, compressorGate,
        attentionOutput, sharedGate, sharedDown, sharedUp;
};

namespace steps {

struct AttentionInputs {
    v4layers::PreMix premix;
    DeepSeekV4CausalCompressedAttention::ProjectedInputs projected;
    DeepSeekV4CausalCompressedAttention::Parameters parameters;
};

template <typename Tensors>
AttentionInputs attentionInputs(const tensor::array& residual, const Tensors& w, const Geometry& g,
                                const Projections& p, const CancellationCheck& check,
                                DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                                const DeepSeekV4LayerCompute& compute = {}) {
    AttentionInputs in;
    v4layers::AttentionHead head =
        v4layers::attentionHead(residual, w, g, p, check, accounting, validateFiniteness, compute);
    in.premix = std::move(head.premix);
    const tensor::array& xn = head.normed;
    const tensor::array& qn = head.queryRow;
    in.projected = {p.queryB(qn), p.windowKeyValue(xn), p.compressorValue(xn), p.compressorGate(xn)};
    in.parameters = {w.keyValueNorm, w.sinks, w.compressorPositionalBias, w.compressorNorm};
    return in;
}

template <typename Tensors>
DeepSeekV4MoEFFN::Result finish(const tensor::array& residual, const tensor::array& attention,
                                const AttentionInputs& in, const Tensors& w, const Geometry& g, const Projections& p,
                                RoutedExpertTiles& experts, const CancellationCheck& check,
                                DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                                const DeepSeekV4LayerCompute& compute = {}) {
    check();
    const tensor::array y = p.attentionOutput(tensor::reshape(attention, {attention.shape(0), -1}));
    return v4layers::mergedFeedForward(y, residual, in.premix.split, DeepSeekV4Router::Learned{w.correctionBias}, w, g,
                                       p, experts, check, accounting, validateFiniteness, compute);
}

}  // namespace steps

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
