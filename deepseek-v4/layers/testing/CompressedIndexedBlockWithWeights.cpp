// The ratio-4 layer over in-memory weights: their checks, its projections and its prefill and decode.
#include <string>
#include <utility>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockSteps.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/layers/testing/CompressedIndexedBlockWithWeights.hpp"
#include "deepseek-v4/layers/testing/WeightShapes.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

namespace {

using tensor::array;

// Marked noreturn so that code after a refusal can rely on the condition, as the callers of
// checkWeights do when they dereference the correction bias.
[[noreturn]] void refuseRouting(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Routing{std::move(message)});
}

// Shared by both routing kinds once their entry points have checked the inputs; the routing
// arrives already chosen in `route`. Nothing here checks shapes again.
PrefillResult prefillWithWeights(const array& residual, const DeepSeekV4Router::Choice& route, const Weights& w,
                                 const Geometry& g, const Widths& widths, RoutedExpertTiles& experts,
                                 std::optional<std::int64_t> positionLimit, const CancellationCheck& check) {
    const Projections p = projectionsWithWeights(w, g, widths);
    // The result of the check is not used, so a cancellation can stop the run only by throwing; it
    // is asked once before the step and handed on to it.
    check();
    // A prefill starts at position 0 with no earlier attention state, hence the null pointer.
    auto ran = v4layers::compressedStep<steps::Attention>(residual, w, g, p, route, experts, positionLimit, 0, nullptr,
                                                          check, nullptr, true);
    return v4layers::compressedPrefillResult<State>(std::move(ran), g, std::nullopt);
}

// The decode counterpart: the same step as the prefill, but continued from `position` and the
// caller's state.
DecodeResult decodeWithWeights(const array& residual, const DeepSeekV4Router::Choice& route, const Weights& w,
                               const Geometry& g, const Widths& widths, RoutedExpertTiles& experts,
                               std::int64_t position, const State& state, const CancellationCheck& check) {
    const Projections p = projectionsWithWeights(w, g, widths);
    // Runs before the cancellation check and the step, so a state that does not fit the residual,
    // position or geometry is refused before any computation.
    checkDecodeState(residual, position, state, g, std::nullopt);
    check();
    // No position limit is passed here, unlike in a prefill. The attention state is lent by
    // address, so `state` has to outlive this call.
    auto ran = v4layers::compressedStep<steps::Attention>(residual, w, g, p, route, experts, std::nullopt, position,
                                                          &state.attention, check, nullptr, true);
    return v4layers::compressedDecodeResult<State>(std::move(ran), g, std::nullopt);
}

// Ties the map to the geometry on both counts: for 8 experts with 2 per token, a map of 8 with 3
// per token is refused. Called before the weight shapes are looked at.
void checkHashTable(const DeepSeekV4TokenExpertMap& map, const Weights& w, const Geometry& g) {
    if (map.expertCount() != g.expertCount || map.expertsPerToken() != g.expertsPerToken) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Routing{"compressed hash-block token map does not match its expert geometry"});
    }
    // Either condition alone refuses: a geometry of learned kind, or weights that hold a bias
    // although the geometry is token-hash.
    if (g.routingKind != RoutingKind::tokenHash || w.correctionBias) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Routing{"token-hash dense weights cannot carry learned correction bias"});
    }
}

}  // namespace

