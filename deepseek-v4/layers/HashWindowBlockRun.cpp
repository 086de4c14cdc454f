// The hash-window layer's prefill and decode cores.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/DeepSeekV4Quantization.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/operators/DeepSeekV4SlidingWindow.hpp"
#include "deepseek-v4/operators/DeepSeekV4SparseAttention.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

namespace {

using tensor::array;

// Query [T, h, D] and key/value [T, D] of the attention half, and the pre-mix they came from.
struct AttentionInputs {
    v4layers::PreMix premix;
    array queries = array(0.0f);
    array keyValues = array(0.0f);
};

// x's last ropeDimension features turned by the angles (cosine, sine): rotateTail's operations.
array turnedTail(const array& x, const Geometry& g, const array& cosine, const array& sine) {
    using namespace tensor;
    const int plain = static_cast<int>(g.headDimension - g.ropeDimension);
    Shape start(static_cast<std::size_t>(x.ndim()), 0);
    Shape stop = x.shape();
    start.back() = plain;
    const array rotated = DeepSeekV4Rotary::rotated(slice(x, start, stop), DeepSeekV4Rotary::Angles{cosine, sine});
    if (plain == 0) return rotated;
    start.back() = 0;
    stop.back() = plain;
    return concatenate({slice(x, start, stop), rotated}, -1);
}

// Whether a decode's rotations run as recorded stages: one token on the run's step, no finiteness
// sweeps, the geometry's rotary covering the tail.
bool stagedRotation(const OneTokenStep* step, const array& residual, const std::vector<std::int64_t>& positions,
                    const Geometry& g, bool validate) {
    return step != nullptr && !validate && residual.shape(0) == 1 && positions.size() == 1 &&
           g.rotary.dimension == g.ropeDimension && g.headDimension >= g.ropeDimension;
}

AttentionInputs attentionInputs(const array& residual, const std::vector<std::int64_t>& positions,
                                const PlainWeights& w, const Projections& p, const Geometry& g,
                                const CancellationCheck& check, DeepSeekV4PhaseAccounting* accounting, bool validate,
                                const DeepSeekV4LayerCompute& compute) {
    using namespace tensor;
    OneTokenStep* const step = compute.step;
    AttentionInputs in;
    v4layers::AttentionHead head = v4layers::attentionHead(residual, w, g, p, check, accounting, validate, compute);
    in.premix = std::move(head.premix);
    const array& xn = head.normed;
    const array& qn = head.queryRow;
    const int T = static_cast<int>(residual.shape(0));
    const auto scaled = [T, &g](const array& projected) {
        const array q = reshape(astype(projected, float32),
                                {T, static_cast<int>(g.attentionHeads), static_cast<int>(g.headDimension)});
        return multiply(q, rsqrt(add(mean(multiply(q, q), -1, true), array(g.rmsNormEpsilon, float32))));
    };
    if (stagedRotation(step, residual, positions, g, validate)) {
        // One token on the run's step: the queries' and the key/value row's norms, rotations and
        // rounding are recorded stages, the angles their inputs.
        const DeepSeekV4Rotary::Angles queryAngles = DeepSeekV4Rotary::angles(positions, g.rotary, false, 3);
        const auto queries = [&g, scaled](const std::vector<array>& stage) {
            return std::vector<array>{turnedTail(scaled(stage[0]), g, stage[1], stage[2])};
        };
        in.queries =
            step->stage("v4.hash-window.queries", queries, {p.queryB(qn), queryAngles.cosine, queryAngles.sine})
                .front();
        const DeepSeekV4Rotary::Angles rowAngles = DeepSeekV4Rotary::angles(positions, g.rotary, false, 2);
        const auto row = [&g](const std::vector<array>& stage) {
            const array kv = QwenNorm::rmsNorm(stage[0], stage[1], g.rmsNormEpsilon);
            return std::vector<array>{
                roundTripNonRotaryKeyValues(turnedTail(kv, g, stage[2], stage[3]), g, nullptr, false)};
        };
        in.keyValues = step->stage("v4.hash-window.key-value-row", row,
                                   {p.keyValue(xn), w.keyValueNorm, rowAngles.cosine, rowAngles.sine})
                           .front();
        return in;
    }
    in.queries = rotateTail(scaled(p.queryB(qn)), positions, g, false);
    array kv = QwenNorm::rmsNorm(p.keyValue(xn), w.keyValueNorm, g.rmsNormEpsilon);
    kv = rotateTail(kv, positions, g, false);
    in.keyValues = roundTripNonRotaryKeyValues(kv, g, accounting, validate);
    return in;
}

float attentionScaleHashWindow(const Geometry& g) {
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(g.headDimension)));
}

