/*
 * Checks the compressor, which pools groups of `ratio` tokens into latents, and the block store
 * that keeps rows for decode attention to read. The compressor tests run seeded rows through both
 * the operator and a double-precision reference and compare within 1e-5; the store tests use rows
 * that hold their own number, so results compare exactly. The state returned by one compress call
 * has to be handed to the next, whose start position is the number of tokens already consumed.
 * Refusal tests compare the whole message, so rewording an error breaks them.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41CompressedRows.hpp"
#include "deepseek-v41/operators/DeepSeekV41Compressor.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

using v41test::configurationRefusal;
using v41test::hostDoubles;
using v41test::relativeDifference;
namespace F = DeepSeekV41AttentionForward;

// The generated key-value source block's compressor weights (used here at other ratios as well).
struct CompressorWeights {
    v41test::Seeded keyValue = v41test::plainTensor("layers01", "layers.1.attn.compressor.wkv.weight");
    v41test::Seeded gate = v41test::plainTensor("layers01", "layers.1.attn.compressor.wgate.weight");
    v41test::Seeded norm = v41test::plainTensor("layers01", "layers.1.attn.compressor.norm.weight");
    // Both sizes are read from `keyValue`, so it must stay declared above them: members are
    // initialised in declaration order. The weight is stored [output, input], which is why the
    // reference multiplies by its transpose.
    std::int64_t D = keyValue.matrix.rows;
    std::int64_t hidden = keyValue.matrix.cols;
};

// Copies rows first..end-1 out of the row-major values. There is no bounds check, so the caller
// must keep `end` within m.rows.
v41reference::Matrix rowsOf(const v41reference::Matrix& m, std::int64_t first, std::int64_t end) {
    return v41reference::Matrix{
        end - first, m.cols, std::vector<double>(m.values.begin() + first * m.cols, m.values.begin() + end * m.cols)};
}

// A sequence compressed pass by pass (prefill, decodes, a later block) gives, group by group, the
// latents of the whole sequence at once (≤ 1e-5 of the largest: pooling on equal inputs).
TEST(V41CompressorTest, PassesAddUpToTheWholeSequenceAtRatioFour) {
    const CompressorWeights w;
    const std::int64_t ratio = 4;
    const auto x = v41test::seeded(41, {19, static_cast<int>(w.hidden)});
    // The reference pools all 19 rows in one go. Only whole groups give a latent, so it has 19 / 4
    // = 4 rows and positions 16..18 add none.
    const auto whole = v41reference::compressorLatents(v41reference::multiplyTransposed(x.matrix, w.keyValue.matrix),
                                                       v41reference::multiplyTransposed(x.matrix, w.gate.matrix), ratio,
                                                       w.norm.matrix.values, 1e-6);
    struct Pass {
        std::int64_t start, tokens, latents;
        std::vector<std::int64_t> positions;
    };
    // 0..9 (groups at 0 and 4, 8 and 9 carried), 10 (no latent), 11 (group 8), 12..18 (group 12, 16..18 carried).
    const std::vector<Pass> passes{{0, 10, 2, {0, 4}}, {10, 1, 0, {}}, {11, 1, 1, {8}}, {12, 7, 1, {12}}};
    // A ratio above 1 needs a state even on the first pass, so the loop starts from a fresh one
    // rather than from nullopt.
    std::optional<DeepSeekV41Compressor::State> state = DeepSeekV41Compressor::State(ratio, w.D);
    std::int64_t group = 0;
    for (const Pass& pass : passes) {
        const tensor::array xs =
            tensor::slice(x.array, {static_cast<int>(pass.start), 0},
                          {static_cast<int>(pass.start + pass.tokens), static_cast<int>(w.hidden)});
        const auto result = DeepSeekV41Compressor::compress(xs, ratio, w.keyValue.array, w.gate.array, w.norm.array,
                                                            pass.start, state, 1e-6f);
        ASSERT_TRUE(result.state.has_value());
        // Stored before the check for latents, because a pass that completes no group still adds
        // its token to the carried rows. Position 10 yields nothing, yet group 8 needs it when
        // position 11 arrives.
        state = result.state;
        if (pass.latents == 0) {
            EXPECT_FALSE(result.latent.has_value()) << pass.start;
            // compressedPositions refuses a count of zero, so a pass without latents must not
            // reach it.
            continue;
        }
        ASSERT_TRUE(result.latent.has_value()) << pass.start;
        ASSERT_EQ(result.latent->shape(0), pass.latents) << pass.start;
        // A latent takes the position of its group's first token, which can lie before the pass:
        // the single token at 11 completes the group that began at 8.
        EXPECT_EQ(F::compressedPositions(pass.latents, ratio, pass.start, pass.tokens), pass.positions) << pass.start;
        // `group` counts the latents already produced, so each pass is compared with its own slice
        // of the whole. The pass at 12 has seen three groups and is matched against row 3.
        EXPECT_LE(relativeDifference(*result.latent, rowsOf(whole, group, group + pass.latents)), 1e-5) << pass.start;
        group += pass.latents;
    }
    // Shows that the passes together produced all the reference rows, with no group dropped or
    // emitted twice.
    EXPECT_EQ(group, 4);
}

TEST(V41CompressorTest, ALaterBlockLedByCarriedRowsCarriesItsTail) {
    // Ratio 4, S = 6, T = 7 (k = 2): positions 4..12 pooled as groups 4 and 8; 12 carried into row 0.
    const CompressorWeights w;
    const auto x = v41test::seeded(42, {13, static_cast<int>(w.hidden)});
    const auto values = v41reference::multiplyTransposed(x.matrix, w.keyValue.matrix);
    const auto whole = v41reference::compressorLatents(
        values, v41reference::multiplyTransposed(x.matrix, w.gate.matrix), 4, w.norm.matrix.values, 1e-6);
    // Positions 0..5 complete group 0 and leave 4 and 5 in the state, so the next pass begins in
    // the middle of a group.
    const auto first = DeepSeekV41Compressor::compress(tensor::slice(x.array, {0, 0}, {6, static_cast<int>(w.hidden)}),
                                                       4, w.keyValue.array, w.gate.array, w.norm.array, 0,
                                                       DeepSeekV41Compressor::State(4, w.D), 1e-6f);
    const auto later =
        DeepSeekV41Compressor::compress(tensor::slice(x.array, {6, 0}, {13, static_cast<int>(w.hidden)}), 4,
                                        w.keyValue.array, w.gate.array, w.norm.array, 6, first.state, 1e-6f);
    ASSERT_TRUE(later.latent.has_value());
    // Row 0 of the reference belongs to the first pass; this pass must give rows 1 and 2, the
    // groups starting at 4 and 8.
    EXPECT_LE(relativeDifference(*later.latent, rowsOf(whole, 1, 3)), 1e-5);
    EXPECT_EQ(F::compressedPositions(2, 4, 6, 7), (std::vector<std::int64_t>{4, 8}));
    // The state holds projected key-values from before pooling and normalisation, so row 0 is
    // compared with the projection of position 12. Only that row is checked, since 13 mod 4 leaves
    // one carried position.
    const auto carried = hostDoubles(tensor::slice(later.state->values, {0, 0}, {1, static_cast<int>(w.D)}));
    EXPECT_LE(v41test::relativeDifference(carried, values.row(12)), 1e-5);
}

TEST(V41CompressorTest, RatioOneGivesOneLatentPerTokenAndNoState) {
    const CompressorWeights w;
    const auto x = v41test::seeded(43, {3, static_cast<int>(w.hidden)});
    // At ratio 1 both the gate and the state are nullopt. No pooling takes place, so the reference
    // is just the RMS-normalised projection, one row per token, and the start at 5 does not have
    // to align with anything.
    const auto result = DeepSeekV41Compressor::compress(x.array, 1, w.keyValue.array, std::nullopt, w.norm.array, 5,
                                                        std::nullopt, 1e-6f);
    EXPECT_FALSE(result.state.has_value());
    const auto ref = v41reference::rmsNorm(v41reference::multiplyTransposed(x.matrix, w.keyValue.matrix),
                                           w.norm.matrix.values, 1e-6);
    ASSERT_TRUE(result.latent.has_value());
    EXPECT_LE(relativeDifference(*result.latent, ref), 1e-5);
}

TEST(V41CompressorTest, RefusalsNameTheirRule) {
    const CompressorWeights w;
    const tensor::array x = tensor::zeros({2, static_cast<int>(w.hidden)});
    EXPECT_EQ(configurationRefusal([&] {
                  (void)DeepSeekV41Compressor::compress(x, 1, w.keyValue.array, w.gate.array, w.norm.array, 0,
                                                        std::nullopt, 1e-6f);
              }),
              "a ratio-1 compressor has no gate; block 20 publishes no wgate and the reference builds none");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)DeepSeekV41Compressor::compress(x, 4, w.keyValue.array, w.gate.array, w.norm.array, 0,
                                                        std::nullopt, 1e-6f);
              }),
              "a ratio-4 compressor needs both a gate weight and a carried state");
    // This call lacks a state as well, so the expected text also fixes the order of the checks:
    // the input shape is judged before the gate and state.
    EXPECT_EQ(configurationRefusal([&] {
                  (void)DeepSeekV41Compressor::compress(tensor::zeros({0, 4}), 4, w.keyValue.array, w.gate.array,
                                                        w.norm.array, 0, std::nullopt, 1e-6f);
              }),
              "compressor input must be [tokens, hidden] with a positive ratio and a nonnegative start position; got "
              "[0, 4], 4, 0");
    EXPECT_EQ(configurationRefusal([] { (void)DeepSeekV41Compressor::State(1, 8); }),
              "a compressor state exists only for ratio > 1; got ratio 1 and head dimension 8");
    EXPECT_EQ(configurationRefusal([] { (void)F::compressedPositions(0, 4, 0, 1); }),
              "compressed positions need a positive count, ratio and pass");
    // One token at position 10 completes nothing: 11 / 4 - 10 / 4 = 2 - 2 = 0 groups, so a claim
    // of two latents is refused.
    EXPECT_EQ(configurationRefusal([] { (void)F::compressedPositions(2, 4, 10, 1); }),
              "2 latents against 0 completed groups of 4");
}

// Rows whose single value is their row number.
tensor::array numbered(std::int64_t first, std::int64_t count) {
    std::vector<float> v;
    for (std::int64_t i = first; i < first + count; ++i) v.push_back(static_cast<float>(i));
    // float32 holds whole numbers exactly up to 2^24, so the row numbers survive the trip. A count
    // of zero gives shape [0, 1], which the empty append below relies on.
    return tensor::array(v.data(), {static_cast<int>(count), 1}, tensor::float32);
}

// Flattens the values back to integers; the cast loses nothing because the rows hold whole
// numbers.
std::vector<std::int64_t> numbers(const tensor::array& a) {
    std::vector<std::int64_t> out;
    for (const double v : hostDoubles(a)) out.push_back(static_cast<std::int64_t>(v));
    return out;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = first; i < end; ++i) out.push_back(i);
    return out;
}

// Exact: 600 rows as 256/256/88, prefixes and runs.
TEST(V41CompressedRowsTest, BlocksFillBeforeNewOnesAreAdded) {
    auto store = DeepSeekV41CompressedRows::init(numbered(0, 300), 256);
    ASSERT_EQ(store.blocks().size(), 2u);
    EXPECT_EQ(store.blocks()[1].shape(0), 44);
    // The second block has 44 rows, so 212 of the new ones fill it to 256 and the other 88 open a
    // third block.
    store.append(numbered(300, 300));
    ASSERT_EQ(store.blocks().size(), 3u);
    EXPECT_EQ(store.blocks()[0].shape(0), 256);
    EXPECT_EQ(store.blocks()[1].shape(0), 256);
    EXPECT_EQ(store.blocks()[2].shape(0), 88);
    EXPECT_EQ(store.count(), 600);
    // 260 crosses a block edge: 256 rows come from the first block and 4 from the second.
    EXPECT_EQ(numbers(store.prefix(260)), range(0, 260));
    EXPECT_EQ(numbers(store.all()), range(0, 600));
    // An empty prefix keeps the column count, so its shape is [0, 1].
    EXPECT_EQ(store.prefix(0).shape(), (tensor::Shape{0, 1}));
    EXPECT_EQ(store.width(), 1);
    EXPECT_EQ(store.byteCount(), 600 * 4);
    // The result follows the order asked for, not storage order: 2 comes after 290, and the rows
    // are drawn from all three blocks.
    EXPECT_EQ(numbers(store.gather({3, 4, 290, 2, 599})), (std::vector<std::int64_t>{3, 4, 290, 2, 599}));
    store.append(numbered(600, 0));
    EXPECT_EQ(store.count(), 600);
}

TEST(V41CompressedRowsTest, DecodeReadsOnlyTheNamedRowsRenumbered) {
    // Stored rows hold 100..109 and window rows 0..2, so a value in the result tells which source
    // it came from.
    const auto store = DeepSeekV41CompressedRows::init(numbered(100, 10), 4);
    const tensor::array window = numbered(0, 3);
    const F::IndexRows windowOnly{{0, 1, 2, -1}};
    const auto [sameRows, sameIndex] = F::decodeKeyValues(window, store, 8, windowOnly, 3);
    EXPECT_EQ(numbers(sameRows), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(sameIndex, windowOnly);
    // Indices from 3 up name compressed rows, offset by the window's three rows, and -1 passes
    // through unchanged. Rows 7 and 2 are named, and 2 appears for both tokens.
    const F::IndexRows named{{0, 1, 3 + 7, 3 + 2, -1}, {2, 3 + 2}};
    const auto [rows, index] = F::decodeKeyValues(window, store, 8, named, 3);
    EXPECT_EQ(numbers(rows), (std::vector<std::int64_t>{0, 1, 2, 102, 107}));
    // The named rows are appended once each in ascending order, so row 2 lands at 3 and row 7 at
    // 4. Index 10 therefore becomes 4, and both uses of index 5 become 3.
    EXPECT_EQ(index, (F::IndexRows{{0, 1, 4, 3, -1}, {2, 3}}));
    // The limit is the count passed in, not the store's size: row 8 exists among the ten stored,
    // but only 0..7 may be named.
    EXPECT_EQ(configurationRefusal([&] { (void)F::decodeKeyValues(window, store, 8, {{3 + 8}}, 3); }),
              "a token names compressed row 8 of 8");
    // A count above the stored ten is refused even though this index names no compressed row.
    EXPECT_EQ(configurationRefusal([&] { (void)F::decodeKeyValues(window, store, 11, windowOnly, 3); }),
              "decode attention reads 11 of 10 compressed rows behind a 3-row ring at offset 3");
}

}  // namespace
}  // namespace corvane
