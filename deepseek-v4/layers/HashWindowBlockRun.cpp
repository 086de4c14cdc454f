// The hash-window layer's prefill and decode cores.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "deepseek-v4/operators/DeepSeekV4SparseAttention.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

namespace {

using tensor::array;
namespace steps = deepseekV4::compressedSteps;

// Query [T, h, D] and key/value [T, D] of the attention half, and the pre-mix they came from.
struct AttentionInputs {
    // Kept beside the arrays because finish needs its split to merge the attention output back.
    // The scalar arrays are placeholders until attentionInputs assigns them.
    v4layers::PreMix premix;
    array queries = array(0.0f);
    array keyValues = array(0.0f);
};

// The shared row preparations over this layer's heads and rotary tail; a decode's on the run's
// step when it keeps no finiteness sweeps.
steps::RowGeometry rowGeometry(const Geometry& g, OneTokenStep* step, bool validate) {
    // The step is handed on only when validate is false; with validation on, the row preparations
    // get a null step. The rotary is passed by address, so g must outlive the returned value.
    return {g.attentionHeads, g.headDimension,     g.ropeDimension,          g.rmsNormEpsilon,
            &g.rotary,        /*capture=*/nullptr, validate ? nullptr : step};
}

// The queries RMS-scaled per head and turned at their positions; the key/value rows normed,
// turned and rounded through FP8 in their non-rotary part. One token on the run's step runs both
// as recorded stages.
AttentionInputs attentionInputs(const array& residual, const std::vector<std::int64_t>& positions,
                                const PlainWeights& w, const Projections& p, const Geometry& g,
                                const CancellationCheck& check, DeepSeekV4PhaseAccounting* accounting, bool validate,
                                const DeepSeekV4LayerCompute& compute) {
    // One call to attentionHead yields both the query row and the normed input, so queries and
    // key/value rows come from the same pre-mix. Both are prepared with the same positions;
    // different ones would break the relative angles that attention relies on.
    AttentionInputs in;
    v4layers::AttentionHead head = v4layers::attentionHead(residual, w, g, p, check, accounting, validate, compute);
    in.premix = std::move(head.premix);
    const steps::RowGeometry rows = rowGeometry(g, compute.step, validate);
    in.queries = steps::prepareQueries(p.queryB(head.queryRow), positions, rows);
    in.keyValues = steps::prepareKeyValueRows(p.keyValue(head.normed), w.keyValueNorm, positions, rows, accounting,
                                              validate, DeepSeekV4RoundingCapture::Site::windowKeyValues);
    return in;
}

// The usual 1/sqrt(D) scale of dot-product attention, computed in double and narrowed once: a head
// width of 64 gives 0.125. Prefill and decode both take it from here, so their scores are scaled
// alike.
float attentionScaleHashWindow(const Geometry& g) {
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(g.headDimension)));
}

// The many-token path, used by prefill; decode calls the one-token kernel directly.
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
    // Must get the positions that attentionInputs used, or the inverse turn would not undo the
    // forward one.
    const array o = steps::rotaryTail(attention, positions, rowGeometry(g, compute.step, validate), true);
    check();
    const array a = p.attentionOutput(o);
    // The token ids go along with the expert map because this layer kind routes by token id, not
    // by a learned score.
    return v4layers::mergedFeedForward(a, residual, in.premix.split, DeepSeekV4Router::TokenHash{tokenIds, map}, w, g,
                                       p, experts, check, accounting, validate, compute);
}

}  // namespace

