// The hash-window layer over in-memory weights: their checks, plain tensors and projections, and
// its prefill and decode.
#include <string>
#include <utility>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/layers/testing/HashWindowBlockWithWeights.hpp"
#include "deepseek-v4/layers/testing/WeightShapes.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Dtype.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

using tensor::array;

// Goes from cheap to detailed: residual and ids, then the routing table's two counts, then each
// tensor. The table arrives as plain numbers, so the check needs no map object. Both entry points
// run it before they touch the weights.
void checkWeights(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                  std::int64_t tableExpertsPerToken, std::int64_t tableExpertCount, const Weights& w, const Geometry& g,
                  const Widths& d) {
    checkResidual(residual, tokenIds, g);
    // Both counts must agree with the geometry. A table built for 8 experts is refused by a
    // geometry with 16, even if the experts per token match, and this is a routing error rather
    // than a configuration one.
    if (tableExpertCount != g.expertCount || tableExpertsPerToken != g.expertsPerToken) {
        throw DeepSeekV4Error(DeepSeekV4Error::Routing{"token-to-expert table does not match the block geometry"});
    }
    const std::int64_t H = g.hiddenSize, q = g.queryRank, D = g.headDimension, I = g.sharedIntermediateSize;
    // Shapes read [output width, input width] because the projections multiply by the transpose:
    // with H = 8 and D = 4, key/value is [4, 8] and takes [T, 8] to [T, 4]. The order of the rows
    // decides which mismatch is reported first.
    const std::vector<v4layers::WeightShape> entries{
        {"attention norm", &w.attentionNorm, {H}},
        {"query A", &w.queryA, {q, H}},
        {"query norm", &w.queryNorm, {q}},
        {"query B", &w.queryB, {d.queryWidth, q}},
        {"key/value", &w.keyValue, {D, H}},
        {"key/value norm", &w.keyValueNorm, {D}},
        {"attention sinks", &w.sinks, {g.attentionHeads}},
        {"output group", &w.outputGroup, {d.groupedRank, d.groupInputWidth}},
        {"output", &w.output, {H, d.groupedRank}},
        {"attention hyper function", &w.attentionHyperFunction, {d.mixWidth, d.flatResidualWidth}},
        {"attention hyper scale", &w.attentionHyperScale, {3}},
        {"attention hyper base", &w.attentionHyperBase, {d.mixWidth}},
        {"FFN norm", &w.ffnNorm, {H}},
        {"router", &w.router, {g.expertCount, H}},
        {"shared gate", &w.sharedGate, {I, H}},
        {"shared down", &w.sharedDown, {H, I}},
        {"shared up", &w.sharedUp, {I, H}},
        {"FFN hyper function", &w.ffnHyperFunction, {d.mixWidth, d.flatResidualWidth}},
        {"FFN hyper scale", &w.ffnHyperScale, {3}},
        {"FFN hyper base", &w.ffnHyperBase, {d.mixWidth}},
    };
    v4layers::requireWeightShapes(entries, "floating point");
}

// Filled by position, so the order must follow the fields of PlainWeights. All the entries are
// arrays, and swapping two of them here would still compile. The eight matrices left out are the
// ones projectionsWithWeights wraps.
PlainWeights plainWeights(const Weights& w) {
    return {w.attentionNorm,       w.queryNorm,          w.keyValueNorm, w.sinks,  w.attentionHyperFunction,
            w.attentionHyperScale, w.attentionHyperBase, w.ffnNorm,      w.router, w.ffnHyperFunction,
            w.ffnHyperScale,       w.ffnHyperBase};
}

// Counterpart of plainWeights: it covers the matrices that are applied as products. It checks no
// shapes, so checkWeights has to run first.
Projections projectionsWithWeights(const Weights& w, const Geometry& g, const Widths& widths) {
    Projections p;
    p.queryA = v4layers::roundedProjection(w.queryA);
    p.queryB = v4layers::roundedProjection(w.queryB);
    p.keyValue = v4layers::roundedProjection(w.keyValue);
    p.sharedGate = v4layers::roundedProjection(w.sharedGate);
    p.sharedDown = v4layers::roundedProjection(w.sharedDown);
    p.sharedUp = v4layers::roundedProjection(w.sharedUp);
    // The two matrices and the sizes are copied into the closure, which therefore does not depend
    // on the lifetime of `w`, `g` or `widths`.
    p.attentionOutput = [group = w.outputGroup, output = w.output, groups = g.outputGroups,
                         inputWidth = widths.groupInputWidth, rank = g.outputRank](const array& x) {
        // Flattens everything behind the first axis, so an input of [5, 8, 16] becomes [5, 128].
        // groupedOutput then splits that into groups, which needs groups × inputWidth to equal the
        // flattened width, here 128.
        return v4layers::groupedOutput(tensor::reshape(x, {x.shape(0), -1}), group, output, groups, inputWidth, rank);
    };
    return p;
}

// Validates, then delegates to prefill with the plain tensors and the projections built from the
// same weight set. Cancellation is not polled here; the callback is only passed on.
PrefillResult prefillWithWeights(const array& residual, const std::vector<std::int64_t>& tokenIds,
                                 const DeepSeekV4TokenExpertMap& map, const Weights& weights, const Geometry& geometry,
                                 RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                                 const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkWeights(residual, tokenIds, map.expertsPerToken(), map.expertCount(), weights, geometry, widths);
    return prefill(residual, tokenIds, map, plainWeights(weights), projectionsWithWeights(weights, geometry, widths),
                   geometry, experts, positionLimit, std::nullopt, checkCancellation, nullptr, true);
}

// Mirrors prefillWithWeights for one token, handing `position` and `state` to decode without
// examining them here.
DecodeResult decodeWithWeights(const array& residual, std::int64_t tokenId, const DeepSeekV4TokenExpertMap& map,
                               const Weights& weights, const Geometry& geometry, RoutedExpertTiles& experts,
                               std::int64_t position, const State& state, const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    // The single id is wrapped in a one-element list so that a decode goes through the same check
    // as a prefill.
    checkWeights(residual, {tokenId}, map.expertsPerToken(), map.expertCount(), weights, geometry, widths);
    return decode(residual, tokenId, map, plainWeights(weights), projectionsWithWeights(weights, geometry, widths),
                  geometry, experts, position, state, std::nullopt, checkCancellation, nullptr, true);
}

}  // namespace corvane::DeepSeekV4HashWindowBlock
