/*
 * Holds the FP8 and FP4 activation round trips, their block scales and the block-FP8 linear layer
 * to the host-side results of v4reference. Inputs are built once as float32 and handed to both
 * sides, the reference taking them widened to double, so a difference can only come from the
 * arithmetic. Rounding results must match bit for bit in value, while matrix products get a
 * relative tolerance of 1e-5. The remaining tests pin exact refusal messages and check that the
 * finiteness sweep is booked even when it ends in an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace FP8 = DeepSeekV4FP8ActivationReference;
namespace FP4 = DeepSeekV4FP4ActivationReference;

// Turns a refusal into a string so that a test can compare the full message. Only DeepSeekV4Error
// is translated; another exception type leaves the helper and fails the test. The "no error"
// result doubles as the expected value where a call must be accepted.
std::string quantRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

tensor::array floats(const std::vector<float>& values) {
    return tensor::array(values.data(), {static_cast<int>(values.size())}, tensor::float32);
}

// Every non-negative E4M3 magnitude, each midpoint between neighbours, and a million seeded values
// spread over every binade of the grid.
std::vector<float> e4m3Probes() {
    std::vector<float> probes;
    std::vector<double> grid;
    // Code 0x7F is NaN in E4M3, so the loop stops at 0x7E, which decodes to 448. That gives 127
    // grid values in ascending order, which the midpoint step relies on.
    for (int code = 0; code < 0x7F; ++code) grid.push_back(v4reference::decodeE4M3(static_cast<std::uint8_t>(code)));
    for (std::size_t i = 0; i < grid.size(); ++i) {
        probes.push_back(static_cast<float>(grid[i]));
        // Midpoints are where ties-to-even matters. They need just one more significand bit than
        // the grid, so the cast to float is exact and the probe stays a true tie.
        if (i + 1 < grid.size()) probes.push_back(static_cast<float>((grid[i] + grid[i + 1]) / 2));
    }
    std::mt19937 engine(1234);
    // The range starts at 2^-12, below the 2^-10 tie between zero and the smallest subnormal 2^-9,
    // so values that round to zero are covered too. It ends at the largest grid value, so no probe
    // depends on what happens above 448.
    std::uniform_real_distribution<double> exponent(-12, std::log2(448.0));
    for (int i = 0; i < 1000000; ++i) probes.push_back(static_cast<float>(std::exp2(exponent(engine))));
    return probes;
}

TEST(DeepSeekQuantizationTest, E4M3RoundingIsIdenticalToNearestCode) {
    const std::vector<float> probes = e4m3Probes();
    const auto ours = v4test::hostDoubles(FP8::roundToE4M3(floats(probes)));
    // Counting mismatches gives one failure with a total instead of up to a million separate ones.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < probes.size(); ++i)
        if (ours[i] != v4reference::nearestE4M3(probes[i])) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

TEST(DeepSeekQuantizationTest, E4M3EdgeValues) {
    struct Case {
        const char* name;
        float in;
        double out;
    };
    // The first four inputs are exact ties, settled by the even mantissa. 1.0625 lies between 1.0
    // (mantissa 0) and 1.125 (mantissa 1) and goes down; 1.1875 lies between 1.125 and 1.25
    // (mantissa 2) and goes up. 447 is no tie: its neighbours are 416 and 448, and 448 is nearer.
    const Case cases[] = {
        {"2^-10 to zero", std::ldexp(1.0f, -10), 0},
        {"1.5·2^-9 ties to even", 1.5f * std::ldexp(1.0f, -9), std::ldexp(1.0, -8)},
        {"1.0625", 1.0625f, 1.0},
        {"1.1875", 1.1875f, 1.25},
        {"447", 447.0f, 448.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v4test::hostDoubles(FP8::roundToE4M3(floats({c.in})))[0], c.out);
    }
}

TEST(DeepSeekQuantizationTest, RoundTripsAreIdenticalToTheReference) {
    // A million values in blocks whose magnitudes span many binades.
    std::mt19937 engine(99);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::uniform_int_distribution<int> binade(-20, 20);
    // 1000000 / 64 is 15625 with no remainder, so the matrix holds exactly a million values.
    const int rows = 1000000 / 64;
    std::vector<float> values(static_cast<std::size_t>(rows) * 64);
    for (int r = 0; r < rows; ++r) {
        // One power of two from 2^-20 to 2^20 per row, so the values of a block stay comparable in
        // size while block scales differ widely from row to row.
        const float scale = std::ldexp(1.0f, binade(engine));
        for (int c = 0; c < 64; ++c) values[static_cast<std::size_t>(r) * 64 + c] = uniform(engine) * scale;
    }
    const tensor::array x(values.data(), {rows, 64}, tensor::float32);
    // Widening float to double is exact, so the reference sees the same numbers as x.
    const v4reference::Matrix m{rows, 64, std::vector<double>(values.begin(), values.end())};
    // The plain and the compiled path must both equal the reference exactly, which also makes them
    // equal to each other.
    for (const bool compiled : {false, true}) {
        SCOPED_TRACE(compiled ? "compiled" : "plain");
        const auto ours = v4test::hostDoubles(FP8::roundTrip(x, 64, nullptr, true, compiled));
        EXPECT_TRUE(ours == v4reference::fp8RoundTrip(m, 64).values);
    }
    EXPECT_TRUE(v4test::hostDoubles(FP4::roundTrip(x, nullptr, true)) == v4reference::fp4RoundTrip(m).values);
}

TEST(DeepSeekQuantizationTest, ScalesAndGridEdges) {
    struct Case {
        const char* name;
        std::vector<float> block;  // 32 values (padded with zeros)
        bool fp8;
        std::vector<double> expected;  // the first values after the round trip
    };
    // With 449 the ratio 449/448 is just above 1, so the scale becomes 2: 449/2 = 224.5 rounds to
    // 224 and returns as 448, while 1.0 passes through 0.5 unchanged. In the FP4 case the maximum
    // 6 gives scale 1, and 2.5, 0.75 and -0.25 are ties that go to 2, 1 and 0. A result of -0.0
    // would also pass there, since it compares equal to 0.0.
    const Case cases[] = {
        {"fp8 zero block", {0.0f}, true, {0.0}},
        {"fp8 448 keeps grid values", {448.0f, 1.125f, -3.5f}, true, {448.0, 1.125, -3.5}},
        {"fp8 449 scale 2", {449.0f, 1.0f}, true, {448.0, 1.0}},
        {"fp4 six", {6.0f, 2.5f, 2.6f, 0.75f, -0.25f}, false, {6.0, 2.0, 3.0, 1.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> block = c.block;
        // Both round trips need a last dimension divisible by 32. The zero padding cannot raise
        // the block maximum, so the scale depends on the listed values alone.
        block.resize(32, 0.0f);
        const tensor::array x(block.data(), {1, 32}, tensor::float32);
        const auto out = v4test::hostDoubles(c.fp8 ? FP8::roundTrip(x, 32, nullptr, false, false)
                                                   : FP4::roundTrip(x, nullptr, false));
        // Only the listed leading values are compared; the padding is not checked.
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(out[i], c.expected[i]) << i;
    }
    // An all-zero block still gets a positive scale, 2^-22 for FP8 and 2^-126 for FP4, so dividing
    // by it never becomes 0/0.
    EXPECT_EQ(v4test::hostDoubles(FP8::blockScale(tensor::zeros({1, 32})))[0], std::ldexp(1.0, -22));
    EXPECT_EQ(v4test::hostDoubles(FP4::blockScale(tensor::zeros({1, 32})))[0], std::ldexp(1.0, -126));
    EXPECT_EQ(v4test::hostDoubles(FP8::blockScale(tensor::full({1, 32}, tensor::array(449.0f))))[0], 2.0);
    // Exact powers of two stay put, others go up to the next one (0.3 to 0.5), and infinity passes
    // through unchanged.
    const auto scales = v4test::hostDoubles(roundScaleUpToPowerOfTwo(floats({1.0f, 1.5f, 0.3f, INFINITY})));
    EXPECT_EQ(scales, (std::vector<double>{1.0, 2.0, 0.5, INFINITY}));
}

TEST(DeepSeekQuantizationTest, Refusals) {
    const std::string attention = "invalid DeepSeek V4 attention input: ";
    const std::string unsupported = "unsupported DeepSeek V4 architecture: ";
    EXPECT_EQ(quantRefusal([] {
                  FP8::roundTrip(tensor::zeros({2, 48}), 32, nullptr, false, false);
              }),
              attention +
                  "FP8 activation input must be real floating point with a positive last dimension divisible by block "
                  "size 32; got [2, 48] float32");
    // The width 64 is valid here, so the dtype alone causes the refusal.
    EXPECT_EQ(quantRefusal([] {
                  FP8::roundTrip(tensor::zeros({2, 64}, tensor::int32), 32, nullptr, false, false);
              }),
              attention +
                  "FP8 activation input must be real floating point with a positive last dimension divisible by block "
                  "size 32; got [2, 64] int32");
    // The flag after the accounting pointer is true in the tests that expect a non-finite refusal.
    // Shape and dtype refusals above come with it set to false.
    EXPECT_EQ(quantRefusal([] {
                  FP8::roundTrip(tensor::full({1, 32}, tensor::array(NAN)), 32, nullptr, true, false);
              }),
              attention + "FP8 activation input contains a non-finite value");
    EXPECT_EQ(quantRefusal([] {
                  FP4::roundTrip(tensor::zeros({2, 48}), nullptr, false);
              }),
              attention +
                  "FP4 activation input must be real floating point with a positive last dimension divisible by 32; "
                  "got [2, 48] float32");
    EXPECT_EQ(quantRefusal([] {
                  FP4::roundTrip(tensor::full({1, 32}, tensor::array(INFINITY)), nullptr, true);
              }),
              attention + "FP4 activation input contains a non-finite value");
    // These widths are 3, 5 and 7 times 32, so an odd factor beyond a power of two is acceptable.
    for (const int width : {96, 160, 224})
        EXPECT_EQ(quantRefusal([&] { FP4::validate(tensor::zeros({1, width}), true); }), "no error");
    // 1152 is 36 blocks of 32 and passes the divisibility rule, but it equals 9 · 2^7. It is
    // refused by the transform's width rule, hence the "unsupported" prefix instead of the input
    // one.
    EXPECT_EQ(quantRefusal([] {
                  FP4::validate(tensor::zeros({1, 1152}), true);
              }),
              unsupported + "FP4 activation width 1152 is not supported by MLX's float32 Hadamard transform");
    // The width limit is no plain maximum: 16384 = 2^14 is refused, yet the far larger 28 · 8192 =
    // 7 · 2^15 is accepted.
    EXPECT_TRUE(FP4::isHadamardWidthSupported(8192));
    EXPECT_FALSE(FP4::isHadamardWidthSupported(16384));
    EXPECT_TRUE(FP4::isHadamardWidthSupported(28 * 8192));
}

// The NaN can only be found by evaluating the array, so by the time of the throw one blocking
// evaluation has been spent. Phase bracket, GPU wait and census must each show it exactly once,
// which would fail if booking happened only on the success path.
TEST(DeepSeekQuantizationTest, FiniteSweepBooksBeforeRefusing) {
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    EXPECT_THROW(FP8::roundTrip(tensor::full({1, 32}, tensor::array(NAN)), 32, accounting.get(), true, false),
                 DeepSeekV4Error);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::finitenessSweep).count, 1);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count, 1);
    EXPECT_EQ(accounting->evalCensus()->snapshot()->blockingCount(DeepSeekV4EvalSite::finitenessSweep), 1);
}

// Codes never 0x7F/0xFF; scales E8M0 per 128×128 block.
struct BlockFP8Fixture {
    static constexpr int out = 256, in = 256;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint8_t> scales;
    BlockFP8Fixture() {
        std::mt19937 engine(5);
        // Magnitudes stop at 0x7E and the sign is added as bit 0x80, which is what keeps both NaN
        // codes out.
        std::uniform_int_distribution<int> code(0, 0x7E);
        std::bernoulli_distribution negative(0.5);
        for (int i = 0; i < out * in; ++i)
            codes.push_back(static_cast<std::uint8_t>(code(engine) | (negative(engine) ? 0x80 : 0)));
        // Row-major 2×2 grid. With the E8M0 bias of 127 the scales are 2^-7, 2^-6, 2^-8 and 2^-9,
        // all different, so a swapped or transposed block index changes the result.
        scales = {120, 121, 119, 118};
    }
    // Expands codes and scales into the full matrix. Row 200, column 10 uses scale index 1 · 2 + 0
    // = 2, which is 119 or 2^-8.
    v4reference::Matrix dense() const {
        v4reference::Matrix w = v4reference::Matrix::zeros(out, in);
        for (int r = 0; r < out; ++r)
            for (int c = 0; c < in; ++c)
                w.at(r, c) = v4reference::decodeE4M3(codes[r * in + c]) *
                             v4reference::decodeE8M0(scales[(r / 128) * 2 + c / 128]);
        return w;
    }
};

TEST(DeepSeekQuantizationTest, BlockFP8LinearMatchesTheReference) {
    const BlockFP8Fixture f;
    const auto weights = BlockFP8Weights::copying(f.codes, f.scales, f.out, f.in, 128, 128);
    const auto x = v4test::seeded(81, {3, f.in});
    const auto rounded = v4reference::fp8RoundTrip(x.matrix, 128);
    const auto w = f.dense();
    // The input is rounded in blocks of 128 before the product, and weight rows are outputs: y[t,
    // o] sums rounded[t, i] · w[o, i]. Summing in another order or in float32 shifts the last
    // digits, hence a tolerance instead of equality.
    v4reference::Matrix expected = v4reference::Matrix::zeros(3, f.out);
    for (int t = 0; t < 3; ++t)
        for (int o = 0; o < f.out; ++o)
            for (int i = 0; i < f.in; ++i) expected.at(t, o) += rounded.at(t, i) * w.at(o, i);
    const tensor::array y =
        DeepSeekV4BlockFP8LinearReference::apply(x.array, weights, 128, 128, 128, {}, nullptr, false);
    EXPECT_LE(v4test::relativeDifference(y, expected), 1e-5);

    // Grouped: two groups of 128 rows, each fed its own slice of x.
    const auto xg = v4test::seeded(82, {3, 2, f.in});
    int checkpoints = 0;
    const tensor::array yg = DeepSeekV4BlockFP8LinearReference::applyGrouped(
        xg.array, weights, 2, 128, 128, 128, {}, [&] { ++checkpoints; }, nullptr, false);
    EXPECT_EQ(checkpoints, 4);
    // Flattening [3, 2, 256] to six rows keeps each last dimension whole, so the rounding blocks
    // are unchanged. Token t with group g lands in row 2t + g; output 200 of token 1 belongs to
    // group 1 and reads row 3.
    const v4reference::Matrix xRows{6, f.in, xg.matrix.values};
    const auto roundedG = v4reference::fp8RoundTrip(xRows, 128);
    v4reference::Matrix expectedG = v4reference::Matrix::zeros(3, f.out);
    for (int t = 0; t < 3; ++t)
        for (int o = 0; o < f.out; ++o)
            for (int i = 0; i < f.in; ++i) expectedG.at(t, o) += roundedG.at(t * 2 + o / 128, i) * w.at(o, i);
    EXPECT_LE(v4test::relativeDifference(yg, expectedG), 1e-5);

    // The weights carry 128×128 scale blocks, so asking for a 32×32 grid must be refused, not
    // reinterpreted.
    EXPECT_EQ(
        quantRefusal(
            [&] { DeepSeekV4BlockFP8LinearReference::apply(x.array, weights, 128, 32, 32, {}, nullptr, false); }),
        "unsupported DeepSeek V4 architecture: block-FP8 linear weights must use a 32x32 scale grid; got 128x128");
    // The input does have three groups, but 256 output rows do not divide by 3.
    EXPECT_EQ(quantRefusal([&] {
                  DeepSeekV4BlockFP8LinearReference::applyGrouped(
                      tensor::zeros({2, 3, 256}), weights, 3, 128, 128, 128, {}, [] {}, nullptr, false);
              }),
              "invalid DeepSeek V4 configuration: grouped block-FP8 input must be [tokens, groups, 256] and output "
              "rows must divide by groups; got [2, 3, 256], 256 rows, and 3 groups");
}

}  // namespace
}  // namespace corvane
