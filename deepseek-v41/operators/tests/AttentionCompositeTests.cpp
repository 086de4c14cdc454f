/*
 * Runs the attention forward pass by pass over one seeded sequence and compares the joined outputs
 * with a reference that sees the whole sequence at once. The caches each pass returns go into the
 * next one, so an error in the ring or the compressed rows shows up in later passes. For the
 * compressed blocks an observer records the selections, which are checked against the reference's
 * own choices and then handed to it as the rows to read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41AttentionForward.hpp"
#include "deepseek-v41/operators/tests/V41AttentionFixture.hpp"

namespace corvane {
namespace {

using v41test::AttentionBlock;
using v41test::hostDoubles;
namespace F = DeepSeekV41AttentionForward;

// The passes must follow on without a gap: each start is the sum of the token counts before it,
// here 0, 5, 6, 9, 10 for 11 tokens in all.
struct CompositePass {
    std::int64_t start, tokens;
};
// A prefill, a decode, a later block and two more decodes.
const std::vector<CompositePass> compositePasses{{0, 5}, {5, 1}, {6, 3}, {9, 1}, {10, 1}};

// The length is summed from the schedule, so passRows stays inside the sequence when a pass is
// added.
v41test::Seeded sequence(std::uint32_t seed) {
    std::int64_t total = 0;
    for (const auto& p : compositePasses) total += p.tokens;
    return v41test::seeded(seed, {static_cast<int>(total), static_cast<int>(v41test::tinyConfig().hiddenSize)});
}

tensor::array passRows(const tensor::array& x, const CompositePass& p) {
    return tensor::slice(x, {static_cast<int>(p.start), 0}, {static_cast<int>(p.start + p.tokens), x.shape(1)});
}

// Composite: ≤ 1e-3 of the largest reference magnitude.
TEST(V41AttentionCompositeTest, AWindowOnlyBlockOverPrefillLaterBlockAndDecodes) {
    const AttentionBlock block(0);
    const auto x = sequence(111);
    DeepSeekV41SharedAttentionRuntime runtime;
    auto caches = DeepSeekV41AttentionCaches::init(block.geometry);
    std::vector<double> ours;
    for (const auto& p : compositePasses) {
        auto result =
            F::forward(passRows(x.array, p), block.geometry, block.weights, caches, runtime, block.table, p.start);
        const auto rows = hostDoubles(result.output);
        ours.insert(ours.end(), rows.begin(), rows.end());
        caches = std::move(result.caches);
    }
    // A window-only block reads no compressed rows, hence the empty matrix and the empty choices.
    const auto ref = v41reference::attentionBlock(block.reference(), x.matrix, v41reference::Matrix::zeros(0, 0), {});
    EXPECT_LE(v41test::relativeDifference(ours, ref.values), 1e-3);
}

// Records the selection of every index step by (block, pass start) with its offset.
class SelectionLog : public DeepSeekV41IndexObserver {
public:
    void observe(const DeepSeekV41IndexObservation& o) override {
        // A second observation for the same block and start would overwrite the first; the test
        // runs each pair once.
        seen[{o.block, o.startPosition}] = {o.offset, o.selection};
    }
    std::optional<F::Selection> forcedSelection(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                                const F::Selection&) override {
        // No replacement: the forward goes on with the selection it computed.
        return std::nullopt;
    }
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, F::Selection>> seen;
};

// The four modes over one sequence (each block fed the same input): every block's output against the
// reference attending to the rows its selection names; first, the computed selections equal the
// reference's wherever the reference's margin exceeds 1e-3. Composite: ≤ 1e-3 of the largest.
TEST(V41AttentionCompositeTest, FullReindexAndReuseBlocksOverPrefillLaterBlockAndDecodes) {
    // blocks[i] holds block i + 1, which is why later lookups subtract one from a block number.
    std::vector<AttentionBlock> blocks;
    for (std::int64_t b = 1; b < 5; ++b) blocks.emplace_back(b);
    for (auto& b : blocks) b.geometry.indexTopK = 2;  // a real choice among the few visible rows
    const auto x = sequence(112);
    auto log = std::make_shared<SelectionLog>();
    DeepSeekV41SharedAttentionRuntime runtime;
    runtime.indexObserver = log;
    std::vector<DeepSeekV41AttentionCaches> caches;
    for (const auto& b : blocks) caches.push_back(DeepSeekV41AttentionCaches::init(b.geometry));
    std::vector<std::vector<double>> ours(blocks.size());
    // Per block and position, the compressed rows its attention read.
    std::vector<std::vector<std::vector<std::int64_t>>> read(blocks.size());
    std::vector<std::int64_t> topK;  // per position, min(V, top-k) of its pass
    for (const auto& p : compositePasses) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // All four blocks share one runtime and must run in ascending order within a pass,
            // since later blocks read what earlier ones published there.
            auto result = F::forward(passRows(x.array, p), blocks[i].geometry, blocks[i].weights, caches[i], runtime,
                                     blocks[i].table, p.start);
            const auto rows = hostDoubles(result.output);
            ours[i].insert(ours[i].end(), rows.begin(), rows.end());
            caches[i] = std::move(result.caches);
            // A reuse block reads the selection of the index step before it in the pass.
            const std::int64_t chooser =
                blocks[i].geometry.mode == DeepSeekV41AttentionMode::reuse ? 3 : blocks[i].block;
            // A reuse block makes no entry of its own in the log, so block 4 is looked up under
            // block 3.
            const auto found = log->seen.find({chooser, p.start});
            for (std::int64_t t = 0; t < p.tokens; ++t) {
                std::vector<std::int64_t> chosen;
                // Entries count from the start of the attended rows, window rows first, so the
                // offset is taken off: with an offset of 5, entry 6 is compressed row 1. Negative
                // entries are padding. A step that was not logged still adds an empty list, which
                // keeps one list per position.
                if (found != log->seen.end())
                    for (const std::int64_t e : found->second.second[static_cast<std::size_t>(t)])
                        if (e >= 0) chosen.push_back(e - found->second.first);
                read[i].push_back(chosen);
            }
        }
        // Rows visible at ratio 2 when the pass ends, the same for all its tokens: the first pass
        // gives 5 / 2 = 2, the last 11 / 2 = 5.
        const std::int64_t V = (p.start + p.tokens) / 2;
        for (std::int64_t t = 0; t < p.tokens; ++t) topK.push_back(std::min<std::int64_t>(V, 2));
    }
    const auto& config = v41test::tinyConfig();
    const double eps = config.rmsNormEpsilon;
    // The compressed rows of the two key-value sources, and the reference's own index choices.
    std::map<std::int64_t, v41reference::Matrix> published;
    for (const std::int64_t source : {1, 3}) {
        const AttentionBlock& b = blocks[static_cast<std::size_t>(source - 1)];
        const std::int64_t r = b.geometry.compressionRatio;
        // A source without a gate weight gives the reference an empty matrix.
        const v41reference::Matrix gate =
            b.plainIfPresent("attn.compressor.wgate.weight") != nullptr
                ? v41test::plainTensor(b.unit, b.name("attn.compressor.wgate.weight")).matrix
                : v41reference::Matrix{};
        const auto wkv = v41test::plainTensor(b.unit, b.name("attn.compressor.wkv.weight")).matrix;
        const auto norm = b.vector("attn.compressor.norm.weight");
        published[source] =
            v41reference::publishedCompressedRows(x.matrix, r, wkv, gate, norm, eps, b.table.frequencies);
        const auto latents = v41reference::compressorOutput(x.matrix, r, wkv, gate, norm, eps);
        // Block 2 chooses with its own query weights over block 1's rows and index keys; block 3
        // chooses over its own.
        for (const std::int64_t chooser :
             source == 1 ? std::vector<std::int64_t>{1, 2} : std::vector<std::int64_t>{3}) {
            const AttentionBlock& c = blocks[static_cast<std::size_t>(chooser - 1)];
            std::vector<std::int64_t> blockTopK = topK;
            // At ratio 1 every position is a row, so the visible count is the pass's end rather
            // than half of it. t runs on across the passes.
            if (r == 1) {
                std::size_t t = 0;
                for (const auto& p : compositePasses)
                    for (std::int64_t i = 0; i < p.tokens; ++i, ++t)
                        blockTopK[t] = std::min<std::int64_t>(p.start + p.tokens, 2);
            }
            const auto choices = v41reference::indexChoices(
                x.matrix, v41reference::queryLatent(c.reference(), x.matrix), latents, r, b.indexKeyWeight().matrix,
                b.vector("attn.indexer.k_norm.weight"), c.referenceMatrix(DeepSeekV41BlockMatrix::indexerQueryUp),
                v41test::plainTensor(c.unit, c.name("attn.indexer.weights_proj.weight")).matrix, c.geometry.indexHeads,
                c.geometry.indexHeadDimension, eps, c.table.frequencies, blockTopK);
            std::int64_t realChoices = 0;  // tokens that chose among more rows than they kept
            for (std::size_t t = 0; t < choices.size(); ++t) {
                // A near tie may fall either way in another precision, so it is skipped. Written
                // as a negation, the test also skips a NaN margin.
                if (!(choices[t].margin > 1e-3)) continue;
                EXPECT_EQ(read[static_cast<std::size_t>(chooser - 1)][t], choices[t].rows)
                    << "block " << chooser << " at " << t;
                // An infinite margin means no row was left out, so it does not count as a choice.
                // The count keeps the test from passing with nothing really compared.
                if (std::isfinite(choices[t].margin)) ++realChoices;
            }
            EXPECT_GT(realChoices, 0) << "block " << chooser;
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::int64_t source = blocks[i].block <= 2 ? 1 : 3;
        // The reference reads the rows the forward picked, so a near tie decided the other way
        // does not appear here as an output error.
        const auto ref = v41reference::attentionBlock(blocks[i].reference(), x.matrix, published[source], read[i]);
        EXPECT_LE(v41test::relativeDifference(ours[i], ref.values), 1e-3) << "block " << blocks[i].block;
    }
}

}  // namespace
}  // namespace corvane
