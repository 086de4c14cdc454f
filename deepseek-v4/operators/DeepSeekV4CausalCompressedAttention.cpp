/*
 * Runs ratio-128 attention over a table made of recent key/value rows followed by compressed rows.
 * Prefill prepares the whole prompt, pools it into blocks, attends, and can return a state sized
 * for the run's position limit. Decode takes that state with one token, updates the ring, appends
 * a compressed row when a block completes, and returns the next state. Both rely on the index
 * lists using the same row order as the key table. Input checks come before the numeric work, and
 * the cancellation callback is called between stages.
 */
#include "deepseek-v4/operators/DeepSeekV4CausalCompressedAttention.hpp"

#include <cmath>
#include <string>

#include "array-bridge/operators/AppendingPairwise.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "deepseek-v4/operators/DeepSeekV4SparseAttention.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CausalCompressedAttention {

namespace {

using tensor::array;
namespace steps = deepseekV4::compressedSteps;

constexpr std::int64_t ratio = 128;

// The result borrows a pointer to g.rotary, so it must not outlive the geometry it was built from.
steps::RowGeometry rowGeometry(const Geometry& g, DeepSeekV4RoundingCapture* capture, OneTokenStep* step = nullptr) {
    return {g.attentionHeads, g.headDimension, g.ropeDimension, g.rmsNormEpsilon, &g.rotary, capture, step};
}

// The usual 1/√D dot-product scale; a head dimension of 64 gives 0.125.
float attentionScale(const Geometry& g) { return 1.0f / std::sqrt(static_cast<float>(g.headDimension)); }

}  // namespace

// The rotary helper runs first because it also refuses a layer with another ratio or several
// key/value heads, so the fixed ratio can be handed to make.
Geometry Geometry::fromConfiguration(const DeepSeekV4Config& configuration, std::int64_t layer) {
    DeepSeekV4RotaryParameters rotary = steps::compressedLayerRotary(configuration, layer, ratio, "causal ratio-128");
    return make(configuration.numberOfAttentionHeads, configuration.attentionHeadDimension,
                configuration.ropeHeadDimension, configuration.slidingWindow, ratio, configuration.maximumPositionCount,
                configuration.rmsNormEpsilon, std::move(rotary));
}

Geometry Geometry::make(std::int64_t attentionHeads, std::int64_t headDimension, std::int64_t ropeDimension,
                        std::int64_t slidingWindow, std::int64_t compressionRatio, std::int64_t maximumPositionCount,
                        float rmsNormEpsilon, DeepSeekV4RotaryParameters rotary) {
    // The head must split into an even rotary tail and a leading part that is a multiple of 64,
    // the block size of the FP8 round trip: 512 features with a tail of 64 leave 448, or 7 blocks.
    // The extent check comes last, once both factors are known to be positive.
    const bool valid = compressionRatio == ratio && attentionHeads > 0 && headDimension > 0 && ropeDimension > 0 &&
                       headDimension >= ropeDimension && ropeDimension % 2 == 0 &&
                       (headDimension - ropeDimension) % 64 == 0 && slidingWindow > 0 &&
                       maximumPositionCount >= slidingWindow && maximumPositionCount < (std::int64_t{1} << 31) &&
                       std::isfinite(rmsNormEpsilon) && rmsNormEpsilon > 0 && rotary.dimension == ropeDimension &&
                       steps::fitsArrayExtent(attentionHeads, headDimension);
    if (!valid)
        throw DeepSeekV4Error::unsupportedArchitecture("ratio-128 causal compressed attention geometry is invalid");
    return Geometry{attentionHeads,   headDimension,        ropeDimension,  slidingWindow,
                    compressionRatio, maximumPositionCount, rmsNormEpsilon, std::move(rotary)};
}

std::int64_t validateInputs(const ProjectedInputs& i, const Parameters& p, const Geometry& g,
                            DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    // The rank is tested first because the sequence length is read from the first axis; every
    // other per-token array is then held to that length.
    if (i.queries.ndim() != 2 || i.queries.shape(0) < 1)
        steps::refuseAttention("causal compressed attention queries must be nonempty [sequence, heads * dimension]");
    const std::int64_t S = i.queries.shape(0);
    const std::int64_t H = g.attentionHeads, D = g.headDimension;
    const bool shapes = steps::hasShape(i.queries, {S, H * D}) && steps::hasShape(i.windowKeyValues, {S, D}) &&
                        steps::hasShape(i.compressorValues, {S, D}) && steps::hasShape(i.compressorScores, {S, D}) &&
                        steps::hasShape(p.keyValueNorm, {D}) && steps::hasShape(p.sinks, {H}) &&
                        steps::hasShape(p.compressorPositionalBias, {ratio, D}) &&
                        steps::hasShape(p.compressorNorm, {D});
    if (!shapes)
        steps::refuseAttention("causal compressed attention projections or parameters have incompatible geometry");
    const std::vector<array> arrays{i.queries,      i.windowKeyValues, i.compressorValues,         i.compressorScores,
                                    p.keyValueNorm, p.sinks,           p.compressorPositionalBias, p.compressorNorm};
    // Dtype and finiteness are checked after the shapes, so a badly shaped input is refused before
    // any value is read back.
    steps::checkInputArrays(arrays, accounting, checkFinite,
                            "causal compressed attention inputs must be real floating point",
                            "causal compressed attention input contains a non-finite value");
    return S;
}

