/*
 * Runs ratio-four compressed attention, where a token attends to recent rows in a sliding window
 * and to pooled rows that each stand for four tokens. Prefill takes a whole prompt from position
 * zero; decode takes exactly one later token. Both validate, prepare query and window rows, pool
 * twice (key-value rows, then index keys), let the lightning indexer pick compressed rows, and
 * attend over the window and the picks together. Prefill builds the State that the first decode
 * needs, and each decode returns the State for the next position. The two compressed caches grow
 * in step and share one completed count.
 */
#include "deepseek-v4/operators/DeepSeekV4CompressedAttention.hpp"

#include <cmath>
#include <string>

#include "array-bridge/operators/AppendingPairwise.hpp"
#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "deepseek-v4/operators/DeepSeekV4LightningIndexer.hpp"
#include "deepseek-v4/operators/DeepSeekV4SparseAttention.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressedAttention {

namespace {

using tensor::array;
namespace steps = deepseekV4::compressedSteps;

// The only ratio accepted here: make refuses any other value, and the pools, block positions,
// cache sizes and shape checks below use this constant rather than the geometry's own field.
constexpr std::int64_t ratio = 4;

void refuseGeometry() {
    throw DeepSeekV4Error::unsupportedArchitecture("ratio-four compressed attention geometry is invalid");
}

// The result borrows g's rotary parameters by pointer, so it must not outlive g. Its step field is
// not set here; decode fills it in on its own copy.
steps::RowGeometry rowGeometryCompressedAttention(const Geometry& g, DeepSeekV4RoundingCapture* capture) {
    return {g.attentionHeads, g.headDimension, g.ropeDimension, g.rmsNormEpsilon, &g.rotary, capture};
}

// Swaps in the index heads and their width but keeps the same rope dimension and rotary
// parameters, so make also requires an index head at least as wide as the rope dimension.
steps::RowGeometry indexGeometry(const Geometry& g, DeepSeekV4RoundingCapture* capture) {
    return {g.indexHeads, g.indexHeadDimension, g.ropeDimension, g.rmsNormEpsilon, &g.rotary, capture};
}

// Feeds the type and finiteness checks in validateInputs. An array added to either struct has to
// be listed here too, or it skips those checks.
std::vector<array> allArrays(const ProjectedInputs& i, const Parameters& p) {
    return {i.queries,
            i.windowKeyValues,
            i.compressorValues,
            i.compressorScores,
            i.indexQueries,
            i.indexHeadWeights,
            i.indexCompressorValues,
            i.indexCompressorScores,
            p.keyValueNorm,
            p.sinks,
            p.compressorPositionalBias,
            p.compressorNorm,
            p.indexCompressorPositionalBias,
            p.indexCompressorNorm};
}

// Pooled rows normalised, then prepared at their block positions (first positions).
array compressedKeyValueRows(const array& pooled, const Parameters& p, const Geometry& g,
                             const std::vector<std::int64_t>& positions, DeepSeekV4PhaseAccounting* accounting,
                             bool checkFinite, DeepSeekV4RoundingCapture* capture) {
    return steps::prepareKeyValueRows(pooled, p.compressorNorm, positions, rowGeometryCompressedAttention(g, capture),
                                      accounting, checkFinite, DeepSeekV4RoundingCapture::Site::compressedKeyValues);
}

// Applies the index compressor's own norm first, since prepareIndexRows takes no norm argument.
// Keys have no head axis, so all index heads of a query are scored against the same key row.
array indexKeyRows(const array& pooled, const Parameters& p, const Geometry& g,
                   const std::vector<std::int64_t>& positions, DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                   DeepSeekV4RoundingCapture* capture) {
    return steps::prepareIndexRows(QwenNorm::rmsNorm(pooled, p.indexCompressorNorm, g.rmsNormEpsilon), positions,
                                   indexGeometry(g, capture), accounting, checkFinite,
                                   DeepSeekV4RoundingCapture::Site::indexKeys);
}

// Splits the flat [sequence, heads * dimension] rows into the three axes that the indexer's scores
// function demands. Unlike the keys, the queries get no norm here.
array indexQueryRows(const array& indexQueries, const Geometry& g, const std::vector<std::int64_t>& positions,
                     DeepSeekV4PhaseAccounting* accounting, bool checkFinite, DeepSeekV4RoundingCapture* capture) {
    const array shaped = tensor::reshape(
        tensor::astype(indexQueries, tensor::float32),
        {indexQueries.shape(0), static_cast<int32_t>(g.indexHeads), static_cast<int32_t>(g.indexHeadDimension)});
    return steps::prepareIndexRows(shaped, positions, indexGeometry(g, capture), accounting, checkFinite,
                                   DeepSeekV4RoundingCapture::Site::indexQueries);
}

// One factor for all heads and tokens, which offsets the growth of the score with head count and
// width: 64 index heads of 128 give 1 / sqrt(8192), about 0.011.
array scaledHeadWeights(const array& weights, const Geometry& g) {
    const float factor = 1.0f / std::sqrt(static_cast<float>(g.indexHeads * g.indexHeadDimension));
    return tensor::multiply(tensor::astype(weights, tensor::float32), array(factor, tensor::float32));
}

// A head dimension of 64 gives 0.125. Prefill and decode both take the scale from here, so a token
// is weighted alike on either path.
float attentionScaleCompressedAttention(const Geometry& g) {
    return 1.0f / std::sqrt(static_cast<float>(g.headDimension));
}

}  // namespace

