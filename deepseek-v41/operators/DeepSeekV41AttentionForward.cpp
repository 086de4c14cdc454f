/*
 * Computes one block's attention for a pass of tokens. Queries and key-value rows are projected
 * first, then the window rows and per-token row lists are chosen, then compressed rows are added
 * where the block has a compression ratio, and sparse attention and the grouped output finish the
 * pass. Blocks cooperate through the shared runtime: a full block publishes index keys and
 * compressed rows, a block that runs the index step publishes its Top-K, and later blocks read
 * them, so blocks must run in order. The incoming caches stay as the state before the pass while a
 * copy collects the updates.
 */
#include "deepseek-v41/operators/DeepSeekV41AttentionForward.hpp"

#include <algorithm>
#include <string>

#include "array-bridge/operators/AppendingPairwise.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionStages.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP4Activation.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41Indexer.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/operators/DeepSeekV41Rotary.hpp"
#include "deepseek-v41/operators/DeepSeekV41SparseAttention.hpp"
#include "deepseek-v41/operators/DeepSeekV41WindowIndices.hpp"
#include "deepseek-v41/operators/DeepSeekV41WindowRing.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41AttentionForward {

namespace {

using tensor::array;
using Mode = DeepSeekV41AttentionMode;

std::string text(std::int64_t v) { return std::to_string(v); }

[[noreturn]] void refuse(std::string message) { throw DeepSeekV41Error::configuration(std::move(message)); }

}  // namespace