// Adds the compressor's own state to the shared cache rules; the false flag matches the one
// prefill passes to the pool, for blocks without overlap.
void validateState(const State& s, const Geometry& g) {
    if (!steps::compressedCachesHold(s, g, ratio) || !s.compressorState.holds(ratio, false, g.headDimension))
        steps::refuseAttention("ratio-128 decode state has incompatible geometry");
}

PrefillResult prefill(const ProjectedInputs& i, const Parameters& p, const Geometry& g, std::int64_t positionLimit,
                      bool prefillOnly, const CancellationCheck& checkCancellation,
                      DeepSeekV4PhaseAccounting* accounting, bool checkFinite, DeepSeekV4RoundingCapture* capture) {
    using namespace tensor;
    const std::int64_t S = validateInputs(i, p, g, accounting, checkFinite);
    steps::checkPromptLength(S, g.maximumPositionCount);
    checkCancellation();
    const std::vector<std::int64_t> positions = steps::positionRange(0, S);
    const array queries = steps::prepareQueries(i.queries, positions, rowGeometry(g, capture));
    const array window =
        steps::prepareKeyValueRows(i.windowKeyValues, p.keyValueNorm, positions, rowGeometry(g, capture), accounting,
                                   checkFinite, DeepSeekV4RoundingCapture::Site::windowKeyValues);
    checkCancellation();
    const auto pool = DeepSeekV4CompressorPool::prefill(i.compressorValues, i.compressorScores,
                                                        p.compressorPositionalBias, ratio, false);
    const std::int64_t n = pool.compressed.shape(0);
    // A prompt under 128 tokens completes no block. The empty [0, D] array lets the concatenation
    // and padding below work without a special case.
    array compressed = zeros({0, static_cast<int32_t>(g.headDimension)}, float32);
    // Each compressed row is rotated at the first position of its block: 0, 128, 256 and so on.
    // Decode has to use the same rule for the rows it appends.
    if (n > 0)
        compressed = steps::prepareKeyValueRows(pool.compressed, p.compressorNorm, steps::positionRange(0, n, ratio),
                                                rowGeometry(g, capture), accounting, checkFinite,
                                                DeepSeekV4RoundingCapture::Site::compressedKeyValues);
    checkCancellation();

    // Compressed entries are offset by S because they follow the S window rows in the table. For S
    // = 300 there are two, at table rows 300 and 301; query 127 is the first to see 300, and query
    // 255 the first to see 301.
    const DeepSeekV4IndexLists lists = appendingPairwise(DeepSeekV4AttentionIndices::window(g.slidingWindow, S, 0),
                                                         DeepSeekV4AttentionIndices::compressed(ratio, S, 0, S));
    // Window rows must come first to agree with the offset S in the lists.
    const array table = concatenate({window, astype(compressed, window.dtype())}, 0);
    const array attended =
        DeepSeekV4SparseAttention::attend(queries, table, p.sinks, lists, DeepSeekV4SparseAttention::batchHeads(),
                                          DeepSeekV4SparseAttention::hoistGather(), accounting, attentionScale(g));
    // The inverse rotation uses the same positions the queries were rotated at.
    const array output = steps::rotaryTail(attended, positions, rowGeometry(g, capture), true);
    PrefillResult result{output, lists, pool.state, std::nullopt};
    if (prefillOnly) {
        eval(output);
    } else {
        // The limit is checked before the caches are sized. Being at least S, it gives limit / 128
        // rows, never fewer than the n already filled: a limit of 1000 allots 7 rows, of which a
        // 300-token prompt fills 2.
        steps::checkPositionLimit(positionLimit, S, g.maximumPositionCount);
        State state{S,
                    positionLimit,
                    n,
                    slidingWindowSeed(window, g.slidingWindow),
                    steps::padRows(compressed, positionLimit / ratio),
                    pool.state};
        // The output and both caches are submitted together, so the state's cache arrays are not
        // left as pending work for the first decode step.
        deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache,
                                   {output, state.windowKeyValues, state.compressedKeyValues});
        result.state = std::move(state);
    }
    checkCancellation();
    return result;
}