Geometry Geometry::fromConfiguration(const DeepSeekV4Config& configuration, std::int64_t layer) {
    // The constant ratio is passed on to make, so the ratio test there can fail only for code that
    // calls make directly.
    DeepSeekV4RotaryParameters rotary = steps::compressedLayerRotary(configuration, layer, ratio, "lightning-index");
    return make(configuration.numberOfAttentionHeads, configuration.attentionHeadDimension,
                configuration.ropeHeadDimension, configuration.slidingWindow, ratio, configuration.maximumPositionCount,
                configuration.indexHeadCount, configuration.indexHeadDimension, configuration.indexTopK,
                configuration.rmsNormEpsilon, std::move(rotary));
}

Geometry Geometry::make(std::int64_t attentionHeads, std::int64_t headDimension, std::int64_t ropeDimension,
                        std::int64_t slidingWindow, std::int64_t compressionRatio, std::int64_t maximumPositionCount,
                        std::int64_t indexHeads, std::int64_t indexHeadDimension, std::int64_t indexTopK,
                        float rmsNormEpsilon, DeepSeekV4RotaryParameters rotary) {
    // Rotary embedding turns pairs of columns, hence the even rope dimension. The position count
    // must stay below 2^31 and both heads * dimension products must fit an array extent, because
    // shapes are int32. A head dimension of 512 with a rope dimension of 64 leaves 448, a multiple
    // of 64, and passes; 500 would leave 436 and be refused.
    const bool valid =
        compressionRatio == ratio && attentionHeads > 0 && headDimension > 0 && ropeDimension > 0 &&
        headDimension >= ropeDimension && ropeDimension % 2 == 0 && (headDimension - ropeDimension) % 64 == 0 &&
        slidingWindow > 0 && maximumPositionCount >= slidingWindow && maximumPositionCount < (std::int64_t{1} << 31) &&
        indexHeads > 0 && indexHeadDimension >= ropeDimension && indexHeadDimension % 32 == 0 && indexTopK > 0 &&
        std::isfinite(rmsNormEpsilon) && rmsNormEpsilon > 0 && rotary.dimension == ropeDimension &&
        steps::fitsArrayExtent(attentionHeads, headDimension) && steps::fitsArrayExtent(indexHeads, indexHeadDimension);
    if (!valid) refuseGeometry();
    return Geometry{attentionHeads,   headDimension,        ropeDimension,    slidingWindow,
                    compressionRatio, maximumPositionCount, indexHeads,       indexHeadDimension,
                    indexTopK,        rmsNormEpsilon,       std::move(rotary)};
}