// `learned` is the routing the caller is about to run, and the bias must be present exactly when
// it is true. Later code depends on this: the learned entry points dereference the optional bias
// without testing it again.
void checkWeights(const Weights& w, const Geometry& g, const Widths& d, bool learned) {
    if (learned && !w.correctionBias) refuseRouting("learned routing requires an expert correction bias");
    if (!learned && w.correctionBias) refuseRouting("token-hash routing cannot carry a learned correction bias");
    const std::int64_t H = g.hiddenSize;
    const std::int64_t q = g.queryRank;
    const std::int64_t D = g.attention.headDimension;
    const std::int64_t ratio = g.attention.compressionRatio;
    // Each entry holds a label, a pointer into `w` and the expected extents, so the list is valid
    // only while `w` is. The extents follow the layer's contract table: matrices are [output,
    // input], which is why "shared down" is [H, I] between two [I, H] neighbours.
    std::vector<v4layers::WeightShape> entries{
        {"attention norm", &w.attentionNorm, {H}},
        {"query A", &w.queryA, {q, H}},
        {"query norm", &w.queryNorm, {q}},
        {"query B", &w.queryB, {d.queryWidth, q}},
        {"window key/value", &w.windowKeyValue, {D, H}},
        {"key/value norm", &w.keyValueNorm, {D}},
        {"attention sinks", &w.sinks, {g.attention.attentionHeads}},
        {"compressor value", &w.compressorValue, {d.compressorWidth, H}},
        {"compressor gate", &w.compressorGate, {d.compressorWidth, H}},
        {"compressor positional bias", &w.compressorPositionalBias, {ratio, d.compressorWidth}},
        {"compressor norm", &w.compressorNorm, {D}},
        {"index query", &w.indexQuery, {d.indexWidth, q}},
        {"index head weight", &w.indexHeadWeight, {g.attention.indexHeads, H}},
        {"index compressor value", &w.indexCompressorValue, {d.indexCompressorWidth, H}},
        {"index compressor gate", &w.indexCompressorGate, {d.indexCompressorWidth, H}},
        {"index compressor positional bias", &w.indexCompressorPositionalBias, {ratio, d.indexCompressorWidth}},
        {"index compressor norm", &w.indexCompressorNorm, {g.attention.indexHeadDimension}},
        {"output group", &w.outputGroup, {d.groupedRank, d.groupInputWidth}},
        {"output", &w.output, {H, d.groupedRank}},
        {"attention hyper function", &w.attentionHyperFunction, {d.mixWidth, d.flatResidualWidth}},
        {"attention hyper scale", &w.attentionHyperScale, {3}},
        {"attention hyper base", &w.attentionHyperBase, {d.mixWidth}},
        {"FFN norm", &w.ffnNorm, {H}},
        {"router", &w.router, {g.expertCount, H}},
        {"shared gate", &w.sharedGate, {g.sharedIntermediateSize, H}},
        {"shared down", &w.sharedDown, {H, g.sharedIntermediateSize}},
        {"shared up", &w.sharedUp, {g.sharedIntermediateSize, H}},
        {"FFN hyper function", &w.ffnHyperFunction, {d.mixWidth, d.flatResidualWidth}},
        {"FFN hyper scale", &w.ffnHyperScale, {3}},
        {"FFN hyper base", &w.ffnHyperBase, {d.mixWidth}},
    };
    // Appended only when present, since there is no array to point at otherwise; by now the checks
    // above have matched its presence to the routing.
    if (w.correctionBias) entries.push_back({"router correction bias", &*w.correctionBias, {g.expertCount}});
    v4layers::requireWeightShapes(entries, "real floating point");
}

// Builds the same set of operations that the step would take from a layer unit, but over arrays in
// memory. The weights must have passed checkWeights, as no shape is tested here.
Projections projectionsWithWeights(const Weights& w, const Geometry& g, const Widths& widths) {
    Projections p;
    // The rounded projections stand for the tensors the contract lists as block-FP8 matrices; the
    // typed ones below stand for plain bfloat16 matrices.
    p.queryA = v4layers::roundedProjection(w.queryA);
    p.queryB = v4layers::roundedProjection(w.queryB);
    p.windowKeyValue = v4layers::roundedProjection(w.windowKeyValue);
    p.indexQuery = v4layers::roundedProjection(w.indexQuery);
    p.sharedGate = v4layers::roundedProjection(w.sharedGate);
    p.sharedDown = v4layers::roundedProjection(w.sharedDown);
    p.sharedUp = v4layers::roundedProjection(w.sharedUp);
    // The compressor products are computed in float32, whereas the index head weight further down
    // uses bfloat16; changing either type changes the numeric results.
    p.compressorValue = v4layers::typedProjection(w.compressorValue, tensor::float32);
    p.compressorGate = v4layers::typedProjection(w.compressorGate, tensor::float32);
    p.indexCompressorValue = v4layers::typedProjection(w.indexCompressorValue, tensor::float32);
    p.indexCompressorGate = v4layers::typedProjection(w.indexCompressorGate, tensor::float32);
    p.indexHeadWeight = v4layers::typedProjection(w.indexHeadWeight, tensor::bfloat16);
    // Captures the arrays and widths by value, so the operation does not refer to `w`, `g` or
    // `widths` after this function returns. The rank given is the geometry's outputRank, while
    // checkWeights sizes the matrices by the derived groupedRank.
    p.attentionOutput = [group = w.outputGroup, output = w.output, groups = g.outputGroups,
                         inputWidth = widths.groupInputWidth, rank = g.outputRank](const array& x) {
        return v4layers::groupedOutput(x, group, output, groups, inputWidth, rank);
    };
    return p;
}

