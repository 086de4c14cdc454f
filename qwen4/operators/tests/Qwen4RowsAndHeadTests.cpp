// Affine rows, embedding, streams, head and greedy against the float64 reference, and their
// refusals with the exact messages.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4AffineRows.hpp"
#include "qwen4/operators/Qwen4Embedding.hpp"
#include "qwen4/operators/Qwen4Head.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenOperatorReference.hpp"

namespace corvane {
namespace {

using namespace qwen4opstest;
using Bytes = std::vector<std::uint8_t>;

// Seeded row bytes of a matrix: random codes, BF16 scales in [0.01, 0.05), biases in [-0.1, 0.1).
struct RowBytes {
    // The constructor sizes the byte vectors from these four, and every method reads them again,
    // so they must keep describing the same bytes.
    std::int64_t rows, values, bits, groupSize;
    Bytes packed, scales, biases;

    // Expects values * bits to fill whole bytes and groupSize to divide values; the divisions
    // below would otherwise drop a remainder.
    RowBytes(std::int64_t rowCount, std::int64_t valueCount, std::int64_t width, std::int64_t group, std::uint32_t seed)
        : rows(rowCount), values(valueCount), bits(width), groupSize(group) {
        std::mt19937 engine(seed);
        // Two rows of 64 values at 4 bits take 2 * 64 * 4 / 8 = 64 bytes.
        packed.resize(static_cast<size_t>(rows * values * bits / 8));
        // Every bit pattern is a valid run of codes, so the low byte of each draw can be used as
        // it is.
        for (auto& byte : packed) byte = static_cast<std::uint8_t>(engine());
        // One scale and one bias per group: 2 * 64 / 32 = 4 groups, so 8 bytes of each.
        const auto groups = static_cast<size_t>(rows * values / groupSize);
        const auto put = [&](Bytes& into, double low, double high) {
            std::uniform_real_distribution<double> d(low, high);
            for (size_t i = 0; i < groups; ++i) {
                // A bfloat16 is the upper half of a float32. Once the value is rounded to bfloat16
                // the lower 16 bits are zero, so keeping bytes 2 and 3, low byte first, loses
                // nothing: 1.0f is 0x3F800000 and gives 0x80, 0x3F.
                const auto word =
                    std::bit_cast<std::uint32_t>(static_cast<float>(qwenreference::roundToBFloat16(d(engine))));
                into.push_back(static_cast<std::uint8_t>(word >> 16));
                into.push_back(static_cast<std::uint8_t>(word >> 24));
            }
        };
        // Codes, scales and biases are drawn from one engine in this order, so reordering the
        // draws changes the data of every seed.
        put(scales, 0.01, 0.05);
        put(biases, -0.1, 0.1);
    }
    // Reads the byte vectors as they are at the time of the call, so a test can damage them first
    // and see the refusal.
    AffineWeights weights() const {
        return Qwen4AffineRows::weights(packed, scales, biases, rows, values, bits, groupSize);
    }
    std::vector<double> reference() const {
        return qwenreference::affineRows(packed, scales, biases, rows, values, bits, groupSize);
    }
    // Cuts the same bytes into one page per row, in rising row order, so that both ways of
    // building the weights can be compared.
    std::vector<EngramRowPageContainer::AffineRow> pages() const {
        std::vector<EngramRowPageContainer::AffineRow> out;
        // For 64 values at 4 bits in groups of 32 a row has 32 packed bytes and 4 bytes each of
        // scales and biases. The factor 2 is the size of a bfloat16.
        const auto rowBytes = values * bits / 8, groupBytes = 2 * values / groupSize;
        for (std::int64_t r = 0; r < rows; ++r) {
            EngramRowPageContainer::AffineRow page;
            page.row = static_cast<std::uint64_t>(r);
            page.packed.assign(packed.begin() + r * rowBytes, packed.begin() + (r + 1) * rowBytes);
            page.scales.assign(scales.begin() + r * groupBytes, scales.begin() + (r + 1) * groupBytes);
            page.biases.assign(biases.begin() + r * groupBytes, biases.begin() + (r + 1) * groupBytes);
            out.push_back(std::move(page));
        }
        return out;
    }
    // The scale dtype is only a label on the layout: passing another one leaves the bytes of
    // pages() unchanged, which the refusal test relies on.
    EngramRowPageContainer::AffineLayout layout(TileScaleDType scaleDType = TileScaleDType::bfloat16) const {
        EngramRowPageContainer::AffineLayout l;
        l.rowValues = values;
        l.bits = bits;
        l.groupSize = groupSize;
        l.scaleDType = scaleDType;
        return l;
    }
};

std::vector<double> roundedToBFloat16(std::vector<double> values) {
    for (auto& v : values) v = qwenreference::roundToBFloat16(v);
    return values;
}

struct WidthCase {
    const char* name;
    std::int64_t bits;
    std::int64_t groupSize;
    std::int64_t values;
};

class Qwen4AffineRowsReference : public ::testing::TestWithParam<WidthCase> {};

// Dequantizes one set of bytes in float32 and in the dtype of its scales, then rebuilds the
// weights from row pages and expects the same values.
TEST_P(Qwen4AffineRowsReference, DequantizeUnderBothModes) {
    const auto& c = GetParam();
    const RowBytes bytes(5, c.values, c.bits, c.groupSize, 21);
    const auto expected = bytes.reference();
    const auto w = bytes.weights();
    EXPECT_EQ(w.outFeatures(), 5);
    EXPECT_EQ(w.inFeatures(), c.values);

    const auto wide = Qwen4AffineRows::dequantize(w, Qwen4RowDequantization::float32);
    EXPECT_EQ(wide.dtype(), tensor::float32);
    EXPECT_EQ(wide.shape(), (tensor::Shape{5, static_cast<int>(c.values)}));
    expectNear(valuesOf(wide), expected, 1e-6, 1e-7);

    const auto narrow = Qwen4AffineRows::dequantize(w, Qwen4RowDequantization::scaleDType);
    EXPECT_EQ(narrow.dtype(), tensor::bfloat16);
    // In bfloat16 the product scale * q may round before the bias is added, and the sum rounds:
    // half a step of the largest product plus one step of the result.
    const double largestProduct = 0.05 * static_cast<double>((1 << c.bits) - 1);
    // The 0.05 in largestProduct is the upper end of the scales drawn by RowBytes and must move
    // with it. At 4 bits the largest code is 15, the product 0.75 and the absolute allowance about
    // 0.0015. It is needed where product and bias nearly cancel and a relative bound alone would
    // be too tight.
    expectNear(valuesOf(narrow), roundedToBFloat16(expected), 0x1p-7, largestProduct * 0x1p-9);

    // The same rows as row pages.
    const auto paged = Qwen4AffineRows::weights(bytes.pages(), bytes.layout());
    // No tolerance: both sources hold the same bytes, so the float32 results must be identical.
    EXPECT_EQ(valuesOf(Qwen4AffineRows::dequantize(paged, Qwen4RowDequantization::float32)), valuesOf(wide));
}

// Each row fills whole 32-bit words, for example 96 * 3 = 288 bits or 9 words. At 3 and 6 bits
// some codes cross a byte border, which can't happen at 2, 4 or 8.
INSTANTIATE_TEST_SUITE_P(Widths, Qwen4AffineRowsReference,
                         ::testing::Values(WidthCase{"fourBits", 4, 32, 64}, WidthCase{"threeBits", 3, 32, 96},
                                           WidthCase{"eightBits", 8, 64, 128}, WidthCase{"twoBits", 2, 32, 64},
                                           WidthCase{"sixBits", 6, 32, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4RowDequantization, RawValues) {
    EXPECT_EQ(rawValue(Qwen4RowDequantization::scaleDType), "scale-dtype");
    EXPECT_EQ(rawValue(Qwen4RowDequantization::float32), "float32");
}

TEST(Qwen4Embedding, LookupMatchesTheReferenceRowsAndStreamsCopyThem) {
    const RowBytes bytes(7, 64, 4, 32, 31);
    const auto table = bytes.reference();
    // Out of order and with 3 twice, so the lookup must follow the ids and not the table, and
    // repeat a row when asked.
    const std::vector<std::int32_t> ids{3, 0, 6, 3};
    const tensor::array idArray(ids.data(), {4}, tensor::int32);
    const auto rows = Qwen4Embedding::lookup(idArray, bytes.weights(), Qwen4RowDequantization::float32);
    std::vector<double> expected;
    // Row id of the flat reference table starts at id * 64.
    for (const auto id : ids) expected.insert(expected.end(), table.begin() + id * 64, table.begin() + (id + 1) * 64);
    expectNear(valuesOf(rows), expected, 1e-6, 1e-7);

    const auto streams = Qwen4Embedding::streams(rows, 3);
    // Three streams of 64 values lie side by side in the last axis, which becomes 192 wide; the
    // four positions stay.
    EXPECT_EQ(streams.shape(), (tensor::Shape{4, 192}));
    const auto widened = valuesOf(streams);
    const auto plain = valuesOf(rows);
    for (size_t t = 0; t < 4; ++t) {
        for (size_t s = 0; s < 3; ++s) {
            // Stream s of position t starts at t * 192 + s * 64. For t = 1, s = 2, d = 5 that is
            // element 325, which must equal element 69 of the plain rows. ASSERT stops at the
            // first mismatch instead of reporting up to 768 of them.
            for (size_t d = 0; d < 64; ++d) ASSERT_EQ(widened[t * 192 + s * 64 + d], plain[t * 64 + d]);
        }
    }
}

// Splits the head over windows of 3 and 2 rows. The unequal sizes make a swapped or misplaced
// window visible in the joined logits.
TEST(Qwen4Head, WindowsJoinInOrderAndMatchTheReference) {
    const RowBytes first(3, 64, 4, 32, 41), second(2, 64, 4, 32, 42);
    const auto hidden = seededValues(2 * 64, 43);
    const auto logits = Qwen4Head::logits(arrayOf(hidden, {2, 64}), {first.weights(), second.weights()});
    EXPECT_EQ(logits.shape(), (tensor::Shape{2, 5}));
    const auto a = qwenreference::matmulTransposed(hidden, first.reference(), 64);
    const auto b = qwenreference::matmulTransposed(hidden, second.reference(), 64);
    std::vector<double> expected;
    for (size_t t = 0; t < 2; ++t) {
        // The reference results are separate row-major blocks, 2 x 3 and 2 x 2, so they are
        // interleaved per position: position 1 takes a[3..5] and then b[2..3].
        expected.insert(expected.end(), a.begin() + t * 3, a.begin() + (t + 1) * 3);
        expected.insert(expected.end(), b.begin() + t * 2, b.begin() + (t + 1) * 2);
    }
    expectNear(valuesOf(logits), expected, 1e-5, 1e-5);
    // The overload for a single set of weights must give the first window's logits alone.
    expectNear(valuesOf(Qwen4Head::logits(arrayOf(hidden, {2, 64}), first.weights())), a, 1e-5, 1e-5);
}

struct GreedyCase {
    const char* name;
    // All rows one after another; the width is the number of values divided by rows, so it must
    // divide evenly.
    std::vector<float> values;
    std::int64_t rows;
    std::vector<std::int64_t> tokens;
};

class Qwen4Greedy : public ::testing::TestWithParam<GreedyCase> {};

// The host overload, the array overload and the reference must each give the written tokens, so
// the rules for ties and NaN can't differ between them.
TEST_P(Qwen4Greedy, FirstStrictMaximumOnHostAndArrayAndReference) {
    const auto& c = GetParam();
    EXPECT_EQ(Qwen4Head::greedy(c.values, c.rows), c.tokens);
    const auto width = static_cast<int>(c.values.size() / static_cast<size_t>(c.rows));
    const tensor::array logits(c.values.data(), {static_cast<int>(c.rows), width}, tensor::float32);
    EXPECT_EQ(Qwen4Head::greedy(logits), c.tokens);
    EXPECT_EQ(qwenreference::greedy(std::vector<double>(c.values.begin(), c.values.end()), width), c.tokens);
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The expected tokens follow from starting at index 0 and moving only to a strictly greater value.
// In {1, 3, 3, 2, 0} the second 3 isn't greater, so 1 stays. No comparison with NaN is true, so a
// leading NaN is never replaced and an inner one never wins. Indices restart in each row: {0, 2,
// 1} gives 1 and {5, 4, 5} gives 0.
INSTANTIATE_TEST_SUITE_P(Rules, Qwen4Greedy,
                         ::testing::Values(GreedyCase{"widthOne", {4}, 1, {0}},
                                           GreedyCase{"tieKeepsLowest", {1, 3, 3, 2, 0}, 1, {1}},
                                           GreedyCase{"leadingNaN", {nan, 9, 9, 9, 9}, 1, {0}},
                                           GreedyCase{"innerNaN", {0, nan, -1}, 1, {0}},
                                           GreedyCase{"allMinusInfinity", {-inf, -inf}, 1, {0}},
                                           GreedyCase{"rowsEach", {0, 2, 1, 5, 4, 5}, 2, {1, 0}},
                                           // One float32 step above a tie wins.
                                           GreedyCase{"oneStepGap", {1, std::nextafter(1.0f, 2.0f)}, 1, {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4Greedy, OneBFloat16StepDecides) {
    // 1 + 2^-7 is the next bfloat16 after 1, so both values survive the conversion. If they were
    // merged, the tie would give token 0.
    const std::vector<double> values{1.0, 1.0 + 0x1p-7};
    const auto logits = arrayOf(values, {1, 2}, tensor::bfloat16);
    EXPECT_EQ(Qwen4Head::greedy(logits), std::vector<std::int64_t>{1});
}

struct RowsRefusal {
    const char* name;
    std::function<void()> call;
    std::string message;
};

class Qwen4RowsRefusals : public ::testing::TestWithParam<RowsRefusal> {};

TEST_P(Qwen4RowsRefusals, RefuseWithTheRule) { EXPECT_EQ(operatorInputMessage(GetParam().call), GetParam().message); }

// Two rows with 64 packed, 8 scale and 8 bias bytes. The expected messages below quote these
// sizes, so changing the arguments means changing the messages.
RowBytes smallRows() { return RowBytes(2, 64, 4, 32, 51); }

// In valuesNotWholeWords a row has 400 bits, which is 12.5 words of 32 bits. Its 200 packed bytes
// don't fit one such row either, yet the message names the shape, so the shape is judged before
// the byte counts.
INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen4RowsRefusals,
    ::testing::Values(
        RowsRefusal{"valuesNotWholeWords",
                    [] { Qwen4AffineRows::weights(Bytes(200), Bytes(8), Bytes(8), 1, 100, 4, 50); },
                    "1 affine rows of 100 values at 4 bits, group 50"},
        RowsRefusal{"zeroRows", [] { Qwen4AffineRows::weights(Bytes(), Bytes(), Bytes(), 0, 64, 4, 32); },
                    "0 affine rows of 64 values at 4 bits, group 32"},
        RowsRefusal{"valuesBitsOverflow",
                    [] {
                        // 2^62 values at 8 bits are 2^65 bits, beyond 64-bit range. Wrapped to 64
                        // bits the product would be 0 and would agree with the empty byte vectors,
                        // so the overflow has to be caught before the sizes are compared.
                        Qwen4AffineRows::weights(Bytes(), Bytes(), Bytes(), 1, std::int64_t{1} << 62, 8,
                                                 std::int64_t{1} << 30);
                    },
                    "1 affine rows of 4611686018427387904 values at 8 bits, group 1073741824"},
        RowsRefusal{"biasOneByteShort",
                    [] {
                        auto b = smallRows();
                        b.biases.pop_back();
                        b.weights();
                    },
                    "affine rows: 64 packed, 8 scale and 7 bias bytes for 2 rows of 64 values"},
        RowsRefusal{"pagesFloat16Scales",
                    [] {
                        // A float16 scale also takes two bytes, so the byte counts still fit and
                        // only the layout's label can give the mismatch away.
                        const auto b = smallRows();
                        Qwen4AffineRows::weights(b.pages(), b.layout(TileScaleDType::float16));
                    },
                    "affine row pages carry BF16 scales, got float16"},
        RowsRefusal{"noPages", [] { Qwen4AffineRows::weights({}, smallRows().layout()); },
                    "0 affine rows of 64 values at 4 bits, group 32"},
        RowsRefusal{"pageBiasOneByteLong",
                    [] {
                        const auto b = smallRows();
                        auto pages = b.pages();
                        // The message counts bytes over all pages: 4 from the first and 5 from the
                        // second give 9 bias bytes.
                        pages[1].biases.push_back(0);
                        Qwen4AffineRows::weights(pages, b.layout());
                    },
                    "affine rows: 64 packed, 8 scale and 9 bias bytes for 2 rows of 64 values"},
        RowsRefusal{"idsTwoAxes",
                    [] {
                        // The ids are in range and there are four of them, but a leading axis of 1
                        // isn't dropped silently.
                        Qwen4Embedding::lookup(arrayOf({0, 1, 0, 1}, {1, 4}), smallRows().weights(),
                                               Qwen4RowDequantization::float32);
                    },
                    "embedding: ids [1, 4] must be [T] of a single table"},
        RowsRefusal{"streamsZero",
                    [] {
                        Qwen4Embedding::streams(arrayOf(std::vector<double>(8, 0), {2, 4}), 0);
                    },
                    "streams: embedded [2, 4], count 0"},
        RowsRefusal{"headHiddenWidth",
                    [] {
                        Qwen4Head::logits(arrayOf(std::vector<double>(7, 0), {1, 7}), smallRows().weights());
                    },
                    "head: hidden [1, 7], head in 64"},
        RowsRefusal{"headWindowWidth",
                    [] {
                        // Same mismatch through the overload for several windows, which must give
                        // the same message as the one for a single head.
                        Qwen4Head::logits(arrayOf(std::vector<double>(7, 0), {1, 7}),
                                          std::vector<AffineWeights>{smallRows().weights()});
                    },
                    "head: hidden [1, 7], head in 64"},
        RowsRefusal{"headNoWindows",
                    [] {
                        // The type is spelled out to select the overload for windows. The hidden
                        // width of 64 is an ordinary one, so the empty list is the only thing to
                        // refuse.
                        Qwen4Head::logits(arrayOf(std::vector<double>(64, 0), {1, 64}), std::vector<AffineWeights>{});
                    },
                    "head: no tiles"},
        RowsRefusal{"greedyUneven", [] { Qwen4Head::greedy(std::vector<float>(10, 0.0f), 3); },
                    "greedy: 10 logits in 3 rows"},
        RowsRefusal{"greedyOneAxis",
                    [] {
                        Qwen4Head::greedy(arrayOf({1, 2}, {2}));
                    },
                    "greedy: logits [2]"},
        RowsRefusal{"greedyEmptyRows",
                    [] {
                        // Three rows without values have no index to return, so the shape itself
                        // is refused.
                        Qwen4Head::greedy(arrayOf({}, {3, 0}));
                    },
                    "greedy: logits [3, 0]"},
        RowsRefusal{"greedyNoRows",
                    [] {
                        // With no rows the message is worded like the host overload's in
                        // greedyUneven, counting logits and rows, and not like the shape messages
                        // of the two cases above.
                        Qwen4Head::greedy(arrayOf({}, {0, 4}));
                    },
                    "greedy: 0 logits in 0 rows"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
