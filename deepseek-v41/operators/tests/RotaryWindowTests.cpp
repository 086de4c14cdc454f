/*
 * Checks the rotary tables, the rotation that uses them, the index rows of the attention window
 * and the ring that stores the window. Frequencies, index rows and ring contents are compared
 * exactly with the reference, while rotated values get a small relative tolerance. The window
 * tests share one convention: position p lives in ring slot p modulo the window size, and -1 marks
 * an entry that holds nothing yet. Index rows say which slots to read, and the ring tests check
 * that those slots hold the expected positions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41Rotary.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "deepseek-v41/operators/DeepSeekV41WindowIndices.hpp"
#include "deepseek-v41/operators/DeepSeekV41WindowRing.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

using v41test::configurationRefusal;
using v41test::hostDoubles;
using v41test::relativeDifference;
using Rows = std::vector<std::vector<std::int64_t>>;

// Two blocks are enough to reach both kinds of table: block 0 has compression ratio 0 and takes
// ropeTheta without a length correction, block 1 has ratio 4 and takes compressionRopeTheta with
// the original length of 4096.
DeepSeekV41Config rotaryConfig() {
    DeepSeekV41Config config;
    config.ropeHeadDimension = 16;
    config.compressionRatios = {0, 4};
    config.compressionRopeTheta = 160000;
    config.ropeTheta = 10000;
    config.ropeFactor = 16;
    config.ropeOriginalLength = 4096;
    config.ropeBetaFast = 32;
    config.ropeBetaSlow = 1;
    return config;
}

// Exact: frequencies and rows.
TEST(V41RotaryTableTest, BlocksTakeTheirBaseAndCorrectionExactly) {
    const DeepSeekV41Config config = rotaryConfig();
    const auto window = DeepSeekV41RotaryTable::forBlock(config, 0, 8, false);
    // The last argument asks for rows on demand: the table then stores no cosines, yet row(p) must
    // return the same values as a stored table would.
    const auto compressed = DeepSeekV41RotaryTable::forBlock(config, 1, 8, true);
    EXPECT_EQ(window.frequencies, v41reference::rotaryFrequencies(16, 10000, 0, 16, 32, 1));
    EXPECT_EQ(compressed.frequencies, v41reference::rotaryFrequencies(16, 160000, 4096, 16, 32, 1));
    // Guards the check above it: if the length correction changed nothing for these parameters,
    // that check would pass even with the correction left out.
    EXPECT_NE(compressed.frequencies, v41reference::rotaryFrequencies(16, 160000, 0, 16, 32, 1));
    for (std::int64_t p = 0; p < 8; ++p) {
        EXPECT_EQ(window.row(p), v41reference::rotaryRow(window.frequencies, p)) << p;
        EXPECT_EQ(compressed.row(p), v41reference::rotaryRow(compressed.frequencies, p)) << p;
    }
    EXPECT_TRUE(compressed.cosines.empty());
    // Eight positions times eight frequencies, which is half of the head dimension of 16.
    EXPECT_EQ(window.cosines.size(), 8u * 8u);
}

TEST(V41RotaryTableTest, AnEmptyRampDividesEveryIndexAboveLow) {
    // L small enough that high ≤ low: span 0.001, so indices above low are fully divided.
    const auto table = DeepSeekV41RotaryTable::init(16, 1, 40, true, 10000, 4, 32, 1);
    // An original length of 0 turns the correction off, which gives the baseline for the two
    // single-index checks below.
    const auto plain = DeepSeekV41RotaryTable::init(16, 1, 0, true, 10000, 4, 32, 1);
    EXPECT_EQ(table.frequencies, v41reference::rotaryFrequencies(16, 10000, 40, 4, 32, 1));
    EXPECT_EQ(table.frequencies[0], plain.frequencies[0]);
    // Index 7 is the last of the 16 / 2 = 8 frequencies and is divided by the whole factor of 4,
    // whereas index 0 keeps its plain value.
    EXPECT_EQ(table.frequencies[7], plain.frequencies[7] / 4);
}

TEST(V41RotaryTableTest, RefusalsNameTheirRule) {
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    // A stored table of 4 rows and width 8, shared by the cases that need a valid table. Its last
    // valid position is 3, so asking for row 4 tests the first position past the end.
    const auto table = DeepSeekV41RotaryTable::init(8, 4, 0, false, 10000, 1, 32, 1);
    const std::vector<Case> cases{
        {"odd dimension", [] { (void)DeepSeekV41RotaryTable::init(7, 4, 0, false, 10000, 1, 32, 1); },
         "rotary dimension must be positive and even and the position count positive; got 7 and 4"},
        {"no positions", [] { (void)DeepSeekV41RotaryTable::init(8, 0, 0, false, 10000, 1, 32, 1); },
         "rotary dimension must be positive and even and the position count positive; got 8 and 0"},
        {"base 1", [] { (void)DeepSeekV41RotaryTable::init(8, 4, 0, false, 1, 1, 32, 1); },
         "rotary base, factor and correction rotations must be finite and positive"},
        {"zero factor", [] { (void)DeepSeekV41RotaryTable::init(8, 4, 0, false, 10000, 0, 32, 1); },
         "rotary base, factor and correction rotations must be finite and positive"},
        {"position past the table", [&] { (void)table.row(4); }, "rotary position 4 is outside the 4-row table"},
        {"on-demand position past the table",
         [] { (void)DeepSeekV41RotaryTable::init(8, 4, 0, true, 10000, 1, 32, 1).row(-1); },
         "rotary position -1 is outside the 4-row table"},
        {"integer input",
         [&] {
             (void)DeepSeekV41Rotary::apply(tensor::zeros({2, 8}, tensor::int32), {0, 1}, table, false);
         },
         "rotary input must have a real floating-point dtype, got int32"},
        {"one position short",
         [&] {
             (void)DeepSeekV41Rotary::apply(tensor::zeros({2, 8}), {0}, table, false);
         },
         "rotary input must be [tokens, ..., 8] with one position per token; got [2, 8] and 1 positions"},
        {"narrow trailing",
         [&] {
             (void)DeepSeekV41Rotary::applyTrailing(tensor::zeros({2, 6}), {0, 1}, table, false);
         },
         "cannot rotate the trailing 8 channels of a 6-wide vector"}};
    // The whole text is compared, including the offending values, so a reworded message has to be
    // changed here as well.
    for (const auto& c : cases) EXPECT_EQ(configurationRefusal(c.call), c.message) << c.name;
}

// ≤ 1e-5 of the largest magnitude: one operator on equal inputs.
TEST(V41RotaryTest, TrailingRotationMatchesTheReferenceAndLeavesTheLeadingChannels) {
    const auto table = DeepSeekV41RotaryTable::init(16, 64, 4096, false, 160000, 16, 32, 1);
    // Three tokens with two rows of 40 channels each. The table is 16 wide, so channels 24 to 39
    // turn and channels 0 to 23 must come back bit for bit.
    const auto x = v41test::seeded(31, {3, 2, 40});
    const std::vector<std::int64_t> positions{0, 17, 63};
    const tensor::array ours = DeepSeekV41Rotary::applyTrailing(x.array, positions, table, false);
    // The reference works on a flat matrix of 3 * 2 = 6 rows, so it is told that 2 consecutive
    // rows share each position.
    const auto ref = v41reference::rotateTrailing(x.matrix, positions, 2, table.frequencies, false);
    EXPECT_LE(relativeDifference(ours, ref), 1e-5);
    const auto values = hostDoubles(ours);
    for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t c = 0; c < 24; ++c) EXPECT_EQ(values[r * 40 + c], x.matrix.values[r * 40 + c]);
    // Inverse undoes forward; position 0 turns nothing.
    const auto back = DeepSeekV41Rotary::applyTrailing(ours, positions, table, true);
    EXPECT_LE(relativeDifference(hostDoubles(back), x.matrix.values), 1e-6);
    // The first 80 values are token 0's two rows of 40. Its position is 0, where the cosine is 1
    // and the sine 0, so even the rotated channels must be exactly equal.
    for (std::size_t c = 0; c < 80; ++c) EXPECT_EQ(values[c], x.matrix.values[c]);
    // For bfloat16 input only the type and shape are checked: the rotation must not hand back a
    // wider type than it was given.
    const tensor::array half =
        DeepSeekV41Rotary::applyTrailing(tensor::astype(x.array, tensor::bfloat16), positions, table, false);
    EXPECT_EQ(half.dtype(), tensor::bfloat16);
    EXPECT_EQ(half.shape(), x.array.shape());
}

// Exact: window rows.
TEST(V41WindowIndicesTest, RowsOfFirstBlocksDecodeTokensAndLaterBlocks) {
    struct Case {
        std::string name;
        Rows ours;
        Rows expected;
    };
    // In the first block an entry is a position, and a row is as wide as the smaller of window and
    // length. For a decode token an entry is a ring slot, oldest first: at position 9 with window
    // 4 the newest slot is 9 % 4 = 1, so the row reads 2, 3, 0, 1. In a later block, entries of 4
    // and above name the block's own tokens: token 5 sees positions 2, 3, 4 in slots 2, 3, 0 and
    // itself as entry 4.
    const std::vector<Case> cases{
        {"first block 4, 6",
         DeepSeekV41WindowIndices::rows(4, 6, 0),
         {{0, -1, -1, -1}, {0, 1, -1, -1}, {0, 1, 2, -1}, {0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}}},
        {"first block narrower than the window", DeepSeekV41WindowIndices::rows(4, 2, 0), {{0, -1}, {0, 1}}},
        {"decode at 2", DeepSeekV41WindowIndices::rows(4, 1, 2), {{-1, 0, 1, 2}}},
        {"decode at 9", DeepSeekV41WindowIndices::rows(4, 1, 9), {{2, 3, 0, 1}}},
        {"later block 4, 2, 5", DeepSeekV41WindowIndices::laterBlockRows(4, 2, 5), {{2, 3, 0, 4}, {3, 0, 4, 5}}}};
    for (const auto& c : cases) EXPECT_EQ(c.ours, c.expected) << c.name;
    // Against the definitions over a range of windows, lengths and starts.
    for (std::int64_t W : {1, 3, 4, 8})
        for (std::int64_t T : {1, 2, 5, 9}) {
            EXPECT_EQ(DeepSeekV41WindowIndices::rows(W, T, 0), v41reference::windowRows(W, T, 0)) << W << " " << T;
            for (std::int64_t S : {1, 2, 3, 7, 12}) {
                EXPECT_EQ(DeepSeekV41WindowIndices::laterBlockRows(W, T, S),
                          v41reference::laterBlockWindowRows(W, T, S))
                    << W << " " << T << " " << S;
                EXPECT_EQ(DeepSeekV41WindowIndices::rows(W, 1, S), v41reference::windowRows(W, 1, S)) << W << " " << S;
            }
        }
}

TEST(V41WindowIndicesTest, BadArgumentsAreRefused) {
    // rows accepts a start of 0 with a block of tokens, or a later start with exactly one token.
    // laterBlockRows takes several tokens at a later start, and there a start of 0 is refused.
    EXPECT_EQ(configurationRefusal([] { (void)DeepSeekV41WindowIndices::rows(4, 0, 0); }),
              "window size and sequence length must be positive and the start position nonnegative; got 4, 0, 0");
    EXPECT_EQ(configurationRefusal([] { (void)DeepSeekV41WindowIndices::rows(4, 2, 3); }),
              "incremental window indexing accepts exactly one token, got 2");
    EXPECT_EQ(configurationRefusal([] { (void)DeepSeekV41WindowIndices::laterBlockRows(4, 2, 0); }),
              "a block at a later position needs a positive window, length and start; got 4, 2, 0");
}

// Each ring row carries its position as its value, so the ring reads as the positions it holds.
tensor::array positionRows(std::int64_t first, std::int64_t count) {
    std::vector<float> v;
    for (std::int64_t p = first; p < first + count; ++p) v.push_back(static_cast<float>(p));
    return tensor::array(v.data(), {static_cast<int>(count), 1}, tensor::float32);
}

std::vector<std::int64_t> heldPositions(const tensor::array& ring) {
    std::vector<std::int64_t> out;
    // Positions here stay far below the limit of exact integers in float32, so the way through
    // float and double loses nothing, and the -1 of an unwritten slot survives too.
    for (const double v : hostDoubles(ring)) out.push_back(static_cast<std::int64_t>(v));
    return out;
}

// Exact: rings after prefills, later blocks and decodes hold the most recent position per slot.
TEST(V41WindowRingTest, RingsHoldTheMostRecentPositionOfEverySlot) {
    namespace F = DeepSeekV41AttentionForward;
    for (std::int64_t W : {1, 3, 4})
        for (std::int64_t T : {1, 2, 4, 7}) {
            // Filled with -1 so that a slot the prefill did not reach stays visible: with W = 4
            // and T = 1 the ring must read 0, -1, -1, -1.
            const tensor::array empty = tensor::full({static_cast<int>(W), 1}, -1.0f);
            tensor::array ring = F::ringAfterPrefill(empty, positionRows(0, T), W);
            // The reference is given the newest position held, not a count, hence T - 1 after T
            // tokens, then T after the decode and T + 3 after the block of three.
            EXPECT_EQ(heldPositions(ring), v41reference::ringPositions(W, T - 1)) << W << " " << T;
            // One decode token, then a later block of 3.
            ring = F::replacingRow(ring, T % W, positionRows(T, 1));
            EXPECT_EQ(heldPositions(ring), v41reference::ringPositions(W, T)) << W << " " << T << " decode";
            // Three rows are more than a window of 1 holds, exactly fill a window of 3 and leave
            // one older row in a window of 4. In the first case only the block's last position may
            // remain.
            ring = F::ringAfterBlock(ring, positionRows(T + 1, 3), W, T + 1);
            EXPECT_EQ(heldPositions(ring), v41reference::ringPositions(W, T + 3)) << W << " " << T << " later";
        }
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::ringAfterPrefill(tensor::zeros({3, 2}), positionRows(0, 2), 4);
              }),
              "the window ring is [3, 2] against a window of 4");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)F::ringAfterBlock(tensor::zeros({4, 2}), positionRows(0, 2), 4, 0);
              }),
              "the window ring is [4, 2] against a window of 4");
}

// The replaced row takes the ring's type and the ring its shape; every other row stays, at each
// end of the ring and inside it.
TEST(V41WindowRingTest, ReplacingARowKeepsTheRingsTypeShapeAndOtherRows) {
    namespace F = DeepSeekV41AttentionForward;
    const std::vector<float> held{0, 1, 2, 3, 4, 5};
    const tensor::array ring = tensor::astype(tensor::array(held.data(), {3, 2}, tensor::float32), tensor::bfloat16);
    // The new row comes as float32 while the ring is bfloat16. Both 8.5 and 9.5 are exact in
    // bfloat16, so the conversion cannot blur the equality check below.
    const std::vector<float> fresh{8.5f, 9.5f};
    const tensor::array row(fresh.data(), {1, 2}, tensor::float32);
    const std::vector<std::vector<double>> expected{
        {8.5, 9.5, 2, 3, 4, 5}, {0, 1, 8.5, 9.5, 4, 5}, {0, 1, 2, 3, 8.5, 9.5}};
    for (std::int64_t k = 0; k < 3; ++k) {
        const tensor::array replaced = F::replacingRow(ring, k, row);
        EXPECT_EQ(replaced.dtype(), tensor::bfloat16) << k;
        EXPECT_EQ(replaced.shape(), ring.shape()) << k;
        EXPECT_EQ(hostDoubles(replaced), expected[static_cast<std::size_t>(k)]) << k;
    }
}

}  // namespace
}  // namespace corvane