std::int64_t validateInputs(const ProjectedInputs& i, const Parameters& p, const Geometry& g,
                            DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    // The rank is tested before shape(0) is read, and the S taken from the queries then becomes
    // the length that every other projection must match.
    if (i.queries.ndim() != 2 || i.queries.shape(0) < 1)
        steps::refuseAttention("compressed attention queries must be nonempty [sequence, heads * dimension]");
    const std::int64_t S = i.queries.shape(0);
    const std::int64_t H = g.attentionHeads, D = g.headDimension, IH = g.indexHeads, ID = g.indexHeadDimension;
    // Compressor projections are twice as wide as a head because overlapping pooling takes one
    // half of the columns from the previous window and the other half from the current one. Window
    // rows are just D wide, as one row serves all heads. Each positional bias has one row per slot
    // of a four-token window.
    const bool shapes =
        steps::hasShape(i.queries, {S, H * D}) && steps::hasShape(i.windowKeyValues, {S, D}) &&
        steps::hasShape(i.compressorValues, {S, 2 * D}) && steps::hasShape(i.compressorScores, {S, 2 * D}) &&
        steps::hasShape(i.indexQueries, {S, IH * ID}) && steps::hasShape(i.indexHeadWeights, {S, IH}) &&
        steps::hasShape(i.indexCompressorValues, {S, 2 * ID}) &&
        steps::hasShape(i.indexCompressorScores, {S, 2 * ID}) && steps::hasShape(p.keyValueNorm, {D}) &&
        steps::hasShape(p.sinks, {H}) && steps::hasShape(p.compressorPositionalBias, {ratio, 2 * D}) &&
        steps::hasShape(p.compressorNorm, {D}) && steps::hasShape(p.indexCompressorPositionalBias, {ratio, 2 * ID}) &&
        steps::hasShape(p.indexCompressorNorm, {ID});
    if (!shapes)
        steps::refuseAttention("compressed attention projections or parameter tables have incompatible geometry");
    const std::vector<array> arrays = allArrays(i, p);
    steps::checkInputArrays(arrays, accounting, checkFinite,
                            "compressed attention projections and parameters must be real floating point",
                            "compressed attention projection or parameter contains a non-finite value");
    return S;
}

// Index keys must have exactly positionLimit / ratio rows, the size prefill pads them to: a limit
// of 4096 means 1024 rows. Both compressor states must have been built with overlap.
void validateState(const State& s, const Geometry& g) {
    const std::int64_t ID = g.indexHeadDimension;
    const bool valid =
        steps::compressedCachesHold(s, g, ratio) && steps::hasShape(s.indexKeys, {s.positionLimit / ratio, ID}) &&
        s.compressorState.holds(ratio, true, g.headDimension) && s.indexCompressorState.holds(ratio, true, ID);
    if (!valid) steps::refuseAttention("ratio-four decode state has incompatible geometry");
}