// Scores the queries of this pass against the published index keys and picks the best compressed
// rows for each token. The order matters: a full block first extends and publishes its keys, then
// the key count is checked, then scores, candidate mask and selection follow, and the observer has
// the last word.
Selection indexSelection(const array& x, const array& queryLatent, const std::optional<array>& latent,
                         const DeepSeekV41AttentionGeometry& geometry, const DeepSeekV41AttentionWeights& weights,
                         DeepSeekV41AttentionCaches& caches, DeepSeekV41SharedAttentionRuntime& runtime,
                         const DeepSeekV41RotaryTable& table, std::int64_t start, std::int64_t tokens,
                         std::int64_t offset, std::int64_t visible, DeepSeekV4PhaseAccounting* accounting,
                         bool checkFinite) {
    const std::int64_t b = geometry.block;
    const std::int64_t r = geometry.compressionRatio;
    // With no complete compressed row there is nothing to score. Each token gets an empty list, so
    // the result still has one row per token, and nothing in the runtime is touched.
    if (visible < 1) return Selection(static_cast<std::size_t>(tokens));
    if (!weights.indexerQueryUp || !weights.indexerWeights)
        refuse("block " + text(b) + " indexes with no indexer weights");
    if (geometry.mode == Mode::full) {
        if (latent) {
            if (!weights.indexerKey || !weights.indexerKeyNorm)
                refuse("block " + text(b) + " owns index keys with no wk / k_norm");
            const array keys = DeepSeekV41Indexer::indexKeys(*latent, *weights.indexerKey, *weights.indexerKeyNorm,
                                                             compressedPositions(latent->shape(0), r, start, tokens),
                                                             table, checkFinite, geometry.normEpsilon);
            // Keys are appended in the same order as the rows that forward puts into the
            // compressed store, so key row c and compressed row c describe the same group.
            // Changing one append without the other would make the index pick wrong rows.
            caches.indexKeys = caches.indexKeys ? tensor::concatenate({*caches.indexKeys, keys}, 0) : keys;
            runtime.indexKeys = caches.indexKeys;
        } else if (caches.indexKeys) {
            // A pass that yields no new latent still publishes this block's earlier keys.
            // Otherwise the runtime could keep the keys of another full block, and this block and
            // those after it would score against them.
            runtime.indexKeys = caches.indexKeys;
        }
    }
    // A block that is not full has no keys of its own here and depends on what an earlier block
    // published. Too few keys means the publisher did not cover this pass, so the block refuses
    // instead of scoring a shorter list.
    if (!runtime.indexKeys || runtime.indexKeys->shape(0) < visible)
        refuse("block " + text(b) + " needs " + text(visible) + " index keys and nobody published them");
    // The published list may be longer than needed; the cut to the visible rows makes the number
    // of keys scored equal to the number of compressed rows forward reads.
    const array keys = rowRange(*runtime.indexKeys, 0, visible);
    const std::vector<std::int64_t> positions = deepseekV4::positionRange(start, tokens);
    if (queryLatent.ndim() != 2 || queryLatent.shape(0) != tokens || geometry.indexHeads <= 0 ||
        geometry.indexHeadDimension <= 0)
        refuse("index queries need [tokens, q_lora_rank] and one position per token; got " +
               v41ops::shapeText(queryLatent) + " and " + text(tokens) + " positions");
    const array queries =
        DeepSeekV41Indexer::indexQueries(queryLatent, *weights.indexerQueryUp, geometry.indexHeads,
                                         geometry.indexHeadDimension, positions, table, accounting, checkFinite);
    const array scores =
        DeepSeekV41Indexer::indexScores(x, queries, keys, *weights.indexerWeights, geometry.indexHeadDimension);
    const std::vector<std::int64_t> reachable = DeepSeekV41Indexer::reachableCounts(r, tokens, start);
    const DeepSeekV41Indexer::ScoreRows rows = DeepSeekV41Indexer::hostScoreRows(scores, reachable, accounting);
    std::optional<DeepSeekV41Indexer::CandidateMask> mask;
    std::optional<DeepSeekV41Indexer::CandidateMask> applied;
    // The candidate source publishes a mask for later blocks but does not apply it to itself:
    // applied stays empty, so its own Top-K is drawn from all reachable rows. Later blocks take
    // the published mask and must find one.
    if (geometry.isCandidateSource) {
        mask = DeepSeekV41Indexer::candidateMask(rows, reachable, geometry.candidateTopKBlocks,
                                                 geometry.candidateBlockSize);
        runtime.candidateMask = mask;
    } else if (geometry.usesCandidates) {
        if (!runtime.candidateMask)
            refuse("block " + text(b) + " is after the candidate source and no pool was published");
        applied = runtime.candidateMask;
    }
    runtime.lastIndexScoreRows = DeepSeekV41Indexer::maskRows(rows, applied);
    // The Top-K is capped by the rows that exist: with 3 visible rows and an indexTopK of 8, 3 are
    // asked for. The offset moves the picks past the window rows, so they can be joined to the
    // window's row numbers later.
    Selection selection =
        DeepSeekV41Indexer::select(rows, reachable, applied, std::min(visible, geometry.indexTopK), offset);
    // The observer gets the unmasked score rows and the applied mask separately, together with the
    // computed selection. It runs after the runtime's mask and score rows are written, so a
    // replacement changes the selection alone.
    if (runtime.indexObserver) {
        runtime.indexObserver->observe(DeepSeekV41IndexObservation{
            b, start, tokens, r, offset, x, queryLatent, queries, keys, *weights.indexerWeights,
            geometry.indexHeadDimension, rows, applied, selection});
        auto replacement = runtime.indexObserver->forcedSelection(b, start, tokens, offset, selection);
        if (replacement) {
            // Row counts are compared first, and the loop runs only while they agree, which keeps
            // both index accesses in range. After that each row must have the computed row's
            // length.
            bool same = replacement->size() == selection.size();
            for (std::size_t i = 0; same && i < selection.size(); ++i)
                same = (*replacement)[i].size() == selection[i].size();
            if (!same)
                refuse("block " + text(b) + ": a replacement Top-K of " +
                       text(static_cast<std::int64_t>(replacement->size())) +
                       " rows does not have the computed one's shape (" +
                       text(static_cast<std::int64_t>(selection.size())) + " rows of " +
                       text(selection.empty() ? 0 : static_cast<std::int64_t>(selection.front().size())) + ")");
            selection = std::move(*replacement);
        }
    }
    return selection;
}

