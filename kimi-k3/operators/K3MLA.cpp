/*
 * Builds the graph of latent attention: queries pass through a low-rank projection, keys and
 * values come from one normalised latent per position, and softmax weights combine the values into
 * an optionally gated output. Without a cache the latents are expanded into per-head keys and
 * values; a cached step normally folds the key projection into the queries and projects values
 * after the weighting, which regroups the same matrix products. forward runs the whole step, while
 * project, absorbedQueries, latentValues and output, called in that order around the caller's own
 * attention, repeat its arithmetic, so both sides must change together.
 */
#include "kimi-k3/operators/K3MLA.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "array-bridge/operators/QwenNorm.hpp"
#include "kimi-k3/model/K3Projection.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::K3MLA {

namespace {

using tensor::array;

// Shapes take int, so each configured size must fit one; the cast does not check.
int dimensionMLA(std::int64_t value) { return static_cast<int>(value); }

// On the absorbed path attended is [n, T, r] until absorbed projects it to Dv.
struct Attention {
    array scores;    // [n, T, S] scaled and masked
    array probs;     // [n, T, S]
    array attended;  // [n, T, Dv]
};

// Masks the scaled scores, takes the float32 softmax and weighs `values` [n, S, ·] with it; the
// absorbed path passes the latents and projects them to values afterwards.
Attention attend(const array& scaledScores, const array& values, int tokens, int positions) {
    const auto mask = causalMask(tokens, positions);
    const array scores = mask ? tensor::add(scaledScores, *mask) : scaledScores;
    // The mask must be added before this: a score near the lowest float32 gets probability 0, and
    // the remaining keys still sum to 1.
    const array probs = tensor::softmax(tensor::astype(scores, tensor::float32), -1, true);
    return Attention{scores, probs, tensor::matmul(probs, values)};
}

// kvBProj as per-head key and value halves: Wk [n, F, r] and Wv [n, Dv, r].
std::vector<array> absorbedWeights(const array& kvBProj, int heads, int nope, int valueDim, int rank) {
    // Relies on the rows of kvBProj being grouped by head with the F key rows ahead of the Dv
    // value rows, the same layout forward assumes when it splits the expanded latents.
    return tensor::split(tensor::reshape(kvBProj, {heads, nope + valueDim, rank}), tensor::Shape{nope}, 1);
}

// Scores against the cached latents through the key half of kvBProj folded into the queries,
// values through its value half applied after the weighting: the cache is never expanded.
Attention absorbed(const array& qNope, const array& qRope, const array& latents, const array& shared,
                   const array& kvBProj, const array& scale, int nope, int valueDim, int rank, int tokens) {
    using namespace tensor;
    const auto weightParts = absorbedWeights(kvBProj, qNope.shape(0), nope, valueDim, rank);
    // q·(Wk·l) equals (q·Wk)·l, so the queries shrink from F to r once and the [r, S] latents
    // broadcast over the heads.
    const array nopeScores = matmul(matmul(qNope, weightParts[0]), transpose(latents));
    const array ropeScores = matmul(qRope, transpose(shared));
    // Both partial scores are summed before scaling, matching one dot product over the joined F+G
    // key.
    Attention attention = attend(multiply(add(nopeScores, ropeScores), scale), latents, tokens, latents.shape(0));
    attention.attended = matmul(attention.attended, transpose(weightParts[1], {0, 2, 1}));
    return attention;
}

}  // namespace

std::optional<array> causalMask(int queries, int keys) {
    // A lone query is the newest position and may see every key, so it needs no mask.
    if (queries < 2) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(queries) * static_cast<std::size_t>(keys), 0.0f);
    for (int i = 0; i < queries; ++i) {
        // With 2 queries over 5 keys, row 0 starts at j = 4 and hides only the last key, while row
        // 1 starts at 5 and hides nothing.
        for (int j = keys - queries + i + 1; j < keys; ++j) {
            if (j >= 0)
                values[static_cast<std::size_t>(i) * static_cast<std::size_t>(keys) + j] =
                    std::numeric_limits<float>::lowest();
        }
    }
    return array(values.data(), tensor::Shape{1, queries, keys}, tensor::float32);
}