array attend(const array& queries, const array& kv, const array& sinks, const DeepSeekV4IndexLists& indices,
             const Geometry& g, DeepSeekV4PhaseAccounting* accounting) {
    return DeepSeekV4SparseAttention::attend(queries, kv, sinks, indices, DeepSeekV4SparseAttention::batchHeads(),
                                             DeepSeekV4SparseAttention::hoistGather(), accounting,
                                             attentionScaleHashWindow(g));
}

// Inverse rotary, output projection, merge and feed-forward.
DeepSeekV4MoEFFN::Result finish(const array& residual, const array& attention,
                                const std::vector<std::int64_t>& positions, const AttentionInputs& in,
                                const std::vector<std::int64_t>& tokenIds, const DeepSeekV4TokenExpertMap& map,
                                const PlainWeights& w, const Projections& p, const Geometry& g,
                                RoutedExpertTiles& experts, const CancellationCheck& check,
                                DeepSeekV4PhaseAccounting* accounting, bool validate,
                                const DeepSeekV4LayerCompute& compute) {
    OneTokenStep* const step = compute.step;
    array o = attention;
    if (stagedRotation(step, residual, positions, g, validate) && attention.ndim() == 3 &&
        attention.shape(-1) == g.headDimension) {
        const DeepSeekV4Rotary::Angles back = DeepSeekV4Rotary::angles(positions, g.rotary, true, 3);
        const auto unturned = [&g](const std::vector<array>& stage) {
            return std::vector<array>{turnedTail(stage[0], g, stage[1], stage[2])};
        };
        o = step->stage("v4.hash-window.output-rotation", unturned, {attention, back.cosine, back.sine}).front();
    } else {
        o = rotateTail(attention, positions, g, true);
    }
    check();
    const array a = p.attentionOutput(o);
    return v4layers::mergedFeedForward(a, residual, in.premix.split, DeepSeekV4Router::TokenHash{tokenIds, map}, w, g,
                                       p, experts, check, accounting, validate, compute);
}

}  // namespace

array rotateTail(const array& x, const std::vector<std::int64_t>& positions, const Geometry& g, bool inverse) {
    using namespace tensor;
    if (x.ndim() < 2 || x.shape(-1) != g.headDimension) {
        throw DeepSeekV4Error(DeepSeekV4Error::Attention{"rotary input does not end in the configured head dimension"});
    }
    const int plain = static_cast<int>(g.headDimension - g.ropeDimension);
    Shape start(static_cast<std::size_t>(x.ndim()), 0);
    Shape stop = x.shape();
    start.back() = plain;
    const array rotated = DeepSeekV4Rotary::apply(slice(x, start, stop), positions, g.rotary, inverse);
    if (plain == 0) return rotated;
    start.back() = 0;
    stop.back() = plain;
    return concatenate({slice(x, start, stop), rotated}, -1);
}

array roundTripNonRotaryKeyValues(const array& kv, const Geometry& g, DeepSeekV4PhaseAccounting* accounting,
                                  bool validate) {
    using namespace tensor;
    const std::int64_t n = g.headDimension - g.ropeDimension;
    if (n < 1) return kv;
    if (n % 64 != 0) {
        throw DeepSeekV4Error::unsupportedArchitecture("sliding-window non-rotary KV width " + std::to_string(n) +
                                                       " is not divisible by 64");
    }
    Shape start(static_cast<std::size_t>(kv.ndim()), 0);
    Shape stop = kv.shape();
    stop.back() = static_cast<int>(n);
    const array head = DeepSeekV4FP8ActivationReference::roundTrip(slice(kv, start, stop), 64, accounting, validate,
                                                                   DeepSeekV4Compile::isFP8Enabled());
    start.back() = static_cast<int>(n);
    stop.back() = kv.shape(-1);
    return concatenate({head, slice(kv, start, stop)}, -1);
}

