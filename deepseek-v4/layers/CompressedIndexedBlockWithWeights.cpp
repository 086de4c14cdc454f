// The ratio-4 layer over in-memory weights: its projections and its prefill and decode.
#include <string>
#include <utility>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

namespace {

using tensor::array;

// The lambda keeps its own array object, so the projection does not refer back to the Weights it
// was made from.
Projections::Operation rounded(const array& weight) {
    return [weight](const array& x) { return v4layers::roundedProduct(x, weight); };
}

// Counterpart of `rounded` for matrices whose product is tied to a given dtype; the dtype is fixed
// when the projection is made, not when it is called.
Projections::Operation inType(const array& weight, tensor::Dtype dtype) {
    return [weight, dtype](const array& x) { return v4layers::typedProduct(x, weight, dtype); };
}

// The attention half up to the attention call: the pre-mix and the eight projected inputs.
struct AttentionInputs {
    // Kept beyond the attention call because `finish` needs its split (post and combination) to
    // merge the output back into the residual.
    v4layers::PreMix premix;
    DeepSeekV4CompressedAttention::ProjectedInputs projected;
    DeepSeekV4CompressedAttention::Parameters parameters;
};

AttentionInputs attentionInputs(const array& residual, const Weights& w, const Geometry& g, const Projections& p,
                                const CancellationCheck& check) {
    AttentionInputs in;
    // Reduces the multi-stream residual to the single input that attention reads. The residual
    // itself is left as it is, since `finish` merges into it later.
    in.premix = v4layers::hyperPreMix(residual, w.attentionHyperFunction, w.attentionHyperScale, w.attentionHyperBase,
                                      g.hyperConnectionMultiplicity, g.hyperConnectionSinkhornIterations,
                                      g.hyperConnectionEpsilon, g.rmsNormEpsilon, nullptr, true);
    // Two normed rows feed everything below: xn directly, and qn, which is xn taken through queryA
    // and normed again. Only the attention queries and the index queries are projected from qn;
    // the other six inputs come from xn.
    const array xn = QwenNorm::rmsNorm(in.premix.input, w.attentionNorm, g.rmsNormEpsilon);
    const array qn = QwenNorm::rmsNorm(p.queryA(xn), w.queryNorm, g.rmsNormEpsilon);
    // Lets a cancelled call stop before the eight projections.
    check();
    // Filled by name here, whereas steps::Attention::projected fills the same struct by position.
    // The gate projections supply the fields named scores.
    auto& x = in.projected;
    x.queries = p.queryB(qn);
    x.windowKeyValues = p.windowKeyValue(xn);
    x.compressorValues = p.compressorValue(xn);
    x.compressorScores = p.compressorGate(xn);
    x.indexQueries = p.indexQuery(qn);
    x.indexHeadWeights = p.indexHeadWeight(xn);
    x.indexCompressorValues = p.indexCompressorValue(xn);
    x.indexCompressorScores = p.indexCompressorGate(xn);
    // Filled by position, in the same order as steps::Attention::parameters. Several entries share
    // the type array, so a swapped pair would still compile.
    in.parameters = {
        w.keyValueNorm,       w.sinks, w.compressorPositionalBias, w.compressorNorm, w.indexCompressorPositionalBias,
        w.indexCompressorNorm};
    return in;
}

// Output projection, merge and the feed-forward.
DeepSeekV4MoEFFN::Result finish(const array& residual, const array& attention, const AttentionInputs& in,
                                const DeepSeekV4Router::Choice& route, const Weights& w, const Geometry& g,
                                const Projections& p, RoutedExpertBackend& experts, const CancellationCheck& check) {
    check();
    // Keeps the rows and folds all remaining axes into one, as the output projection takes one
    // flat vector per row: a result of shape [3, 4, 16] becomes [3, 64].
    const array flat = tensor::reshape(attention, {attention.shape(0), -1});
    const array y = p.attentionOutput(flat);
    // Merges into the residual as it came in, not the pre-mixed or normed input, using the split
    // that attentionInputs saved.
    const array stream =
        DeepSeekV4HyperConnections::merge(y, residual, in.premix.split.post, in.premix.split.combination);
    // The feed-forward starts from the merged stream, so it sees this layer's attention output. It
    // has its own set of hyper-connection tensors, separate from those used in the pre-mix.
    return DeepSeekV4MoEFFN::apply(stream, route, w.ffnNorm, w.router, w.ffnHyperFunction, w.ffnHyperScale,
                                   w.ffnHyperBase, p.sharedGate, p.sharedDown, p.sharedUp, g.feedForward(), experts,
                                   check, nullptr, true);
}

PrefillResult prefillWithWeights(const array& residual, const DeepSeekV4Router::Choice& route, const Weights& w,
                                 const Geometry& g, const Widths& widths, RoutedExpertBackend& experts,
                                 std::optional<std::int64_t> positionLimit, const CancellationCheck& check) {
    // Both entry points that lead here have already checked the residual, the routing and the
    // weights; nothing is checked again.
    const Projections p = projectionsWithWeights(w, g, widths);
    check();
    const AttentionInputs in = attentionInputs(residual, w, g, p, check);
    auto attention = DeepSeekV4CompressedAttention::prefill(in.projected, in.parameters, g.attention, positionLimit,
                                                            check, nullptr, true);
    // Only attention.attention is used here. The indices and the state are moved out of
    // `attention` afterwards, so these lines must keep their order.
    DeepSeekV4MoEFFN::Result ffn = finish(residual, attention.attention, in, route, w, g, p, experts, check);
    PrefillResult result{std::move(ffn.residual), std::move(ffn.routing), std::move(attention.indices), std::nullopt};
    // A prefill may leave no state, in which case the result's state stays empty. The nullopt
    // identity marks a state made from in-memory weights, and decodeWithWeights checks against the
    // same nullopt.
    if (attention.state) result.state = State{std::move(*attention.state), g, std::nullopt};
    return result;
}

DecodeResult decodeWithWeights(const array& residual, const DeepSeekV4Router::Choice& route, const Weights& w,
                               const Geometry& g, const Widths& widths, RoutedExpertBackend& experts,
                               std::int64_t position, const State& state, const CancellationCheck& check) {
    const Projections p = projectionsWithWeights(w, g, widths);
    // Comes before any tensor work, so a state that does not fit this residual, position or
    // geometry is refused without running attention.
    checkDecodeState(residual, position, state, g, std::nullopt);
    check();
    const AttentionInputs in = attentionInputs(residual, w, g, p, check);
    // Takes the caller's state as const and returns the next one separately, so a throw in the
    // later steps leaves the caller with the state it passed in.
    auto attention = DeepSeekV4CompressedAttention::decode(in.projected, in.parameters, g.attention, position,
                                                           state.attention, check, nullptr, true);
    DeepSeekV4MoEFFN::Result ffn = finish(residual, attention.attention, in, route, w, g, p, experts, check);
    // Unlike a prefill, a decode always returns a state, and it carries the geometry along for the
    // check on the next decode.
    return DecodeResult{std::move(ffn.residual), std::move(ffn.routing),
                        State{std::move(attention.state), g, std::nullopt}};
}

void checkHashTable(const DeepSeekV4TokenExpertMap& map, const Weights& w, const Geometry& g) {
    // The map is built by the caller, so its expert count and experts per token are compared with
    // the geometry before it is used for routing.
    if (map.expertCount() != g.expertCount || map.expertsPerToken() != g.expertsPerToken) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Routing{"compressed hash-block token map does not match its expert geometry"});
    }
    // Token-hash routing has no use for a correction bias, so weights that carry one are refused,
    // as is a geometry of the learned kind.
    if (g.routingKind != RoutingKind::tokenHash || w.correctionBias) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Routing{"token-hash dense weights cannot carry learned correction bias"});
    }
}

}  // namespace