// With prefillOnly set, the result has no decode state and positionLimit is not checked, so that
// result cannot be continued by decode.
PrefillResult prefill(const ProjectedInputs& i, const Parameters& p, const Geometry& g, std::int64_t positionLimit,
                      bool prefillOnly, const CancellationCheck& checkCancellation,
                      DeepSeekV4PhaseAccounting* accounting, bool checkFinite, DeepSeekV4RoundingCapture* capture) {
    using namespace tensor;
    const std::int64_t S = validateInputs(i, p, g, accounting, checkFinite);
    steps::checkPromptLength(S, g.maximumPositionCount);
    checkCancellation();
    const std::vector<std::int64_t> positions = steps::positionRange(0, S);
    const array queries = steps::prepareQueries(i.queries, positions, rowGeometryCompressedAttention(g, capture));
    const array window = steps::prepareKeyValueRows(i.windowKeyValues, p.keyValueNorm, positions,
                                                    rowGeometryCompressedAttention(g, capture), accounting, checkFinite,
                                                    DeepSeekV4RoundingCapture::Site::windowKeyValues);
    checkCancellation();

    const auto pool = DeepSeekV4CompressorPool::prefill(i.compressorValues, i.compressorScores,
                                                        p.compressorPositionalBias, ratio, true);
    // Ten tokens give n = 2, and tokens 8 and 9 wait in the pool state as an unfinished window.
    // Both pools see S rows at the same ratio, so n counts the index keys too.
    const std::int64_t n = pool.compressed.shape(0);
    // A pooled row is placed at its first token: blocks 0-3 and 4-7 sit at positions 0 and 4.
    // Decode has to follow the same rule, or cached rows from the two paths would be rotated
    // differently.
    const std::vector<std::int64_t> blockPositions = steps::positionRange(0, n, ratio);
    // A prompt of under four tokens completes no block. The zero-row array lets concatenation and
    // padding run without a special case, and empty index keys likewise lead to empty selections.
    array compressed = zeros({0, static_cast<int32_t>(g.headDimension)}, float32);
    if (n > 0)
        compressed = compressedKeyValueRows(pool.compressed, p, g, blockPositions, accounting, checkFinite, capture);

    const array indexQueries = indexQueryRows(i.indexQueries, g, positions, accounting, checkFinite, capture);
    const auto indexPool = DeepSeekV4CompressorPool::prefill(i.indexCompressorValues, i.indexCompressorScores,
                                                             p.indexCompressorPositionalBias, ratio, true);
    array indexKeys = zeros({0, static_cast<int32_t>(g.indexHeadDimension)}, float32);
    if (n > 0) indexKeys = indexKeyRows(indexPool.compressed, p, g, blockPositions, accounting, checkFinite, capture);
    checkCancellation();

    const array scores =
        DeepSeekV4LightningIndexer::scores(indexQueries, indexKeys, scaledHeadWeights(i.indexHeadWeights, g));
    // The offset is S because the compressed rows follow the S window rows in the table below:
    // with ten tokens, block 1 becomes index 11.
    const DeepSeekV4IndexLists selection =
        DeepSeekV4LightningIndexer::select(scores, g.indexTopK, ratio, 0, S, accounting);
    // Joins the two lists token by token, window indices first. Selected entries may be -1 where a
    // token cannot yet see as many blocks as the list has places.
    const DeepSeekV4IndexLists lists =
        appendingPairwise(DeepSeekV4AttentionIndices::window(g.slidingWindow, S, 0), selection);
    // Window rows must come first, to agree with the offset given to select. The cast gives the
    // joined table a single type.
    const array table = concatenate({window, astype(compressed, window.dtype())}, 0);
    const array attended = DeepSeekV4SparseAttention::attend(
        queries, table, p.sinks, lists, DeepSeekV4SparseAttention::batchHeads(),
        DeepSeekV4SparseAttention::hoistGather(), accounting, attentionScaleCompressedAttention(g));
    const array output = steps::rotaryTail(attended, positions, rowGeometryCompressedAttention(g, capture), true);

    PrefillResult result{output, lists, pool.state, indexPool.state, std::nullopt};
    // Only the output is forced on this path; the ring and the padded caches are never built.
    if (prefillOnly) {
        eval(output);
    } else {
        steps::checkPositionLimit(positionLimit, S, g.maximumPositionCount);
        const std::int64_t rows = positionLimit / ratio;
        // The caches are padded to their full size now, so decode can write a new block at row n
        // without growing them. The count n is what tells real rows from padding.
        State state{S,
                    positionLimit,
                    n,
                    slidingWindowSeed(window, g.slidingWindow),
                    steps::padRows(compressed, rows),
                    steps::padRows(indexKeys, rows),
                    pool.state,
                    indexPool.state};
        // The pool states are not in this list because the pool's prefill has already evaluated
        // them.
        deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache,
                                   {output, state.windowKeyValues, state.compressedKeyValues, state.indexKeys});
        result.state = std::move(state);
    }
    checkCancellation();
    return result;
}

