// The parts of a V4 layer's step that every layer kind shares around its own attention: the head of
// the attention half (the hyper-connection pre-mix, the normed branch input and the normed query
// row), the tail after it (the attention output merged into the stream, then the mixture-of-experts
// feed-forward over the kind's route). `Tensors`, `Geometry` and
// `Projections` are a kind's: its weights or plain tensors bound from a layer unit, its geometry
// and its projection operations.
#pragma once

#include <utility>

#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/layers/LayerCompute.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::v4layers {

struct AttentionHead {
    PreMix premix;
    tensor::array normed = tensor::array(0.0f);    // the branch input after the attention norm
    tensor::array queryRow = tensor::array(0.0f);  // queryA of it, after the query norm
};

// The attention half's pre-mix, its normed input and normed query row, then the cancellation check.
template <typename Tensors, typename Geometry, typename Projections>
AttentionHead attentionHead(const tensor::array& residual, const Tensors& w, const Geometry& g, const Projections& p,
                            const std::function<void()>& check, DeepSeekV4PhaseAccounting* accounting,
                            bool validateFiniteness, const DeepSeekV4LayerCompute& compute) {
    NormedPreMix mixed = attentionPreMix(residual, w, g, accounting, validateFiniteness, compute);
    const tensor::array queryRow =
        normedRow(p.queryA(mixed.normed), w.queryNorm, g.rmsNormEpsilon, validateFiniteness, compute.step);
    check();
    return {std::move(mixed.premix), mixed.normed, queryRow};
}

// The attention output `y` [T, H] merged into the stream with the pre-mix's split, then the
// feed-forward over `route`.
template <typename Tensors, typename Geometry, typename Projections>
DeepSeekV4MoEFFN::Result mergedFeedForward(const tensor::array& y, const tensor::array& residual,
                                           const DeepSeekV4HyperConnections::Split& split,
                                           const DeepSeekV4Router::Choice& route, const Tensors& w, const Geometry& g,
                                           const Projections& p, RoutedExpertTiles& experts,
                                           const std::function<void()>& check, DeepSeekV4PhaseAccounting* accounting,
                                           bool validateFiniteness, const DeepSeekV4LayerCompute& compute) {
    const tensor::array stream = mergedAttention(y, residual, split, compute.step);
    return DeepSeekV4MoEFFN::apply(stream, route, w.ffnNorm, w.router, w.ffnHyperFunction, w.ffnHyperScale,
                                   w.ffnHyperBase, p.sharedGate, p.sharedDown, p.sharedUp, g.feedForward(), experts,
                                   check, accounting, validateFiniteness, compute);
}

// After the cancellation check, the attention output [T, h, d] flattened to [T, h·d], projected
// by the kind's output projection and handed to mergedFeedForward.
template <typename Tensors, typename Geometry, typename Projections>
DeepSeekV4MoEFFN::Result outputFeedForward(const tensor::array& attention, const tensor::array& residual,
                                           const DeepSeekV4HyperConnections::Split& split,
                                           const DeepSeekV4Router::Choice& route, const Tensors& w, const Geometry& g,
                                           const Projections& p, RoutedExpertTiles& experts,
                                           const std::function<void()>& check, DeepSeekV4PhaseAccounting* accounting,
                                           bool validateFiniteness, const DeepSeekV4LayerCompute& compute) {
    check();
    const tensor::array y = p.attentionOutput(tensor::reshape(attention, {attention.shape(0), -1}));
    return mergedFeedForward(y, residual, split, route, w, g, p, experts, check, accounting, validateFiniteness,
                             compute);
}

}  // namespace corvane::v4layers