Projections projectionsWithWeights(const Weights& w, const Geometry& g, const Widths& widths) {
    Projections p;
    // These seven matrices go through the rounded product, the same seven that the layer-unit form
    // binds as block FP8.
    p.queryA = rounded(w.queryA);
    p.queryB = rounded(w.queryB);
    p.windowKeyValue = rounded(w.windowKeyValue);
    p.indexQuery = rounded(w.indexQuery);
    p.sharedGate = rounded(w.sharedGate);
    p.sharedDown = rounded(w.sharedDown);
    p.sharedUp = rounded(w.sharedUp);
    p.compressorValue = inType(w.compressorValue, tensor::float32);
    p.compressorGate = inType(w.compressorGate, tensor::float32);
    p.indexCompressorValue = inType(w.indexCompressorValue, tensor::float32);
    p.indexCompressorGate = inType(w.indexCompressorGate, tensor::float32);
    p.indexHeadWeight = inType(w.indexHeadWeight, tensor::bfloat16);
    // Copies the two arrays and three numbers into the closure, so the returned projection stays
    // usable after `w`, `g` and `widths` are gone. This is the only projection that needs a
    // derived width.
    p.attentionOutput = [group = w.outputGroup, output = w.output, groups = g.outputGroups,
                         inputWidth = widths.groupInputWidth, rank = g.outputRank](const array& x) {
        return v4layers::groupedOutput(x, group, output, groups, inputWidth, rank);
    };
    return p;
}