Result forward(const array& x, const Weights& w, const TinyK3Config& config, const std::optional<array>& cachedLatents,
               const std::optional<array>& cachedSharedKeys, bool expandedReference, bool trace) {
    using namespace tensor;
    const int tokens = x.shape(0);
    const int nope = dimensionMLA(config.qkNopeHeadDim);
    const int rope = dimensionMLA(config.qkRopeHeadDim);
    const int valueDim = dimensionMLA(config.vHeadDim);
    const int rank = dimensionMLA(config.kvLoraRank);
    const int queryWidth = nope + rope;
    const float eps = config.rmsNormEps;

    const array qLora = K3Projection::linear(x, w.qAProj);
    const array qLoraNorm = QwenNorm::rmsNorm(qLora, w.qALayerNorm, eps);
    const array qStates = K3Projection::linear(qLoraNorm, w.qBProj);
    // The head count is read off the projection's width: with F = 4 and G = 2, a width of 24 gives
    // 4 heads.
    const int heads = qStates.shape(1) / queryWidth;
    const array query = transpose(reshape(qStates, {tokens, heads, queryWidth}), {1, 0, 2});
    const auto queryParts = split(query, Shape{nope}, 2);
    const array& qNope = queryParts[0];
    const array& qRope = queryParts[1];

    const array kvLoraWithRope = K3Projection::linear(x, w.kvAProjWithMQA);
    const auto kvParts = split(kvLoraWithRope, Shape{rank}, 1);
    const array kvLoraNorm = QwenNorm::rmsNorm(kvParts[0], w.kvALayerNorm, eps);
    // Both halves must be present; if either is missing, the step starts afresh from its own
    // tokens.
    const bool cached = cachedLatents.has_value() && cachedSharedKeys.has_value();
    // Cached rows go first because causalMask takes the last T keys to be this step's tokens.
    const array latents = cached ? concatenate({*cachedLatents, kvLoraNorm}, 0) : kvLoraNorm;
    const array shared = cached ? concatenate({*cachedSharedKeys, kvParts[1]}, 0) : kvParts[1];
    const int positions = latents.shape(0);

    const array queryStates = concatenate({qNope, qRope}, 2);
    // The scale is 1/sqrt(F+G), so F = 48 and G = 16 give 0.125; absorbedScale must yield the same
    // value.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(queryWidth)));
    const array scaleValue(scale, float32);

    std::optional<array> keys;
    std::optional<array> values;
    // A trace reports per-head keys and values, so they are built for it even when the absorbed
    // path computes the output.
    if (!cached || expandedReference || trace) {
        const array expanded = transpose(
            reshape(K3Projection::linear(latents, w.kvBProj), {positions, heads, nope + valueDim}), {1, 0, 2});
        const auto parts = split(expanded, Shape{nope}, 2);
        // The shared key has no head axis, so one [S, G] block is repeated for each head before
        // joining the per-head part.
        const array sharedPerHead = broadcast_to(reshape(shared, {1, positions, rope}), {heads, positions, rope});
        keys = concatenate({parts[0], sharedPerHead}, 2);
        values = parts[1];
    }

    const Attention attention =
        (!cached || expandedReference)
            ? attend(multiply(matmul(queryStates, transpose(*keys, {0, 2, 1})), scaleValue), *values, tokens, positions)
            : absorbed(qNope, qRope, latents, shared, w.kvBProj, scaleValue, nope, valueDim, rank, tokens);
    const array& attended = attention.attended;
    const array& scores = attention.scores;
    const array& probs = attention.probs;

    const array attentionOutput = reshape(transpose(attended, {1, 0, 2}), {tokens, heads * valueDim});
    // Built even when mlaUseOutputGate is off, because the trace includes it; the output then
    // ignores it.
    const array gate = sigmoid(K3Projection::linear(x, w.gProj));
    const array gated = config.mlaUseOutputGate ? multiply(attentionOutput, gate) : attentionOutput;
    const array output = K3Projection::linear(gated, w.oProj);

    // The state holds the cached positions plus this step's, so it replaces the previous cache and
    // must not be appended to it.
    Result result{output, State{latents, shared}, std::nullopt};
    if (trace) {
        // The initialisers are positional and nearly all plain arrays, so their order must follow
        // the fields of Trace; a swap would compile and mislabel tensors. kvBProj is applied here
        // to this step's latents only, unlike the keys and values, which span all S positions.
        result.trace = Trace{
            qLora,       qLoraNorm, qStates, kvLoraWithRope, kvLoraNorm, K3Projection::linear(kvLoraNorm, w.kvBProj),
            queryStates, *keys,     *values, scores,         probs,      attentionOutput,
            gate,        output};
    }
    return result;
}