// Runs the whole pass. Reads of earlier state go through caches and writes go to next; mixing them
// up would let a token see rows that the pass has already overwritten.
Result forward(const array& x, const DeepSeekV41AttentionGeometry& geometry, const DeepSeekV41AttentionWeights& weights,
               DeepSeekV41AttentionCaches caches, DeepSeekV41SharedAttentionRuntime& runtime,
               const DeepSeekV41RotaryTable& table, std::int64_t start, DeepSeekV4PhaseAccounting* accounting,
               bool checkFinite, OneTokenStep* step) {
    using namespace tensor;
    if (x.ndim() != 2 || x.shape(0) < 1 || x.shape(1) != geometry.hiddenSize || start < 0)
        refuse("attention input must be [tokens, " + text(geometry.hiddenSize) +
               "] with a nonnegative start position; got " + v41ops::shapeText(x) + " and " + text(start));
    const std::int64_t T = x.shape(0);
    // The end position is one past the last token and decides how many compressed rows exist, so
    // the sum is checked before it is used.
    const auto endPosition = checkedAdd(start, T);
    if (!endPosition) refuse("attention pass end position overflows Int");
    const std::int64_t E = *endPosition;
    const std::int64_t H = geometry.heads;
    const std::int64_t D = geometry.headDimension;
    const std::int64_t W = geometry.windowSize;
    const std::int64_t r = geometry.compressionRatio;
    const float eps = geometry.normEpsilon;
    const std::vector<std::int64_t> P = deepseekV4::positionRange(start, T);
    const auto linear = [&](const array& in, const BlockFP8Weights& w) {
        return DeepSeekV41FP8Linear::apply(in, w, {}, accounting, checkFinite);
    };
    DeepSeekV41AttentionCaches next = caches;

    // One token on the run's step: the projections, norms and rotations are a recorded stage.
    const bool stepped = step != nullptr && T == 1 && !checkFinite;
    // The stage may decline and return nothing even when stepped is true; the ordinary operators
    // below then run and report what is wrong with the input.
    const std::optional<DeepSeekV41AttentionStages::Projected> staged =
        stepped ? DeepSeekV41AttentionStages::project(*step, x, geometry, weights, table, start) : std::nullopt;
    // The scalars only fill the variables when nothing was staged; the block below then overwrites
    // all three before they are read.
    array qr = staged ? staged->queryLatent : array(0.0f);
    array q = staged ? staged->queries : array(0.0f);
    array kv = staged ? staged->keyValue : array(0.0f);
    if (!staged) {
        // Queries.
        const array qLatent = linear(x, weights.queryDown);
        // The normalised latent is kept because it has two uses: the attention queries here and
        // the index queries in indexSelection.
        qr = DeepSeekV41RMSNorm::apply(qLatent, weights.queryNorm, eps);
        q = reshape(linear(qr, weights.queryUp), {static_cast<int>(T), static_cast<int>(H), static_cast<int>(D)});
        q = DeepSeekV41Rotary::applyTrailing(q, P, table, false);

        // Key-value rows, as the ring stores them.
        kv = DeepSeekV41RMSNorm::apply(linear(x, weights.keyValue), weights.keyValueNorm, eps);
        kv = DeepSeekV41Rotary::applyTrailing(kv, P, table, false);
        // Quantising before the window step means that the rows attended to in this pass and the
        // rows kept in the ring went through the same round trip.
        kv = DeepSeekV41FP8Linear::quantizeActivation(kv, accounting, checkFinite);
    }

    // Window.
    array windowKeyValues = kv;
    DeepSeekV41WindowIndices::IndexRows indexRows;
    // A pass from position 0 attends directly to its own rows; the ring is filled only for later
    // passes. This case comes first, so a single token at position 0 takes it too.
    if (start == 0) {
        indexRows = DeepSeekV41WindowIndices::rows(W, T, 0);
        next.window = ringAfterPrefill(caches.window, kv, W);
    } else if (T == 1) {
        indexRows = DeepSeekV41WindowIndices::rows(W, 1, start);
        // The new row takes the slot of the position that just left the window: with W = 4,
        // position 6 goes to slot 2 and replaces position 2. The updated ring then holds the
        // token's own row as well, so it can be attended to as it is.
        next.window = replacingRow(caches.window, start % W, kv);
        windowKeyValues = next.window;
    } else {
        indexRows = DeepSeekV41WindowIndices::laterBlockRows(W, T, start);
        next.window = ringAfterBlock(caches.window, kv, W, start);
        // A later block of tokens reads the old ring followed by its own rows. The updated ring
        // would be too small: with W = 4 and tokens 6 to 8, the windows together span positions 3
        // to 8, six rows for four slots. The cast gives both parts one dtype.
        windowKeyValues = concatenate({caches.window, astype(kv, caches.window.dtype())}, 0);
    }

    array keyValues = windowKeyValues;
    if (r != 0) {
        // O is the number of window rows, and compressed row c is numbered O + c. It is T for a
        // pass from 0, W for one later token and W + T for a later block.
        const std::int64_t O = windowKeyValues.shape(0);
        // Integer division counts complete groups only: with r = 4 and an end position of 10, V is
        // 2 and the last two tokens have no compressed row yet.
        const std::int64_t V = E / r;
        std::optional<array> latent;
        Selection selection;
        if (geometry.mode == Mode::full) {
            if (!weights.compressorKeyValue || !weights.compressorNorm)
                refuse("block " + text(geometry.block) + " is a KV source with no compressor");
            auto compressed =
                DeepSeekV41Compressor::compress(x, r, *weights.compressorKeyValue, weights.compressorGate,
                                                *weights.compressorNorm, start, caches.compressorState, eps);
            latent = compressed.latent;
            // With a ratio of 1 no state is carried between passes, which matches the caches'
            // init, where a state is created only for ratios above 1.
            if (r != 1) next.compressorState = compressed.state;
        }
        if (geometry.mode == Mode::reuse) {
            if (!runtime.topKIndices) refuse("block " + text(geometry.block) + " reuses a Top-K nobody published");
            // The reused entries already contain the publisher's offset. They fit because O
            // follows from the pass and the window size alone, which both blocks share.
            selection = *runtime.topKIndices;
        } else {
            // Passing next rather than caches makes the appended index keys part of the returned
            // caches.
            selection = indexSelection(x, qr, latent, geometry, weights, next, runtime, table, start, T, O, V,
                                       accounting, checkFinite);
            runtime.topKIndices = selection;
        }
        if (latent) {
            const std::vector<std::int64_t> positions = compressedPositions(latent->shape(0), r, start, T);
            // The rotation and round trip apply to the stored rows only; the index keys above were
            // made from the latent before it was rotated.
            const array rows = DeepSeekV41FP4Activation::compressedKVRoundTrip(
                DeepSeekV41Rotary::applyTrailing(*latent, positions, table, false), 16);
            if (next.compressedRows)
                next.compressedRows->append(rows);
            else
                next.compressedRows = DeepSeekV41CompressedRows::init(rows, 256);
        }
        // Published even when this pass added no row, so that the blocks after this one read this
        // block's store and not one left by another.
        if (geometry.mode == Mode::full && next.compressedRows) runtime.publishedCompressed = next.compressedRows;

        std::optional<DeepSeekV41CompressedRows> store = runtime.publishedCompressed;
        // Before the first group is complete, V is 0 and an empty store satisfies the count check
        // below, so early passes are not refused.
        if (!store && E < r) store = DeepSeekV41CompressedRows::init(zeros({0, static_cast<int>(D)}, bfloat16), 256);
        if (!store || store->count() < V)
            refuse("block " + text(geometry.block) + " needs " + text(V) +
                   " compressed rows and nobody published them");
        // This matters most for a reused list: one left from a pass with another number of tokens
        // would pair rows with the wrong tokens.
        if (static_cast<std::int64_t>(selection.size()) != T)
            refuse("the compressed index list has " + text(static_cast<std::int64_t>(selection.size())) +
                   " rows against " + text(T) + " tokens");
        indexRows = appendingPairwise(indexRows, selection);
        if (E < r) {
            keyValues = windowKeyValues;
        } else if (start > 0) {
            // The read returns rows together with lists renumbered to match them, so both must be
            // replaced at once; the old numbers do not apply to the new array.
            auto [rowsRead, renumbered] = decodeKeyValues(windowKeyValues, *store, V, indexRows, O);
            keyValues = rowsRead;
            indexRows = std::move(renumbered);
        } else {
            // Here the numbering O + c holds as it stands: for 10 tokens and r = 4, compressed row
            // 1 lies at row 11, right after the 10 window rows and row 0.
            keyValues = concatenate({windowKeyValues, store->prefix(V)}, 0);
        }
    }

    const array attended =
        DeepSeekV41SparseAttention::attend(q, keyValues, weights.sink, indexRows, accounting, geometry.softmaxScale());
    if (stepped)
        return Result{DeepSeekV41AttentionStages::output(*step, attended, geometry, weights, table, start),
                      std::move(next)};
    // The attended heads are turned back by the tokens' own positions before the output
    // projection; the stage for one token makes the same cast and inverse rotation.
    const array unrotated = DeepSeekV41Rotary::applyTrailing(astype(attended, bfloat16), P, table, true);
    const array output = DeepSeekV41GroupedOutput::project(unrotated, weights.outputDown, weights.outputUp,
                                                           geometry.outputGroups, accounting, checkFinite);
    return Result{output, std::move(next)};
}

}  // namespace corvane::DeepSeekV41AttentionForward