PrefillResult prefillTokenHashWithWeights(const array& residual, const std::vector<std::int64_t>& tokenIds,
                                          const DeepSeekV4TokenExpertMap& map, const Weights& weights,
                                          const Geometry& geometry, RoutedExpertBackend& experts,
                                          std::optional<std::int64_t> positionLimit,
                                          const CancellationCheck& checkCancellation) {
    // The widths come first, as checkWeights and the output projection both need them, and a
    // geometry that cannot give them fails before any tensor is examined.
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    // Each residual row is routed by its own token id, so 5 rows need 5 ids. The row count can be
    // read because checkResidual has passed.
    if (static_cast<std::int64_t>(tokenIds.size()) != residual.shape(0)) {
        throw DeepSeekV4Error::configuration("token-hash routing requires one token id per residual row");
    }
    checkHashTable(map, weights, geometry);
    checkWeights(weights, geometry, widths, false);
    return prefillWithWeights(residual, DeepSeekV4Router::TokenHash{tokenIds, map}, weights, geometry, widths, experts,
                              positionLimit, checkCancellation);
}

PrefillResult prefillLearnedWithWeights(const array& residual, const Weights& weights, const Geometry& geometry,
                                        RoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                                        const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    // With learned routing confirmed here, the weights are then checked with the flag set to true,
    // the opposite of the token-hash entry points.
    if (geometry.routingKind != RoutingKind::learned) {
        throw DeepSeekV4Error::unsupportedArchitecture(
            "the learned dense entry point cannot execute token-hash routing");
    }
    checkWeights(weights, geometry, widths, true);
    // Dereferences the optional correction bias, so checkWeights has to stay ahead of this line.
    return prefillWithWeights(residual, DeepSeekV4Router::Learned{*weights.correctionBias}, weights, geometry, widths,
                              experts, positionLimit, checkCancellation);
}

DecodeResult decodeTokenHashWithWeights(const array& residual, std::int64_t tokenId,
                                        const DeepSeekV4TokenExpertMap& map, const Weights& weights,
                                        const Geometry& geometry, RoutedExpertBackend& experts, std::int64_t position,
                                        const State& state, const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    // One token id is given, so exactly one row can be routed; a residual of two rows is refused
    // before the map and weights are checked.
    if (residual.shape(0) != 1) {
        throw DeepSeekV4Error::configuration("token-hash routing requires one token id per residual row");
    }
    checkHashTable(map, weights, geometry);
    checkWeights(weights, geometry, widths, false);
    // The inner braces make the one-element id list that pairs with the single row.
    return decodeWithWeights(residual, DeepSeekV4Router::TokenHash{{tokenId}, map}, weights, geometry, widths, experts,
                             position, state, checkCancellation);
}

DecodeResult decodeLearnedWithWeights(const array& residual, const Weights& weights, const Geometry& geometry,
                                      RoutedExpertBackend& experts, std::int64_t position, const State& state,
                                      const CancellationCheck& checkCancellation) {
    const Widths widths = geometry.weightElementCounts();
    checkResidual(residual, geometry);
    // A decode moves on by one position, so it takes one row, and the geometry must be of the
    // learned kind because no token id is available here.
    if (residual.shape(0) != 1 || geometry.routingKind != RoutingKind::learned) {
        throw DeepSeekV4Error::configuration("incremental learned ratio-four execution requires one residual row");
    }
    checkWeights(weights, geometry, widths, true);
    // The state and position are checked inside, after the weights, so a call with both wrong
    // reports the weights first.
    return decodeWithWeights(residual, DeepSeekV4Router::Learned{*weights.correctionBias}, weights, geometry, widths,
                             experts, position, state, checkCancellation);
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