// Checks go from cheap to detailed: residual, id count, map, then every weight. The residual comes
// first because its row count is read right after.
PrefillResult prefillTokenHashWithWeights(const array& residual, const std::vector<std::int64_t>& tokenIds,
                                          const DeepSeekV4TokenExpertMap& map, const Weights& weights,
                                          const Geometry& geometry, RoutedExpertTiles& experts,
                                          std::optional<std::int64_t> positionLimit,
                                          const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    // Row i of the residual is routed by id i, so 5 rows with 4 ids are refused. The cast avoids
    // comparing signed with unsigned.
    if (static_cast<std::int64_t>(tokenIds.size()) != residual.shape(0)) {
        throw DeepSeekV4Error::configuration("token-hash routing requires one token id per residual row");
    }
    checkHashTable(map, weights, geometry);
    checkWeights(weights, geometry, widths, false);
    // The choice is a temporary that lives until the call returns, which is long enough for the
    // reference the helper takes.
    return prefillWithWeights(residual, DeepSeekV4Router::TokenHash{tokenIds, map}, weights, geometry, widths, experts,
                              positionLimit, checkCancellation);
}

// Needs no token ids or map: the routing kind is checked against the geometry, and the bias comes
// from the weights.
PrefillResult prefillLearnedWithWeights(const array& residual, const Weights& weights, const Geometry& geometry,
                                        RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                                        const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    if (geometry.routingKind != RoutingKind::learned) {
        throw DeepSeekV4Error::unsupportedArchitecture(
            "the learned dense entry point cannot execute token-hash routing");
    }
    // Has to precede the dereference of correctionBias below, which would be undefined on an empty
    // optional.
    checkWeights(weights, geometry, widths, true);
    return prefillWithWeights(residual, DeepSeekV4Router::Learned{*weights.correctionBias}, weights, geometry, widths,
                              experts, positionLimit, checkCancellation);
}

// Takes a single id, so the residual must have exactly one row; a longer continuation needs one
// call per token, each with its own position and state.
DecodeResult decodeTokenHashWithWeights(const array& residual, std::int64_t tokenId,
                                        const DeepSeekV4TokenExpertMap& map, const Weights& weights,
                                        const Geometry& geometry, RoutedExpertTiles& experts, std::int64_t position,
                                        const State& state, const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    if (residual.shape(0) != 1) {
        throw DeepSeekV4Error::configuration("token-hash routing requires one token id per residual row");
    }
    checkHashTable(map, weights, geometry);
    checkWeights(weights, geometry, widths, false);
    // The id is wrapped in a list of one, so a decode uses the same choice type as a prefill.
    return decodeWithWeights(residual, DeepSeekV4Router::TokenHash{{tokenId}, map}, weights, geometry, widths, experts,
                             position, state, checkCancellation);
}

// Advances learned routing by one row. The position and state are checked only in the helper,
// after the residual, the routing kind and the weights.
DecodeResult decodeLearnedWithWeights(const array& residual, const Weights& weights, const Geometry& geometry,
                                      RoutedExpertTiles& experts, std::int64_t position, const State& state,
                                      const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    // One message covers two refusals: a residual of more than one row, and a geometry whose
    // routing is token-hash.
    if (residual.shape(0) != 1 || geometry.routingKind != RoutingKind::learned) {
        throw DeepSeekV4Error::configuration("incremental learned ratio-four execution requires one residual row");
    }
    // Passing true demands the bias, which the next statement dereferences.
    checkWeights(weights, geometry, widths, true);
    return decodeWithWeights(residual, DeepSeekV4Router::Learned{*weights.correctionBias}, weights, geometry, widths,
                             experts, position, state, checkCancellation);
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