DecodeResult decode(const ProjectedInputs& i, const Parameters& p, const Geometry& g, std::int64_t a,
                    const State& state, const CancellationCheck& checkCancellation,
                    DeepSeekV4PhaseAccounting* accounting, bool checkFinite, DeepSeekV4RoundingCapture* capture,
                    OneTokenStep* step) {
    using namespace tensor;
    // The recorded one-token stages are used only without finiteness checks, so asking for checks
    // drops the step.
    const steps::RowGeometry rows = rowGeometry(g, capture, checkFinite ? nullptr : step);
    const std::int64_t S = validateInputs(i, p, g, accounting, checkFinite);
    // The position is matched against the state before it is used as a ring slot or to find a
    // block's start.
    steps::checkDecodePosition(S, a, state.nextPosition, state.positionLimit,
                               "incremental causal compressed attention accepts exactly one token");
    validateState(state, g);
    checkCancellation();
    const std::vector<std::int64_t> at{a};
    const array query = steps::prepareQueries(i.queries, at, rows);
    const array row = steps::prepareKeyValueRows(i.windowKeyValues, p.keyValueNorm, at, rows, accounting, checkFinite,
                                                 DeepSeekV4RoundingCapture::Site::windowKeyValues);
    // Position a overwrites slot a mod W, so with a window of 128, position 130 goes to slot 2.
    // This is the slot rule the decode window list follows.
    const array ring =
        slidingWindowAppend(state.windowKeyValues, a % g.slidingWindow, astype(row, state.windowKeyValues.dtype()));
    checkCancellation();
    const auto pool = DeepSeekV4CompressorPool::decode(
        i.compressorValues, i.compressorScores, p.compressorPositionalBias, a, state.compressorState, accounting);
    array compressedCache = state.compressedKeyValues;
    std::int64_t count = state.completedCompressedCount;
    // The pool yields a row only when this token completes a block; otherwise the cache and its
    // count carry over unchanged.
    if (pool.compressed) {
        // The block's first position is a + 1 − 128: token 255 completes the block starting at
        // 128, the position prefill would give that row.
        const array prepared =
            steps::prepareKeyValueRows(*pool.compressed, p.compressorNorm, {a + 1 - ratio}, rows, accounting,
                                       checkFinite, DeepSeekV4RoundingCapture::Site::compressedKeyValues);
        // The count before the increment is the next free row, so the append must come first.
        compressedCache = slidingWindowAppend(compressedCache, count, astype(prepared, compressedCache.dtype()));
        ++count;
    }
    // Catches a pool that completes a block out of step with the position. At a = 255 the count
    // must now be 2; the lists below name exactly that many compressed rows.
    if (count != (a + 1) / ratio) steps::refuseAttention("causal compressed cache does not match the decode position");
    checkCancellation();
    // The offset is the window size here, not the sequence length, because the ring's W rows
    // precede the compressed cache. Only the first count rows of that cache are offered, which
    // keeps its zero padding out of the attention.
    const DeepSeekV4IndexLists lists =
        appendingPairwise(DeepSeekV4AttentionIndices::window(g.slidingWindow, 1, a),
                          DeepSeekV4AttentionIndices::compressed(ratio, 1, a, g.slidingWindow));
    // The window and the compressed rows, end to end, read in place by the one-token kernel.
    const array attended =
        DeepSeekV4SparseAttention::attendOneToken(query, {{ring, ring.shape(0)}, {compressedCache, count}}, p.sinks,
                                                  lists.front(), accounting, attentionScale(g));
    const array output = steps::rotaryTail(attended, at, rows, true);
    // The limit is carried over unchanged, so the compressed cache keeps its row count through the
    // whole run.
    State next{a + 1, state.positionLimit, count, ring, compressedCache, pool.state};
    deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache,
                               {output, next.windowKeyValues, next.compressedKeyValues});
    checkCancellation();
    return DecodeResult{output, lists.front(), std::move(next)};
}

}  // namespace corvane::DeepSeekV4CausalCompressedAttention

// Covers the same fields as the defaulted equality, so equal geometries hash alike. A field added
// to Geometry joins the equality by itself but has to be added here by hand to take part in the
// hash.
std::size_t std::hash<corvane::DeepSeekV4CausalCompressedAttention::Geometry>::operator()(
    const corvane::DeepSeekV4CausalCompressedAttention::Geometry& g) const noexcept {
    return corvane::combinedHash(g.attentionHeads, g.headDimension, g.ropeDimension, g.slidingWindow,
                                 g.compressionRatio, g.maximumPositionCount, g.rmsNormEpsilon, g.rotary);
}
