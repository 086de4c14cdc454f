#include "kimi-k3/operators/K3MoE.hpp"

#include <algorithm>
#include <utility>

#include "array-bridge/operators/QwenNorm.hpp"
#include "kimi-k3/operators/K3Activation.hpp"
#include "kimi-k3/operators/K3MLP.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::K3MoE {

namespace {

using tensor::array;

// A new float32 array of `shape`, and where its values go.
std::pair<array, float*> floatBuffer(const tensor::Shape& shape) {
    const std::size_t count = tensor::shape_size(shape);
    auto* values = new float[std::max<std::size_t>(count, 1)];
    return {array(values, shape, tensor::float32, [](void* data) { delete[] static_cast<float*>(data); }), values};
}

// The routed half from the tiles: the weighted sum [T, L], and the intermediates when
// kept (empty arrays otherwise).
struct Routed {
    array weighted;
    array gate, up, activation, outputs;
};

Routed routedFromTiles(RoutedExpertTiles& tiles, RoutedExpertStep& step, std::int64_t layer, const array& latent,
                       const K3Router::Selection& selection, const TinyK3Config& config, bool keep) {
    using namespace tensor;
    const int tokens = latent.shape(0);
    const int k = static_cast<int>(step.choices());
    array input = contiguous(astype(latent, float32));
    array weights = contiguous(astype(selection.weights, float32));
    eval({input, weights});
    const int inner = static_cast<int>(tiles.tileFormat(layer, ExpertProjection::w1).outFeaturesPerExpert());
    const int width = static_cast<int>(tiles.tileFormat(layer, ExpertProjection::w2).outFeaturesPerExpert());
    auto [sum, values] = floatBuffer({tokens, width});
    const array empty = zeros({0}, float32);
    Routed routed{sum, empty, empty, empty, empty};
    RoutedExpertIntermediates kept;
    if (keep) {
        auto [g, gv] = floatBuffer({tokens, k, 1, inner});
        auto [u, uv] = floatBuffer({tokens, k, 1, inner});
        auto [a, av] = floatBuffer({tokens * k, inner});
        auto [d, dv] = floatBuffer({tokens, k, width});
        routed = Routed{sum, g, u, a, d};
        kept = {gv, uv, av, dv};
    }
    const std::optional<float> linearBeta = config.situLinearBeta;
    const float beta = config.situBeta;
    step.run(
        tiles, layer, input.data<float>(), weights.data<float>(), values,
        [linearBeta, beta](const RoutedExpertStep::ActivationRows& rows) {
            K3Activation::situGatedValues(rows.gate, rows.up, rows.out, rows.values(), linearBeta, beta);
        },
        kept);
    return routed;
}

}  // namespace

Result forward(const tensor::array& x, const Weights& w, RoutedExpertTiles& tiles, std::int64_t layer,
               const TinyK3Config& config, RoutedExpertStep* step, bool keepExpertIntermediates) {
    using namespace tensor;
    K3Router::Selection selection = K3Router::route(x, w.gateWeight, w.correctionBias, config);
    RoutedExpertStep ownStep;
    RoutedExpertStep& routedStep = step != nullptr ? *step : ownStep;
    // Every routed read of the layer is known now: start them all before the first product.
    routedStep.route(selection.ids);
    routedStep.prefetch(tiles, layer);

    // The shared expert and the routed input need no routed weight: computed now, they run while
    // the routed reads are in flight instead of after the last of them.
    const array latent = w.routedDownProj.apply(x);
    const array shared = K3MLP::quantized(x, w.shared, config);
    eval({latent, shared});
    const Routed routed = routedFromTiles(tiles, routedStep, layer, latent, selection, config, keepExpertIntermediates);
    const array normed =
        config.latentMoEUseNorm ? QwenNorm::rmsNorm(routed.weighted, w.routedNorm, config.rmsNormEps) : routed.weighted;
    const array routedUp = w.routedUpProj.apply(normed);
    const array output = add(routedUp, shared);
    return Result{output, Trace{std::move(selection), latent, routed.outputs, routed.gate, routed.up, routed.activation,
                                routed.weighted, normed, routedUp, shared, output}};
}

}  // namespace corvane::K3MoE
