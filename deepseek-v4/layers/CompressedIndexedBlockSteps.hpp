// The ratio-4 layer's step, shared by its in-memory and layer-unit forms: the attention inputs
// (pre-mix, norms and the eight projections) and, after the attention, the output projection, the
// merge and the feed-forward. `Tensors` is the in-memory Weights or the plain tensors bound from a
// layer unit; both name the sixteen held tensors alike.
#pragma once

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock::steps {

struct AttentionInputs {
    v4layers::PreMix premix;
    DeepSeekV4CompressedAttention::ProjectedInputs projected;
    DeepSeekV4CompressedAttention::Parameters parameters;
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
    auto& x = in.projected;
    x.queries = p.queryB(qn);
    x.windowKeyValues = p.windowKeyValue(xn);
    x.compressorValues = p.compressorValue(xn);
    x.compressorScores = p.compressorGate(xn);
    x.indexQueries = p.indexQuery(qn);
    x.indexHeadWeights = p.indexHeadWeight(xn);
    x.indexCompressorValues = p.indexCompressorValue(xn);
    x.indexCompressorScores = p.indexCompressorGate(xn);
    in.parameters = {
        w.keyValueNorm,       w.sinks, w.compressorPositionalBias, w.compressorNorm, w.indexCompressorPositionalBias,
        w.indexCompressorNorm};
    return in;
}

template <typename Tensors>
DeepSeekV4MoEFFN::Result finish(const tensor::array& residual, const tensor::array& attention,
                                const AttentionInputs& in, const DeepSeekV4Router::Choice& route, const Tensors& w,
                                const Geometry& g, const Projections& p, RoutedExpertTiles& experts,
                                const CancellationCheck& check, DeepSeekV4PhaseAccounting* accounting,
                                bool validateFiniteness, const DeepSeekV4LayerCompute& compute = {}) {
    check();
    const tensor::array flat = tensor::reshape(attention, {attention.shape(0), -1});
    const tensor::array y = p.attentionOutput(flat);
    return v4layers::mergedFeedForward(y, residual, in.premix.split, route, w, g, p, experts, check, accounting,
                                       validateFiniteness, compute);
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock::steps