// Runs a whole prompt from position 0. A state for later decoding is built only when positionLimit
// is given; otherwise result.state stays empty. Residual and token ids are not checked here, so
// callers are expected to have run checkResidual.
PrefillResult prefill(const array& residual, const std::vector<std::int64_t>& tokenIds,
                      const DeepSeekV4TokenExpertMap& map, const PlainWeights& plain, const Projections& projections,
                      const Geometry& g, RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                      const std::optional<ArtifactExecutionIdentity>& identity, const CancellationCheck& check,
                      DeepSeekV4PhaseAccounting* accounting, bool validate, const DeepSeekV4LayerCompute& given) {
    // A prefill never runs on the one-token step.
    const DeepSeekV4LayerCompute compute{nullptr, given.splits};
    check();
    const std::int64_t T = residual.shape(0);
    // Refused before any attention work is set up.
    DeepSeekV4CompressedIndexedBlock::checkPositionLimit(T, positionLimit, g.maximumPositionCount);
    const std::vector<std::int64_t> positions = steps::positionRange(0, T);
    const AttentionInputs in =
        attentionInputs(residual, positions, plain, projections, g, check, accounting, validate, compute);
    DeepSeekV4IndexLists indices = DeepSeekV4AttentionIndices::window(g.slidingWindow, T, 0);
    const array attention = attend(in.queries, in.keyValues, plain.sinks, indices, g, accounting);
    DeepSeekV4MoEFFN::Result ffn = finish(residual, attention, positions, in, tokenIds, map, plain, projections, g,
                                          experts, check, accounting, validate, compute);
    // The index lists are moved out here, so nothing after this line may read indices; attend has
    // already used them.
    PrefillResult result{std::move(ffn.residual), std::move(ffn.routing), std::move(indices), std::nullopt};
    if (positionLimit) {
        // The seed has to fit what decode expects: slidingWindow rows whatever T was, with
        // position p found at slot p % slidingWindow.
        const array window = slidingWindowSeed(in.keyValues, g.slidingWindow);
        // The window is scheduled together with the residual, so the saved state does not wait for
        // a later evaluation. The state's next position is T, the first one the prompt did not
        // fill.
        deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache, {result.residual, window});
        result.state = State{T, *positionLimit, g, identity, window};
    }
    check();
    return result;
}

// Advances a saved state by one token. The state passed in is const and stays as it was; the new
// one is returned in the result, so a call that throws leaves the caller with its earlier state.
DecodeResult decode(const array& residual, std::int64_t tokenId, const DeepSeekV4TokenExpertMap& map,
                    const PlainWeights& plain, const Projections& projections, const Geometry& g,
                    RoutedExpertTiles& experts, std::int64_t position, const State& state,
                    const std::optional<ArtifactExecutionIdentity>& identity, const CancellationCheck& check,
                    DeepSeekV4PhaseAccounting* accounting, bool validate, const DeepSeekV4LayerCompute& compute) {
    // Comes first, since the code below relies on a single row and on a window of the expected
    // shape.
    checkDecodePosition(residual, position, state, g, identity);
    check();
    const std::vector<std::int64_t> positions{position};
    const AttentionInputs in =
        attentionInputs(residual, positions, plain, projections, g, check, accounting, validate, compute);
    // The window is a ring: with slidingWindow 128, position 130 goes to slot 130 % 128 = 2. The
    // append comes before the attention, so the token can also attend to its own row.
    const array window = slidingWindowAppend(state.windowKeyValues, position % g.slidingWindow, in.keyValues);
    check();
    // Built from the same position and window size as the slot above, so that the indices refer to
    // the ring as it stands after the append. It covers one token, hence the single list taken
    // with front().
    const DeepSeekV4IndexLists indices = DeepSeekV4AttentionIndices::window(g.slidingWindow, 1, position);
    // One token reads the window in place through the one-token attention kernel.
    const array attention = DeepSeekV4SparseAttention::attendOneToken(
        in.queries, {{window, window.shape(0)}}, plain.sinks, indices.front(), accounting, attentionScaleHashWindow(g));
    DeepSeekV4MoEFFN::Result ffn = finish(residual, attention, positions, in, {tokenId}, map, plain, projections, g,
                                          experts, check, accounting, validate, compute);
    // position + 1 below would be signed overflow at the largest value, which is undefined
    // behaviour, so the test has to precede it.
    if (position == std::numeric_limits<std::int64_t>::max()) {
        throw DeepSeekV4Error(DeepSeekV4Error::Attention{"decode position overflows Int"});
    }
    // The limit is carried over unchanged, while the next position moves on by one: after position
    // 130 the state accepts 131.
    DecodeResult result{std::move(ffn.residual), std::move(ffn.routing), indices.front(),
                        State{position + 1, state.positionLimit, g, identity, window}};
    deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache, {result.residual, window});
    // A check that throws here discards the result, although its evaluation has already been
    // scheduled.
    check();
    return result;
}

}  // namespace corvane::DeepSeekV4HashWindowBlock