// Pools and updates the caches before it selects, so a block completed by this token can be picked
// by this same token: at a = 7, block 4-7 is already visible. Prefill's visibility rule agrees,
// which keeps both paths consistent. The caller must carry the returned State into the next call.
DecodeResult decode(const ProjectedInputs& i, const Parameters& p, const Geometry& g, std::int64_t a,
                    const State& state, const CancellationCheck& checkCancellation,
                    DeepSeekV4PhaseAccounting* accounting, bool checkFinite, DeepSeekV4RoundingCapture* capture,
                    OneTokenStep* step) {
    steps::RowGeometry rows = rowGeometryCompressedAttention(g, capture);
    // The one-token step is used only when finiteness checks are off. Only the query, the window
    // row and the rotary tail see it; compressed and index rows build their own geometry.
    rows.step = checkFinite ? nullptr : step;
    using namespace tensor;
    const std::int64_t S = validateInputs(i, p, g, accounting, checkFinite);
    steps::checkDecodePosition(S, a, state.nextPosition, state.positionLimit,
                               "incremental compressed attention accepts exactly one token");
    validateState(state, g);
    checkCancellation();

    const std::vector<std::int64_t> at{a};
    const array query = steps::prepareQueries(i.queries, at, rows);
    const array row = steps::prepareKeyValueRows(i.windowKeyValues, p.keyValueNorm, at, rows, accounting, checkFinite,
                                                 DeepSeekV4RoundingCapture::Site::windowKeyValues);
    // The slot wraps around: with a window of 128, token 130 lands in slot 2 and replaces token 2.
    // Casting the row first keeps the ring's type unchanged from step to step.
    const array ring =
        slidingWindowAppend(state.windowKeyValues, a % g.slidingWindow, astype(row, state.windowKeyValues.dtype()));
    checkCancellation();

    const std::int64_t before = state.completedCompressedCount;
    // First position of the block that this token may complete: a = 7 gives 4. When no block
    // completes the value goes unused, so it does no harm that it is negative for a below 3.
    const std::vector<std::int64_t> blockStart{a + 1 - ratio};
    const auto pool = DeepSeekV4CompressorPool::decode(
        i.compressorValues, i.compressorScores, p.compressorPositionalBias, a, state.compressorState, accounting);
    array compressedCache = state.compressedKeyValues;
    std::int64_t count = before;
    // Present only when a + 1 is a multiple of four. The row goes to index before, the first one
    // still holding padding.
    if (pool.compressed) {
        const array prepared =
            compressedKeyValueRows(*pool.compressed, p, g, blockStart, accounting, checkFinite, capture);
        compressedCache = slidingWindowAppend(compressedCache, before, astype(prepared, compressedCache.dtype()));
        ++count;
    }
    const array indexQuery = indexQueryRows(i.indexQueries, g, at, accounting, checkFinite, capture);
    const auto indexPool =
        DeepSeekV4CompressorPool::decode(i.indexCompressorValues, i.indexCompressorScores,
                                         p.indexCompressorPositionalBias, a, state.indexCompressorState, accounting);
    array indexCache = state.indexKeys;
    // Counted apart from the key-value blocks, so that the check below notices if either pool
    // emits a row without the other.
    std::int64_t indexCount = before;
    if (indexPool.compressed) {
        const array prepared = indexKeyRows(*indexPool.compressed, p, g, blockStart, accounting, checkFinite, capture);
        indexCache = slidingWindowAppend(indexCache, before, astype(prepared, indexCache.dtype()));
        ++indexCount;
    }
    // At a = 7 both counts must be 2, one block from the state and one just completed; at a = 8
    // nothing completes and they must still be 2. A state whose count does not fit the position is
    // refused here, before any selection.
    if (count != (a + 1) / ratio || indexCount != (a + 1) / ratio)
        steps::refuseAttention("compressed caches do not match the decode position");
    checkCancellation();

    const std::int64_t c = count;
    // Only the first c rows hold keys; the padding beyond them is cut off before scoring.
    const array scores = DeepSeekV4LightningIndexer::scores(indexQuery, steps::leadingRows(indexCache, c),
                                                            scaledHeadWeights(i.indexHeadWeights, g));
    // Here the ring comes first, so the offset is the window size rather than the prompt length
    // used in prefill: with a window of 128, block 3 becomes index 131.
    const DeepSeekV4IndexLists selection =
        DeepSeekV4LightningIndexer::select(scores, g.indexTopK, ratio, a, g.slidingWindow, accounting);
    const DeepSeekV4IndexLists lists =
        appendingPairwise(DeepSeekV4AttentionIndices::window(g.slidingWindow, 1, a), selection);
    // The window and the compressed rows, end to end, read in place by the one-token kernel.
    const array attended =
        DeepSeekV4SparseAttention::attendOneToken(query, {{ring, ring.shape(0)}, {compressedCache, c}}, p.sinks,
                                                  lists.front(), accounting, attentionScaleCompressedAttention(g));
    const array output = steps::rotaryTail(attended, at, rows, true);
    // The compressed count moves on together with both caches, and nextPosition becomes a + 1, the
    // position the next call is checked against.
    State next{a + 1, state.positionLimit, c, ring, compressedCache, indexCache, pool.state, indexPool.state};
    // The compressor states are left out because the pool's decode has already submitted them.
    deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::blockCache,
                               {output, next.windowKeyValues, next.compressedKeyValues, next.indexKeys});
    // If this check throws, the work has been submitted but the caller receives no new State.
    checkCancellation();
    return DecodeResult{output, lists.front(), std::move(next)};
}

}  // namespace corvane::DeepSeekV4CompressedAttention

std::size_t std::hash<corvane::DeepSeekV4CompressedAttention::Geometry>::operator()(
    const corvane::DeepSeekV4CompressedAttention::Geometry& g) const noexcept {
    // Takes in every field that make sets. Geometries that compare equal must hash alike, so a
    // field that equality ignores must not be added here.
    return corvane::combinedHash(g.attentionHeads, g.headDimension, g.ropeDimension, g.slidingWindow,
                                 g.compressionRatio, g.maximumPositionCount, g.indexHeads, g.indexHeadDimension,
                                 g.indexTopK, g.rmsNormEpsilon, g.rotary);
}