PrefillResult prefill(const array& residual, const std::vector<std::int64_t>& tokenIds,
                      const DeepSeekV4TokenExpertMap& map, const PlainWeights& plain, const Projections& projections,
                      const Geometry& g, RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                      const std::optional<ArtifactExecutionIdentity>& identity, const CancellationCheck& check,
                      DeepSeekV4PhaseAccounting* accounting, bool validate, const DeepSeekV4LayerCompute& given) {
    // A prefill never runs on the one-token step.
    const DeepSeekV4LayerCompute compute{nullptr, given.splits};
    check();
    const std::int64_t T = residual.shape(0);
    DeepSeekV4CompressedIndexedBlock::checkPositionLimit(T, positionLimit, g.maximumPositionCount);
    std::vector<std::int64_t> positions(static_cast<std::size_t>(T));
    for (std::int64_t i = 0; i < T; ++i) positions[static_cast<std::size_t>(i)] = i;
    const AttentionInputs in =
        attentionInputs(residual, positions, plain, projections, g, check, accounting, validate, compute);
    DeepSeekV4IndexLists indices = DeepSeekV4AttentionIndices::window(g.slidingWindow, T, 0);
    const array attention = attend(in.queries, in.keyValues, plain.sinks, indices, g, accounting);
    DeepSeekV4MoEFFN::Result ffn = finish(residual, attention, positions, in, tokenIds, map, plain, projections, g,
                                          experts, check, accounting, validate, compute);
    PrefillResult result{std::move(ffn.residual), std::move(ffn.routing), std::move(indices), std::nullopt};
    if (positionLimit) {
        const array window = slidingWindowSeed(in.keyValues, g.slidingWindow);
        deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache, {result.residual, window});
        result.state = State{T, *positionLimit, g, identity, window};
    }
    check();
    return result;
}

DecodeResult decode(const array& residual, std::int64_t tokenId, const DeepSeekV4TokenExpertMap& map,
                    const PlainWeights& plain, const Projections& projections, const Geometry& g,
                    RoutedExpertTiles& experts, std::int64_t position, const State& state,
                    const std::optional<ArtifactExecutionIdentity>& identity, const CancellationCheck& check,
                    DeepSeekV4PhaseAccounting* accounting, bool validate, const DeepSeekV4LayerCompute& compute) {
    checkDecodePosition(residual, position, state, g, identity);
    check();
    const std::vector<std::int64_t> positions{position};
    const AttentionInputs in =
        attentionInputs(residual, positions, plain, projections, g, check, accounting, validate, compute);
    const array window = slidingWindowAppend(state.windowKeyValues, position % g.slidingWindow, in.keyValues);
    check();
    const DeepSeekV4IndexLists indices = DeepSeekV4AttentionIndices::window(g.slidingWindow, 1, position);
    // One token reads the window in place through the one-token attention kernel.
    const array attention = DeepSeekV4SparseAttention::attendOneToken(
        in.queries, {{window, window.shape(0)}}, plain.sinks, indices.front(), accounting, attentionScaleHashWindow(g));
    DeepSeekV4MoEFFN::Result ffn = finish(residual, attention, positions, in, {tokenId}, map, plain, projections, g,
                                          experts, check, accounting, validate, compute);
    if (position == std::numeric_limits<std::int64_t>::max()) {
        throw DeepSeekV4Error(DeepSeekV4Error::Attention{"decode position overflows Int"});
    }
    DecodeResult result{std::move(ffn.residual), std::move(ffn.routing), indices.front(),
                        State{position + 1, state.positionLimit, g, identity, window}};
    deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache, {result.residual, window});
    check();
    return result;
}

}  // namespace corvane::DeepSeekV4HashWindowBlock
