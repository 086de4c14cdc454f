// The ratio-128 layer over in-memory weights: their checks, its projections and its prefill and
// decode.
#include <string>
#include <utility>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockSteps.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/layers/testing/CompressedLearnedBlockWithWeights.hpp"
#include "deepseek-v4/layers/testing/WeightShapes.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Dtype.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

using tensor::array;

// Checks the residual first and then the tensors in table order, so when several inputs are wrong
// the one reported is the earliest. Both entry points call it before they build projections,
// because the products further on rely on these shapes.
void checkWeights(const array& residual, const Weights& w, const Geometry& g, const Widths& d) {
    checkResidual(residual, g);
    const std::int64_t H = g.hiddenSize, q = g.queryRank, D = d.headDimension, I = g.sharedIntermediateSize;
    // Matrices are stored as [output width, input width], since the projections multiply by the
    // transpose. With H = 8 and q = 2, query A is [2, 8] and takes [T, 8] to [T, 2]; shared down
    // is [H, I] because it maps back to the hidden size. The entries hold pointers into `w`, so
    // the table must not outlive it.
    const std::vector<v4layers::WeightShape> entries{
        {"attention norm", &w.attentionNorm, {H}},
        {"query A", &w.queryA, {q, H}},
        {"query norm", &w.queryNorm, {q}},
        {"query B", &w.queryB, {d.queryWidth, q}},
        {"window key/value", &w.windowKeyValue, {D, H}},
        {"key/value norm", &w.keyValueNorm, {D}},
        {"attention sinks", &w.sinks, {g.attention.attentionHeads}},
        {"compressor value", &w.compressorValue, {D, H}},
        {"compressor gate", &w.compressorGate, {D, H}},
        {"compressor positional bias", &w.compressorPositionalBias, {g.attention.compressionRatio, D}},
        {"compressor norm", &w.compressorNorm, {D}},
        {"output group", &w.outputGroup, {d.groupedRank, d.groupInputWidth}},
        {"output", &w.output, {H, d.groupedRank}},
        {"attention hyper function", &w.attentionHyperFunction, {d.mixWidth, d.flatResidualWidth}},
        {"attention hyper scale", &w.attentionHyperScale, {3}},
        {"attention hyper base", &w.attentionHyperBase, {d.mixWidth}},
        {"FFN norm", &w.ffnNorm, {H}},
        {"router", &w.router, {g.expertCount, H}},
        {"router correction bias", &w.correctionBias, {g.expertCount}},
        {"shared gate", &w.sharedGate, {I, H}},
        {"shared down", &w.sharedDown, {H, I}},
        {"shared up", &w.sharedUp, {I, H}},
        {"FFN hyper function", &w.ffnHyperFunction, {d.mixWidth, d.flatResidualWidth}},
        {"FFN hyper scale", &w.ffnHyperScale, {3}},
        {"FFN hyper base", &w.ffnHyperBase, {d.mixWidth}},
    };
    // The string only words the error message; the dtype test itself is the same for every caller.
    v4layers::requireWeightShapes(entries, "real floating point");
}

namespace {

// Expects weights that checkWeights has accepted, as it tests nothing itself. The norms, sinks,
// router and hyper tensors get no projection here; the step receives them through the weight set.
Projections projectionsWithWeights(const Weights& w, const Geometry& g, const Widths& widths) {
    Projections p;
    p.queryA = v4layers::roundedProjection(w.queryA);
    p.queryB = v4layers::roundedProjection(w.queryB);
    p.windowKeyValue = v4layers::roundedProjection(w.windowKeyValue);
    p.sharedGate = v4layers::roundedProjection(w.sharedGate);
    p.sharedDown = v4layers::roundedProjection(w.sharedDown);
    p.sharedUp = v4layers::roundedProjection(w.sharedUp);
    // The two compressor products skip the FP8 rounding used above: activations and weight are
    // both cast to float32 and multiplied directly.
    p.compressorValue = v4layers::typedProjection(w.compressorValue, tensor::float32);
    p.compressorGate = v4layers::typedProjection(w.compressorGate, tensor::float32);
    // Captured by value, so the stored callable holds no reference to `w`, `g` or `widths` and
    // stays valid after this function returns.
    p.attentionOutput = [group = w.outputGroup, output = w.output, groups = g.outputGroups,
                         inputWidth = widths.groupInputWidth, rank = g.outputRank](const array& x) {
        return v4layers::groupedOutput(x, group, output, groups, inputWidth, rank);
    };
    return p;
}

}  // namespace

// A prefill starts from nothing: the step gets position 0 and a null pointer where a decode passes
// its earlier attention state.
PrefillResult prefillWithWeights(const array& residual, const Weights& weights, const Geometry& geometry,
                                 RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                                 const CancellationCheck& check) {
    const Widths widths = geometry.weightElementCounts();
    checkWeights(residual, weights, geometry, widths);
    // Cancellation is polled after validation and before any projection is built, so a malformed
    // weight set is reported first.
    check();
    const Projections p = projectionsWithWeights(weights, geometry, widths);
    auto ran = v4layers::compressedStep<steps::Attention>(residual, weights, geometry, p,
                                                          DeepSeekV4Router::Learned{weights.correctionBias}, experts,
                                                          positionLimit, 0, nullptr, check, nullptr, true);
    // The nullopt goes with the one that decodeWithWeights hands to checkDecodeState; change them
    // together, or a decode may stop accepting the states made here.
    return v4layers::compressedPrefillResult<State>(std::move(ran), geometry, std::nullopt);
}

// Runs the same step as the prefill with the same router and projections, but continues from
// `state` at `position` and passes no position limit.
DecodeResult decodeWithWeights(const array& residual, const Weights& weights, const Geometry& geometry,
                               RoutedExpertTiles& experts, std::int64_t position, const State& state,
                               const CancellationCheck& check) {
    const Widths widths = geometry.weightElementCounts();
    checkWeights(residual, weights, geometry, widths);
    // Comes after checkWeights, which has already checked the residual, and before the step reads
    // `state.attention`.
    checkDecodeState(residual, position, state, geometry, std::nullopt);
    check();
    const Projections p = projectionsWithWeights(weights, geometry, widths);
    // The earlier attention state goes in by const pointer and the new state comes back in the
    // result, so the caller keeps its own `state` object.
    auto ran = v4layers::compressedStep<steps::Attention>(
        residual, weights, geometry, p, DeepSeekV4Router::Learned{weights.correctionBias}, experts, std::nullopt,
        position, &state.attention, check, nullptr, true);
    return v4layers::compressedDecodeResult<State>(std::move(ran), geometry, std::nullopt);
}

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
