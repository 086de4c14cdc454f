/*
 * Checks what the attention forward leaves behind and what it refuses, not its values against a
 * reference. The tests build blocks from a tiny configuration, run passes with the caches handed
 * from one to the next, and then look at the caches, the shared runtime and the observer's
 * records. Blocks that share a runtime run in ascending order, because a reindex or reuse block
 * depends on what an earlier block published. Refusals are compared by their full text, so a
 * reworded message fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41AttentionForward.hpp"
#include "deepseek-v41/operators/tests/V41AttentionFixture.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

using v41test::AttentionBlock;
using v41test::configurationRefusal;
using v41test::hostDoubles;
namespace F = DeepSeekV41AttentionForward;
using Mode = DeepSeekV41AttentionMode;

// Owns a copy of the selection, so it can be checked after the passes are over.
struct Seen {
    std::int64_t block, start, offset;
    F::Selection selection;
};

// Records every index step; replaces the selection when told to.
class RecordingObserver : public DeepSeekV41IndexObserver {
public:
    void observe(const DeepSeekV41IndexObservation& o) override {
        seen.push_back({o.block, o.startPosition, o.offset, o.selection});
    }
    std::optional<F::Selection> forcedSelection(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                                const F::Selection&) override {
        // The same answer goes to every block and start that asks; while replacement is empty the
        // computed selection stands.
        return replacement;
    }
    std::vector<Seen> seen;
    std::optional<F::Selection> replacement;
};

// NaN and both infinities fail; an empty array passes.
bool allFinite(const tensor::array& a) {
    for (const double v : hostDoubles(a))
        if (!std::isfinite(v)) return false;
    return true;
}

// The values depend on the seed, so the tests derive it from the pass start to give each pass its
// own input.
tensor::array input(std::uint32_t seed, std::int64_t tokens) {
    return v41test::seeded(seed, {static_cast<int>(tokens), static_cast<int>(v41test::tinyConfig().hiddenSize)}).array;
}

TEST(V41AttentionForwardTest, GeometriesFollowTheConfiguration) {
    // Indexed by block number, 0 to 4.
    const std::vector<Mode> modes{Mode::windowOnly, Mode::full, Mode::reindex, Mode::full, Mode::reuse};
    for (std::int64_t b = 0; b < 5; ++b) {
        const auto g = DeepSeekV41AttentionGeometry::init(b, v41test::tinyConfig());
        EXPECT_EQ(g.mode, modes[static_cast<std::size_t>(b)]) << b;
        EXPECT_EQ(g.isCandidateSource, b == 3);
        EXPECT_EQ(g.usesCandidates, b == 4);
    }
    // The comparison is exact: the scale has to be computed in double and rounded to float once,
    // as here.
    EXPECT_EQ(DeepSeekV41AttentionGeometry::init(1, v41test::tinyConfig()).softmaxScale(),
              static_cast<float>(1.0 / std::sqrt(static_cast<double>(v41test::tinyConfig().attentionHeadDimension))));
    // At ratio 1 every position completes a row by itself, so there is no unfinished group to
    // carry. Block 1 compresses two positions into a row and needs the state from the start.
    EXPECT_FALSE(DeepSeekV41AttentionCaches::init(DeepSeekV41AttentionGeometry::init(3, v41test::tinyConfig()))
                     .compressorState.has_value());
    EXPECT_TRUE(DeepSeekV41AttentionCaches::init(DeepSeekV41AttentionGeometry::init(1, v41test::tinyConfig()))
                    .compressorState.has_value());
}

TEST(V41AttentionForwardTest, SavedCompressedRowsComeBackIn256RowBlocks) {
    auto caches = DeepSeekV41AttentionCaches::init(DeepSeekV41AttentionGeometry::init(1, v41test::tinyConfig()));
    DeepSeekV41SharedAttentionRuntime runtime;
    // Before anything is saved both accessors give an empty optional rather than an array of no
    // rows.
    EXPECT_FALSE(caches.compressedKeyValues().has_value());
    EXPECT_FALSE(runtime.compressedKeyValues().has_value());
    // 300 rows split into one full block of 256 and a remainder of 44.
    const auto rows = v41test::seeded(100, {300, 4});
    caches.setCompressedKeyValues(rows.array);
    runtime.setCompressedKeyValues(rows.array);
    ASSERT_EQ(caches.compressedRows->blocks().size(), 2u);
    EXPECT_EQ(caches.compressedRows->blocks()[1].shape(0), 44);
    // Exact equality: splitting into blocks and joining them again must not change a value or the
    // row order.
    EXPECT_EQ(hostDoubles(*caches.compressedKeyValues()), rows.matrix.values);
    EXPECT_EQ(hostDoubles(*runtime.compressedKeyValues()), rows.matrix.values);
}

TEST(V41AttentionForwardTest, AWindowOnlyBlockNeverTouchesTheRuntime) {
    const AttentionBlock block(0);
    DeepSeekV41SharedAttentionRuntime runtime;
    auto caches = DeepSeekV41AttentionCaches::init(block.geometry);
    struct Pass {
        std::int64_t start, tokens;
    };
    // A first block, a decode, a later block and another decode, so each way of updating the ring
    // is followed by a pass that reads it, except the last.
    for (const Pass& pass : std::vector<Pass>{{0, 5}, {5, 1}, {6, 3}, {9, 1}}) {
        auto result = F::forward(input(static_cast<std::uint32_t>(80 + pass.start), pass.tokens), block.geometry,
                                 block.weights, caches, runtime, block.table, pass.start);
        EXPECT_EQ(result.output.shape(),
                  (tensor::Shape{static_cast<int>(pass.tokens), static_cast<int>(block.geometry.hiddenSize)}));
        EXPECT_TRUE(allFinite(result.output));
        caches = std::move(result.caches);
    }
    // These members convert to true once they hold something, so one filled member fails the
    // check.
    EXPECT_FALSE(caches.compressedRows || caches.indexKeys || caches.compressorState);
    EXPECT_FALSE(runtime.publishedCompressed || runtime.indexKeys || runtime.topKIndices || runtime.candidateMask ||
                 runtime.lastIndexScoreRows);
}

// Every compressed block in order over a prefill, decodes and a later block: offsets, publications and
// the candidate mask.
TEST(V41AttentionForwardTest, CompressedModesShareTheRuntimeAcrossPasses) {
    // Holds blocks 1 to 4, so blocks[0] is block 1 and caches[2] belongs to block 3.
    std::vector<AttentionBlock> blocks;
    for (std::int64_t b = 1; b < 5; ++b) blocks.emplace_back(b);
    auto observer = std::make_shared<RecordingObserver>();
    DeepSeekV41SharedAttentionRuntime runtime;
    runtime.indexObserver = observer;
    std::vector<DeepSeekV41AttentionCaches> caches;
    for (const auto& b : blocks) caches.push_back(DeepSeekV41AttentionCaches::init(b.geometry));
    const std::int64_t W = blocks[0].geometry.windowSize;
    struct Pass {
        std::int64_t start, tokens, offset;
    };
    // The offset is the number of window rows ahead of the compressed ones: the prefill's own 6
    // rows, the ring's W rows for a decode, and W + 3 for a later block of three, whose new rows
    // follow the ring.
    const std::vector<Pass> passes{{0, 6, 6}, {6, 1, W}, {7, 1, W}, {8, 3, W + 3}, {11, 1, W}};
    for (const Pass& pass : passes) {
        const tensor::array x = input(static_cast<std::uint32_t>(90 + pass.start), pass.tokens);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            auto result =
                F::forward(x, blocks[i].geometry, blocks[i].weights, caches[i], runtime, blocks[i].table, pass.start);
            EXPECT_TRUE(allFinite(result.output)) << blocks[i].block << " at " << pass.start;
            // The returned caches replace the ones passed in; without this the next pass would
            // start from the state before this one.
            caches[i] = std::move(result.caches);
            ASSERT_TRUE(runtime.topKIndices.has_value());
            // Checked after every block, so the shared selection must have one row per token of
            // the current pass whichever block ran last.
            EXPECT_EQ(runtime.topKIndices->size(), static_cast<std::size_t>(pass.tokens));
        }
        // Positions seen so far. Block 1's count is E / 2 rounded down: after the pass at 6, E is
        // 7 and it has 3 rows, with the seventh position waiting in the compressor state.
        const std::int64_t E = pass.start + pass.tokens;
        // Block 3 (ratio 1) publishes one row per position and keeps no state; block 1 (ratio 2) keeps one.
        ASSERT_TRUE(caches[2].compressedRows.has_value());
        EXPECT_EQ(caches[2].compressedRows->count(), E);
        EXPECT_FALSE(caches[2].compressorState.has_value());
        EXPECT_EQ(caches[0].compressedRows->count(), E / 2);
        EXPECT_TRUE(caches[0].compressorState.has_value());
        EXPECT_EQ(runtime.publishedCompressed->count(), E);  // the last full block that ran: block 3
        ASSERT_TRUE(runtime.candidateMask.has_value());
        EXPECT_EQ(runtime.candidateMask->size(), static_cast<std::size_t>(pass.tokens));
    }
    // Every computed selection indexes past the window rows of its pass.
    ASSERT_FALSE(observer->seen.empty());
    // The records cover all passes together, so each is matched to its pass by the start position,
    // which is unique in the schedule.
    for (const Seen& s : observer->seen) {
        const auto pass = std::find_if(passes.begin(), passes.end(), [&](const Pass& p) { return p.start == s.start; });
        ASSERT_NE(pass, passes.end());
        EXPECT_EQ(s.offset, pass->offset) << s.block << " at " << s.start;
        // At most min(V, top-k) entries: the top-k (larger here) never picks more rows than are visible.
        const std::int64_t ratio = blocks[static_cast<std::size_t>(s.block - 1)].geometry.compressionRatio;
        // Only whole groups count: for the pass at 6 with one token, ratio 2 gives 7 / 2 = 3 rows
        // and ratio 1 gives 7.
        const std::int64_t visible = (pass->start + pass->tokens) / ratio;
        for (const auto& row : s.selection) {
            EXPECT_LE(static_cast<std::int64_t>(row.size()), visible) << s.block << " at " << s.start;
            // An entry between 0 and the offset would name a window row, which the index step must
            // not choose; −1 is padding.
            for (const std::int64_t e : row) EXPECT_TRUE(e == -1 || e >= s.offset) << s.block << " at " << s.start;
        }
    }
}

// One token at ratio 2 completes no group, so 1 / 2 = 0 compressed rows are visible. The full
// block then publishes nothing, and the reindex block after it must accept the missing keys
// instead of refusing. Two tokens make one visible row, and from there the keys are required.
TEST(V41AttentionForwardTest, APassShorterThanTheRatioAttendsItsWindowOnly) {
    const AttentionBlock full(1);
    const AttentionBlock reindex(2);
    DeepSeekV41SharedAttentionRuntime runtime;
    const tensor::array x = input(95, 1);
    auto result = F::forward(x, full.geometry, full.weights, DeepSeekV41AttentionCaches::init(full.geometry), runtime,
                             full.table, 0);
    EXPECT_TRUE(allFinite(result.output));
    EXPECT_FALSE(runtime.publishedCompressed.has_value());
    EXPECT_FALSE(runtime.indexKeys.has_value());
    EXPECT_NO_THROW((void)F::forward(x, reindex.geometry, reindex.weights,
                                     DeepSeekV41AttentionCaches::init(reindex.geometry), runtime, reindex.table, 0));
    // With a whole group and nothing published, a reindex block is refused.
    DeepSeekV41SharedAttentionRuntime empty;
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::forward(input(96, 2), reindex.geometry, reindex.weights,
                                   DeepSeekV41AttentionCaches::init(reindex.geometry), empty, reindex.table, 0);
              }),
              "block 2 needs 1 index keys and nobody published them");
}

// Each case breaks one precondition and keeps the earlier ones satisfied, so the message shows
// which check refused. The index step is also called directly, to set key counts and flags that a
// normal run of the blocks would not produce.
TEST(V41AttentionForwardTest, RefusalsOfTheForwardAndTheIndexStep) {
    const AttentionBlock full(1), reindex(2), reuse(4);
    const tensor::array x = input(97, 4);
    DeepSeekV41SharedAttentionRuntime runtime;
    // The runtime is fresh: no full or reindex block has run to leave a selection.
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::forward(x, reuse.geometry, reuse.weights, DeepSeekV41AttentionCaches::init(reuse.geometry),
                                   runtime, reuse.table, 0);
              }),
              "block 4 reuses a Top-K nobody published");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::forward(x, full.geometry, full.weights, DeepSeekV41AttentionCaches::init(full.geometry),
                                   runtime, full.table, -1);
              }),
              "attention input must be [tokens, " + std::to_string(full.geometry.hiddenSize) +
                  "] with a nonnegative start position; got [4, " + std::to_string(full.geometry.hiddenSize) +
                  "] and -1");
    // A copy, so that full.weights stays complete for the cases below.
    DeepSeekV41AttentionWeights noCompressor = full.weights;
    noCompressor.compressorKeyValue.reset();
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::forward(x, full.geometry, noCompressor, DeepSeekV41AttentionCaches::init(full.geometry),
                                   runtime, full.table, 0);
              }),
              "block 1 is a KV source with no compressor");
    // Five published keys against six visible rows.
    DeepSeekV41SharedAttentionRuntime fewKeys;
    // Twelve tokens at ratio 2 show six rows, so five keys are one short. Having some keys is not
    // enough: the message is the same as with none.
    fewKeys.indexKeys = tensor::zeros({5, static_cast<int>(reindex.geometry.indexHeadDimension)});
    auto caches = DeepSeekV41AttentionCaches::init(reindex.geometry);
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::indexSelection(
                      input(98, 12), tensor::zeros({12, static_cast<int>(reindex.geometry.queryLowRank)}), std::nullopt,
                      reindex.geometry, reindex.weights, caches, fewKeys, reindex.table, 0, 12, 12, 6, nullptr, false);
              }),
              "block 2 needs 6 index keys and nobody published them");
    // A block after the candidate source with no mask published.
    DeepSeekV41AttentionGeometry after = reindex.geometry;
    // In the tiny configuration only block 4 comes after the candidate source, so the flag is set
    // by hand on a copy of block 2's geometry.
    after.usesCandidates = true;
    DeepSeekV41SharedAttentionRuntime keysOnly;
    // Six keys satisfy the key count, so the refusal comes from the missing candidate mask.
    keysOnly.indexKeys = tensor::zeros({6, static_cast<int>(reindex.geometry.indexHeadDimension)});
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::indexSelection(
                      input(98, 12), tensor::zeros({12, static_cast<int>(reindex.geometry.queryLowRank)}), std::nullopt,
                      after, reindex.weights, caches, keysOnly, reindex.table, 0, 12, 12, 6, nullptr, false);
              }),
              "block 2 is after the candidate source and no pool was published");
    DeepSeekV41AttentionWeights noIndexer = reindex.weights;
    // keysOnly still has its six keys and the geometry no longer asks for candidates, which leaves
    // the indexer weights as the one thing missing.
    noIndexer.indexerWeights.reset();
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::indexSelection(input(98, 12), tensor::zeros({12, 4}), std::nullopt, reindex.geometry,
                                          noIndexer, caches, keysOnly, reindex.table, 0, 12, 12, 6, nullptr, false);
              }),
              "block 2 indexes with no indexer weights");
    // V = 0: empty selections and an untouched runtime, even for a full block.
    DeepSeekV41SharedAttentionRuntime untouched;
    auto fullCaches = DeepSeekV41AttentionCaches::init(full.geometry);
    // The expected value is four empty rows, one per token, not an empty selection, so callers can
    // still index it by token.
    EXPECT_EQ(F::indexSelection(x, tensor::zeros({4, 4}), std::nullopt, full.geometry, full.weights, fullCaches,
                                untouched, full.table, 0, 4, 4, 0, nullptr, false),
              F::Selection(4));
    EXPECT_FALSE(untouched.indexKeys || untouched.lastIndexScoreRows);
}

// The scale grid of one projection is made coarser and the forward must pass on the linear layer's
// own error type, DeepSeekV4Error, rather than a V4.1 configuration error.
TEST(V41AttentionForwardTest, AProjectionOffTheGridIsRefusedWithTheLinearsError) {
    const AttentionBlock full(1);
    DeepSeekV41AttentionWeights coarse = full.weights;
    coarse.queryDown = v41test::offGridCopy(full.weights.queryDown);
    DeepSeekV41SharedAttentionRuntime runtime;
    v41test::expectRefusal<DeepSeekV4Error, DeepSeekV4Error::UnsupportedArchitecture>(
        [&] {
            (void)F::forward(input(101, 2), full.geometry, coarse, DeepSeekV41AttentionCaches::init(full.geometry),
                             runtime, full.table, 0);
        },
        "block-FP8 linear weights must use a 32x32 scale grid; got 64x64", "query down");
    // The refusal has to come before anything is published; otherwise a later block could read
    // rows from a pass that failed.
    EXPECT_FALSE(runtime.publishedCompressed || runtime.topKIndices);
}

// With accounting, the attention books one sparse-attention event per call and the index step one
// lightning-indexer event and a census record.
TEST(V41AttentionForwardTest, AccountingBooksTheSparseAttentionAndTheIndexer) {
    // A full block is used because it both attends and runs the index step, so one call reaches
    // both brackets.
    const AttentionBlock full(1);
    auto census = std::make_shared<DeepSeekV4EvalCensusCounter>(true);
    DeepSeekV4PhaseAccounting accounting(census);
    DeepSeekV41SharedAttentionRuntime runtime;
    (void)F::forward(input(102, 6), full.geometry, full.weights, DeepSeekV41AttentionCaches::init(full.geometry),
                     runtime, full.table, 0, &accounting);
    // Exactly one event for the attention and one for the indexer; booking inside a loop over
    // tokens or chunks would raise the count. The number of GPU waits is not fixed, so only a
    // lower bound is checked.
    EXPECT_EQ(accounting.bracket(DeepSeekV4PhaseAccounting::Phase::sparseAttention).count, 1);
    EXPECT_EQ(accounting.bracket(DeepSeekV4PhaseAccounting::Phase::lightningIndexer).count, 1);
    EXPECT_GE(accounting.bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count, 1);
}

// The first run records the computed selection, and the two later ones feed back variants of it.
// Each run gets a new runtime and new caches but the same input and observer, so the replacement
// is the only thing that differs.
TEST(V41AttentionForwardTest, AnObserverMayReplaceTheSelectionWithOneOfTheSameShape) {
    const AttentionBlock full(1);
    const tensor::array x = input(99, 6);
    auto observer = std::make_shared<RecordingObserver>();
    DeepSeekV41SharedAttentionRuntime runtime;
    runtime.indexObserver = observer;
    (void)F::forward(x, full.geometry, full.weights, DeepSeekV41AttentionCaches::init(full.geometry), runtime,
                     full.table, 0);
    // Stops the test here if no index step was recorded, since the next line reads the first
    // record.
    ASSERT_EQ(observer->seen.size(), 1u);
    // Copied out, because the observer goes on appending records in the later runs.
    F::Selection computed = observer->seen[0].selection;
    // The same shape with other values replaces it ...
    F::Selection other = computed;
    // All −1 keeps the row lengths but names no compressed row, so it cannot be mistaken for the
    // computed selection.
    for (auto& row : other) std::fill(row.begin(), row.end(), -1);
    observer->replacement = other;
    DeepSeekV41SharedAttentionRuntime second;
    second.indexObserver = observer;
    (void)F::forward(x, full.geometry, full.weights, DeepSeekV41AttentionCaches::init(full.geometry), second,
                     full.table, 0);
    // The replacement is also what gets published, so a reuse block after this one would read it
    // instead of the computed rows.
    EXPECT_EQ(second.topKIndices, other);
    // ... one row longer is refused.
    F::Selection longer = computed;
    // Only the last row grows and the row count stays at 6, so comparing the number of rows would
    // not notice; every row's length has to match.
    longer.back().push_back(-1);
    observer->replacement = longer;
    DeepSeekV41SharedAttentionRuntime third;
    third.indexObserver = observer;
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::forward(x, full.geometry, full.weights, DeepSeekV41AttentionCaches::init(full.geometry),
                                   third, full.table, 0);
              }),
              "block 1: a replacement Top-K of 6 rows does not have the computed one's shape (6 rows of " +
                  std::to_string(computed.front().size()) + ")");
}

}  // namespace
}  // namespace corvane
