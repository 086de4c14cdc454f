#include "kimi-k3/operators/K3MoE.hpp"

#include "array-bridge/operators/QwenNorm.hpp"
#include "kimi-k3/operators/K3Activation.hpp"
#include "kimi-k3/operators/K3MLP.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::K3MoE {

Result forward(const tensor::array& x, const Weights& w, RoutedExpertBackend& backend, std::int64_t layer,
               const TinyK3Config& config) {
    using namespace tensor;
    K3Router::Selection selection = K3Router::route(x, w.gateWeight, w.correctionBias, config);
    const int tokens = x.shape(0);
    const int k = selection.ids.empty() ? 0 : static_cast<int>(selection.ids.front().size());
    const int slots = tokens * k;
    // Every routed read of the layer is known now: start them all before the first product.
    backend.prefetch(layer, {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}, selection.ids);

    // The shared expert and the routed input need no routed weight: computed now, they run while
    // the routed reads are in flight instead of after the last of them.
    const array latent = w.routedDownProj.apply(x);
    const array shared = K3MLP::quantized(x, w.shared, config);
    eval({latent, shared});
    const array gate = backend.runProjection(latent, layer, ExpertProjection::w1, selection.ids);
    const array up = backend.runProjection(latent, layer, ExpertProjection::w3, selection.ids);
    const int intermediate = slots > 0 ? static_cast<int>(gate.size()) / slots : 0;
    // The products come back evaluated: the gate runs on them in one fused pass.
    const array activation =
        reshape(K3Activation::situGated(gate, up, config.situLinearBeta, config.situBeta), {slots, intermediate});

    ExpertSelection singleIds;
    singleIds.reserve(static_cast<std::size_t>(slots));
    for (const auto& row : selection.ids) {
        for (const std::int64_t id : row) singleIds.push_back({id});
    }
    const array down = backend.runProjection(activation, layer, ExpertProjection::w2, singleIds);
    const int latentWidth = slots > 0 ? static_cast<int>(down.size()) / slots : 0;
    const array expertOutputs = reshape(down, {tokens, k, latentWidth});

    const array weighted = sum(multiply(expertOutputs, expand_dims(selection.weights, 2)), 1);
    const array normed =
        config.latentMoEUseNorm ? QwenNorm::rmsNorm(weighted, w.routedNorm, config.rmsNormEps) : weighted;
    const array routedUp = w.routedUpProj.apply(normed);
    const array output = add(routedUp, shared);
    return Result{output, Trace{std::move(selection), latent, expertOutputs, gate, up, activation, weighted, normed,
                                routedUp, shared, output}};
}

}  // namespace corvane::K3MoE