// Follows forward up to the point where the cache is joined: the returned latents and shared keys
// cover only the T new positions, and adding them to the cache is left to the caller.
Projections project(const array& x, const Weights& w, const TinyK3Config& config) {
    using namespace tensor;
    const int tokens = x.shape(0);
    const int nope = dimensionMLA(config.qkNopeHeadDim);
    const int rope = dimensionMLA(config.qkRopeHeadDim);
    const int rank = dimensionMLA(config.kvLoraRank);
    const int queryWidth = nope + rope;
    const float eps = config.rmsNormEps;
    const array qLoraNorm = QwenNorm::rmsNorm(K3Projection::linear(x, w.qAProj), w.qALayerNorm, eps);
    const array qStates = K3Projection::linear(qLoraNorm, w.qBProj);
    const int heads = qStates.shape(1) / queryWidth;
    const array query = transpose(reshape(qStates, {tokens, heads, queryWidth}), {1, 0, 2});
    const auto queryParts = split(query, Shape{nope}, 2);
    const auto kvParts = split(K3Projection::linear(x, w.kvAProjWithMQA), Shape{rank}, 1);
    return Projections{queryParts[0], queryParts[1], QwenNorm::rmsNorm(kvParts[0], w.kvALayerNorm, eps), kvParts[1]};
}

array absorbedQueries(const Projections& p, const array& kvBProj, const TinyK3Config& config) {
    const auto weightParts = absorbedWeights(kvBProj, p.qNope.shape(0), dimensionMLA(config.qkNopeHeadDim),
                                             dimensionMLA(config.vHeadDim), dimensionMLA(config.kvLoraRank));
    // Joining the parts lets one dot product with a row holding a latent followed by its shared
    // key give the sum of both partial scores, still unscaled.
    return tensor::concatenate({tensor::matmul(p.qNope, weightParts[0]), p.qRope}, 2);
}

array latentValues(const array& attendedLatents, const array& kvBProj, const TinyK3Config& config) {
    const auto weightParts = absorbedWeights(kvBProj, attendedLatents.shape(0), dimensionMLA(config.qkNopeHeadDim),
                                             dimensionMLA(config.vHeadDim), dimensionMLA(config.kvLoraRank));
    // Swapping the last two axes turns Wv into [n, r, Dv], so each head's weighted latent is
    // projected by that head's own matrix.
    return tensor::matmul(attendedLatents, tensor::transpose(weightParts[1], {0, 2, 1}));
}

float absorbedScale(const TinyK3Config& config) {
    const int queryWidth = dimensionMLA(config.qkNopeHeadDim) + dimensionMLA(config.qkRopeHeadDim);
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(queryWidth)));
}

// Expects attended as [n, T, Dv], already through latentValues, and the same x that was given to
// project, since the gate is computed from the layer input.
array output(const array& x, const array& attended, const Weights& w, const TinyK3Config& config) {
    using namespace tensor;
    const int tokens = x.shape(0);
    const int heads = attended.shape(0);
    const array attentionOutput =
        reshape(transpose(attended, {1, 0, 2}), {tokens, heads * dimensionMLA(config.vHeadDim)});
    const array gate = sigmoid(K3Projection::linear(x, w.gProj));
    const array gated = config.mlaUseOutputGate ? multiply(attentionOutput, gate) : attentionOutput;
    return K3Projection::linear(gated, w.oProj);
}

Result forwardWithTrace(const array& x, const Weights& weights, const TinyK3Config& config,
                        const std::optional<array>& cachedLatents, const std::optional<array>& cachedSharedKeys) {
    // A cache is still joined here, but attention runs over the expanded keys and values instead
    // of the absorbed form.
    return forward(x, weights, config, cachedLatents, cachedSharedKeys, true, true);
}

}  // namespace corvane::K3MLA
