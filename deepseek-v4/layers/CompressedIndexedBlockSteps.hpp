// The ratio-4 layer's step, shared by its in-memory and layer-unit forms: the attention inputs
// (pre-mix, norms and the eight projections) and, after the attention, the output projection, the
// merge and the feed-forward. `Tensors` is the in-memory Weights or the plain tensors bound from a
// layer unit; both name the sixteen held tensors alike.
#pragma once

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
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
    v4layers::NormedPreMix mixed = v4layers::attentionPreMix(residual, w, g, accounting, validateFiniteness, compute);
    in.premix = std::move(mixed.premix);
    const tensor::array xn = mixed.normed;
    const tensor::array qn =
        v4layers::normedRow(p.queryA(xn), w.queryNorm, g.rmsNormEpsilon, validateFiniteness, compute.step);
    check();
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
    const tensor::array stream = v4layers::mergedAttention(y, residual, in.premix.split, compute.step);
    return DeepSeekV4MoEFFN::apply(stream, route, w.ffnNorm, w.router, w.ffnHyperFunction, w.ffnHyperScale,
                                   w.ffnHyperBase, p.sharedGate, p.sharedDown, p.sharedUp, g.feedForward(), experts,
                                   check, accounting, validateFiniteness, compute);
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock::steps
