/*
 * Checks rotary frequency tables, the rotation applied with them, and the index lists for window
 * and compressed attention. Frequencies come from DeepSeekV4RotaryParameters::make and are passed
 * with one position per sequence row to DeepSeekV4Rotary::apply, whose output is compared with
 * v4reference and then rotated back. Index lists are small enough to be written out by hand, with
 * -1 marking an unused slot. Refusal tests compare whole messages, including the prefix that
 * separates attention input from index input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4Rotary.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

using Lists = DeepSeekV4IndexLists;

// Takes the callable by its own type and returns the message of a DeepSeekV4Error, or "no error"
// when the call completes. Other exceptions pass through and fail the test.
template <typename Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

TEST(DeepSeekV4RotaryParametersTest, UncorrectedTableIsPlainInverseFrequencies) {
    // The original length 0 switches the correction off, so the factor 4 must leave no trace: the
    // table is 1, 0.1, 0.01, 0.001. The comparison is exact, so rewriting the formula in a
    // mathematically equal form could break it.
    const auto p = DeepSeekV4RotaryParameters::make(8, 0, 10000, 4, 32, 1);
    ASSERT_EQ(p.frequencies.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(p.frequencies[k], 1 / std::pow(10000.0, 2.0 * k / 8));
    // The smallest legal dimension has a single pair, and its frequency is 1 whatever the base.
    EXPECT_EQ(DeepSeekV4RotaryParameters::make(2, 0, 10000, 1, 1, 1).frequencies, std::vector<double>{1.0});
}

TEST(DeepSeekV4RotaryParametersTest, CorrectedTableMatchesReference) {
    const auto p = DeepSeekV4RotaryParameters::make(64, 4096, 160000, 16, 32, 1);
    const auto ref = v4reference::rotaryFrequencies(64, 4096, 160000, 16, 32, 1);
    ASSERT_EQ(p.frequencies.size(), ref.size());
    // The tolerance scales with each entry, so the slowest frequencies are held as tightly as the
    // first one, to a few units in the last place.
    for (std::size_t k = 0; k < ref.size(); ++k) EXPECT_NEAR(p.frequencies[k], ref[k], 1e-15 * ref[k]) << k;
    // High-frequency pairs keep their value, the slowest are divided by the factor.
    EXPECT_EQ(p.frequencies.front(), 1.0);
    // Dimension 64 gives 32 pairs; the last has k = 31, hence the exponent -62/64.
    EXPECT_DOUBLE_EQ(p.frequencies.back(), std::pow(160000.0, -62.0 / 64) / 16);
}

TEST(DeepSeekV4RotaryParametersTest, Refusals) {
    struct Case {
        const char* name;
        std::int64_t dimension, length;
        double base, factor, fast, slow;
        const char* message;
    };
    // Base 1 is refused although it is positive, because its logarithm is 0 and the correction
    // range divides by it. A NaN factor needs a check of its own kind, since every ordered
    // comparison with NaN is false. The overflow cases need the nonzero length 4096 to reach the
    // correction; the huge slow count drives the bound to about -1.2e19, below the 64-bit minimum
    // of -9.2e18.
    const Case cases[] = {
        {"odd dimension", 3, 0, 10000, 1, 1, 1, "rotary dimension must be positive and even, got 3"},
        {"zero dimension", 0, 0, 10000, 1, 1, 1, "rotary dimension must be positive and even, got 0"},
        {"negative length", 8, -1, 10000, 1, 1, 1, "original rotary sequence length cannot be negative"},
        {"base one", 8, 0, 1, 1, 1, 1, "rotary base, factor, and correction rotations must be finite and positive"},
        {"base below one", 8, 0, 0.5, 1, 1, 1,
         "rotary base, factor, and correction rotations must be finite and positive"},
        {"nan factor", 8, 0, 10000, NAN, 1, 1,
         "rotary base, factor, and correction rotations must be finite and positive"},
        {"zero beta", 8, 0, 10000, 1, 0, 1,
         "rotary base, factor, and correction rotations must be finite and positive"},
        // The smallest base above 1 with a tiny fast rotation count: the low bound is about 1.3e19.
        {"bounds overflow", 8, 4096, std::nextafter(1.0, 2.0), 1, 1e-300, 1, "rotary correction range overflows Int"},
        {"bounds overflow below", 8, 4096, std::nextafter(1.0, 2.0), 1, 1, 1e300,
         "rotary correction range overflows Int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            refusal([&] { DeepSeekV4RotaryParameters::make(c.dimension, c.length, c.base, c.factor, c.fast, c.slow); }),
            std::string("invalid DeepSeek V4 attention input: ") + c.message);
    }
}

TEST(DeepSeekV4RotaryTest, RotatesAdjacentPairsAsTheReference) {
    const auto p = DeepSeekV4RotaryParameters::make(16, 4096, 10000, 8, 32, 1);
    // Five sequence rows of three vectors each; the reference sees them as 15 flat rows.
    const auto x = v4test::seeded(7, {5, 3, 16});
    const std::vector<std::int64_t> positions{0, 1, 7, 300, 4095};
    const tensor::array out = DeepSeekV4Rotary::apply(x.array, positions, p, false);
    std::vector<std::int64_t> rowPositions;
    // The three vectors of a sequence row share its position, so each position is repeated three
    // times: 0, 0, 0, 1, 1, 1, 7 and so on. The order must match the row-major flattening of x.
    for (auto q : positions)
        for (int h = 0; h < 3; ++h) rowPositions.push_back(q);
    EXPECT_LE(v4test::relativeDifference(out, v4reference::rotateTails(x.matrix, rowPositions, p.frequencies, false)),
              1e-6);
    // The last argument reverses the rotation, so applying it to the output must give back the
    // input within rounding.
    const tensor::array back = DeepSeekV4Rotary::apply(out, positions, p, true);
    EXPECT_LE(v4test::relativeDifference(back, x.matrix), 1e-6);
}

TEST(DeepSeekV4RotaryTest, TwoElementTailAndDtype) {
    const auto p = DeepSeekV4RotaryParameters::make(2, 0, 10000, 1, 1, 1);
    // With frequency 1 and position 3 the angle is 3 radians, and (0.5, -2) turns into about
    // (-0.213, 2.051). Near 2 a bfloat16 step is 1/64, so rounding alone can cost 0.0078, which is
    // why the tolerance is 1e-2. The dtype check ensures the result is not left in a wider type.
    const tensor::array x = tensor::array({0.5f, -2.0f}, {1, 2}, tensor::bfloat16);
    const tensor::array out = DeepSeekV4Rotary::apply(x, {3}, p, false);
    EXPECT_EQ(out.dtype(), tensor::bfloat16);
    const auto values = v4test::hostDoubles(out);
    EXPECT_NEAR(values[0], 0.5 * std::cos(3.0) + 2 * std::sin(3.0), 1e-2);
    EXPECT_NEAR(values[1], 0.5 * std::sin(3.0) - 2 * std::cos(3.0), 1e-2);
}

TEST(DeepSeekV4RotaryTest, Refusals) {
    const auto p = DeepSeekV4RotaryParameters::make(4, 0, 10000, 1, 1, 1);
    const std::string prefix = "invalid DeepSeek V4 attention input: ";
    EXPECT_EQ(
        refusal([&] {
            // Two sequence rows with a single position: it is refused, not broadcast.
            DeepSeekV4Rotary::apply(tensor::zeros({2, 4}), {0}, p, false);
        }),
        prefix +
            "rotary input must be [sequence, ..., 4] with one position per sequence row; got [2, 4] and 1 positions");
    EXPECT_EQ(refusal([&] {
                  DeepSeekV4Rotary::apply(tensor::zeros({2, 4}, tensor::int32), {0, 1}, p, false);
              }),
              prefix + "rotary input must have a real floating-point dtype, got int32");
    EXPECT_EQ(refusal([&] {
                  // The count of positions is right here, so the negative value itself is what
                  // gets refused.
                  DeepSeekV4Rotary::apply(tensor::zeros({2, 4}), {0, -1}, p, false);
              }),
              prefix + "rotary positions cannot be negative");
    // Dimension 2 has only the frequency 1, so the largest 64-bit position still gives a finite
    // angle and a large position alone is no reason to refuse.
    const auto fast = DeepSeekV4RotaryParameters::make(2, 0, 10000, 1, 1, 1);
    EXPECT_EQ(
        refusal([&] {
            DeepSeekV4Rotary::apply(tensor::zeros({1, 2}), {std::numeric_limits<std::int64_t>::max()}, fast, false);
        }),
        "no error");  // 9.2e18 · 1 is finite
}

TEST(DeepSeekV4AttentionIndicesTest, Tables) {
    struct Case {
        const char* name;
        Lists got;
        Lists expected;
    };
    using namespace DeepSeekV4AttentionIndices;
    // Arguments of window are size, length and start. From start 0, row t lists up to the last
    // size tokens ending at t. In decoding the slots form a ring, listed oldest first: at position
    // 5 with size 4 the newest token sits in slot 5 mod 4 = 1, so the row is 2, 3, 0, 1. For
    // compressed the arguments are ratio, length, start and offset, and position p sees (p + 1) /
    // 4 entries: position 7 with offset 5 sees 5 and 6.
    const Case cases[] = {
        {"window 4 length 3", window(4, 3, 0), {{0, -1, -1}, {0, 1, -1}, {0, 1, 2}}},
        {"window 2 length 4", window(2, 4, 0), {{0, -1}, {0, 1}, {1, 2}, {2, 3}}},
        {"decode start 2", window(4, 1, 2), {{0, 1, 2, -1}}},
        {"decode start 3", window(4, 1, 3), {{0, 1, 2, 3}}},
        {"decode start 5", window(4, 1, 5), {{2, 3, 0, 1}}},
        {"compressed short prompt", compressed(4, 3, 0, 0), {{}, {}, {}}},
        {"compressed 9 rows",
         compressed(4, 9, 0, 10),
         {{-1, -1}, {-1, -1}, {-1, -1}, {10, -1}, {10, -1}, {10, -1}, {10, -1}, {10, 11}, {10, 11}}},
        {"compressed decode 2", compressed(4, 1, 2, 0), {{}}},
        {"compressed decode 7", compressed(4, 1, 7, 5), {{5, 6}}},
    };
    // The lists were already computed while the table was built, so an exception from window or
    // compressed would surface before this loop and without a case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(DeepSeekV4AttentionIndicesTest, Refusals) {
    using namespace DeepSeekV4AttentionIndices;
    const std::string prefix = "invalid DeepSeek V4 index input: ";
    EXPECT_EQ(refusal([] { window(0, 1, 0); }),
              prefix + "window size and sequence length must be positive and start position nonnegative");
    // Several tokens at once are accepted only from start 0; with a later start the length must be
    // 1.
    EXPECT_EQ(refusal([] { window(4, 2, 5); }), prefix + "incremental window indexing accepts exactly one token");
    EXPECT_EQ(
        refusal([] { compressed(4, 1, -1, 0); }),
        prefix + "compression ratio and sequence length must be positive; position and offset must be nonnegative");
    EXPECT_EQ(refusal([] { compressed(4, 2, 5, 0); }),
              prefix + "incremental compressed indexing accepts exactly one token");
    // The number of visible entries depends on position + 1, which does not fit when the position
    // is already the maximum.
    EXPECT_EQ(refusal([] { compressed(4, 1, std::numeric_limits<std::int64_t>::max(), 0); }),
              prefix + "compressed position overflows Int");
    // With ratio 1, position 3 sees four entries. Starting at the maximum minus 1, the third index
    // would already be out of range, although offset and position are each valid.
    EXPECT_EQ(refusal([] { compressed(1, 1, 3, std::numeric_limits<std::int64_t>::max() - 1); }),
              prefix + "cache index overflows Int");
}

}  // namespace
}  // namespace corvane
