/*
 * Compares the V4.1 block-FP8 linear and the FP4 activation round trips with double-precision
 * reference code, and checks which inputs they refuse. Results are compared with exact equality
 * where both sides round equal inputs, and within 1e-5 of the largest magnitude for the matrix
 * product, where float32 sums differ from float64 ones. Refusal tests check the error's type, its
 * case and its full text, because the operations here do not all throw the same error class.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP4Activation.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

using v41test::floats;
using v41test::hostDoubles;
using v41test::relativeDifference;

// Builds uniform weights on a chosen scale grid; the refusal test needs only the grid, not the
// values. There is one scale per block and the division rounds up, so a partial block gets its
// own: 128 x 128 with 16 x 32 blocks needs 8 * 4 = 32 scales.
BlockFP8Weights gridWeights(std::int64_t rows, std::int64_t cols, std::int64_t blockRows, std::int64_t blockColumns) {
    const std::vector<std::uint8_t> codes(static_cast<std::size_t>(rows * cols), 0x38);
    const std::vector<std::uint8_t> scales(
        static_cast<std::size_t>(((rows + blockRows - 1) / blockRows) * ((cols + blockColumns - 1) / blockColumns)),
        127);
    return BlockFP8Weights::copying(codes, scales, rows, cols, blockRows, blockColumns);
}

TEST(V41FP8LinearTest, OtherScaleGridsAreRefusedByBothOperationsWithTheirOwnErrors) {
    struct Case {
        std::string name;
        std::int64_t blockRows;
        std::int64_t blockColumns;
        std::string grid;
    };
    // The last two cases keep the right 32 columns and change only the rows, to one size below and
    // one above 32, so a check of the columns alone would not pass.
    const std::vector<Case> cases{
        {"128 x 128", 128, 128, "128x128"}, {"16 x 32", 16, 32, "16x32"}, {"64 x 32", 64, 32, "64x32"}};
    const tensor::array x = tensor::zeros({2, 128}, tensor::float32);
    for (const auto& c : cases) {
        const BlockFP8Weights w = gridWeights(128, 128, c.blockRows, c.blockColumns);
        // apply reports a bad grid as a DeepSeekV4Error and dequantize as a DeepSeekV41Error, each
        // with its own wording, so the two calls need separate try blocks. An exception of another
        // type escapes and fails the test.
        try {
            (void)DeepSeekV41FP8Linear::apply(x, w);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // grids are still tried.
            ADD_FAILURE() << c.name << ": apply accepted the grid";
        } catch (const DeepSeekV4Error& error) {
            EXPECT_TRUE(std::holds_alternative<DeepSeekV4Error::UnsupportedArchitecture>(error.errorCase())) << c.name;
            EXPECT_EQ(error.message(), "block-FP8 linear weights must use a 32x32 scale grid; got " + c.grid) << c.name;
        }
        try {
            (void)DeepSeekV41FP8Linear::dequantize(w);
            ADD_FAILURE() << c.name << ": dequantize accepted the grid";
        } catch (const DeepSeekV41Error& error) {
            EXPECT_TRUE(std::holds_alternative<DeepSeekV41Error::Configuration>(error.errorCase())) << c.name;
            EXPECT_EQ(error.message(), "V4.1 block-FP8 weights must use a 32x32 scale grid; got " + c.grid) << c.name;
        }
    }
    // A 32 x 16 grid cannot be made into weights at all: the bridge needs whole groups of 32 columns.
    EXPECT_THROW(gridWeights(128, 128, 32, 16), BlockFP8BridgeError);
}

// Tolerance: one operator on equal quantized inputs, ≤ 1e-5 of the largest reference magnitude.
TEST(V41FP8LinearTest, TheLinearMatchesTheReferenceOnGeneratedWeights) {
    const auto& planned = v41test::plannedMatrix("layers00", DeepSeekV41BlockMatrix::attentionQueryDown);
    const auto x = v41test::seeded(11, {5, static_cast<int>(planned.cols)});
    const tensor::array ours = DeepSeekV41FP8Linear::apply(x.array, v41test::weights(planned));
    // The weight is [rows, cols], so input of width cols comes out with width rows. The shape is
    // asserted first because the comparison below makes sense only for equal shapes.
    ASSERT_EQ(ours.shape(), (tensor::Shape{5, static_cast<int>(planned.rows)}));
    const auto ref = v41reference::fp8Linear(x.matrix, v41test::referenceWeights(planned));
    EXPECT_LE(relativeDifference(ours, ref), 1e-5);
}

// Exact: the round trip of equal float32 inputs.
TEST(V41FP8LinearTest, TheActivationRoundTripEqualsTheReferenceExactly) {
    // Width 96 gives three groups of 32 per row, so a round trip that used one scale for a whole
    // row would show up as a difference.
    const auto x = v41test::seeded(12, {4, 96}, -30, 30);
    const auto ours = hostDoubles(DeepSeekV41FP8Linear::quantizeActivation(x.array));
    EXPECT_EQ(ours, v41reference::fp8RoundTrip(x.matrix, 32).values);
}

TEST(V41FP8LinearTest, DequantizationIsTheDecodedWeightInBFloat16) {
    const auto& planned = v41test::plannedMatrix("layers00", DeepSeekV41BlockMatrix::attentionOutputUp);
    const tensor::array ours = DeepSeekV41FP8Linear::dequantize(v41test::weights(planned));
    EXPECT_EQ(ours.dtype(), tensor::bfloat16);
    ASSERT_EQ(ours.shape(), (tensor::Shape{static_cast<int>(planned.rows), static_cast<int>(planned.cols)}));
    std::vector<double> expected = v41test::referenceWeights(planned).values;
    // The operator returns bfloat16, so the reference doubles must be rounded to that format
    // first. Widening bfloat16 back to double is exact, which lets the comparison below use plain
    // equality.
    for (double& v : expected) v = v41reference::roundToBF16(v);
    EXPECT_EQ(hostDoubles(ours), expected);
}

TEST(V41FP4ActivationTest, E2M1SnapTiesGoToTheEvenMantissa) {
    // E2M1 magnitudes are 0, 0.5, 1, 1.5, 2, 3, 4 and 6. Most inputs are midpoints: 0.25 goes to
    // 0, 0.75 to 1, 1.25 to 1 and 5.0 to 4, each to the neighbour whose mantissa bit is 0. 0.26
    // lies just past a tie, and 9.0 lies beyond the largest magnitude.
    const std::vector<float> in{0.25f, 0.26f, 0.75f, 1.25f, 1.75f, 2.5f, 3.5f, 5.0f, 5.5f, 9.0f, -2.5f, -0.75f};
    const auto ours = hostDoubles(DeepSeekV4FP4ActivationReference::roundToE2M1(floats(in, {12})));
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(ours[i], v41reference::nearestE2M1(in[i])) << in[i];
}

TEST(V41FP4ActivationTest, CompressedKVRoundTripEqualsTheReferenceExactly) {
    // Each row of 64 holds four blocks of 16, each scaled on its own.
    const auto x = v41test::seeded(13, {6, 64}, -3, 3);
    const auto ours = hostDoubles(DeepSeekV41FP4Activation::compressedKVRoundTrip(x.array, 16));
    EXPECT_EQ(ours, v41reference::compressedKVRoundTrip(x.matrix, 16).values);
}

TEST(V41FP4ActivationTest, CompressedKVEdgeBlocks) {
    // Block 0: all zeros (scale 2^-9, zeros back). Block 1: largest magnitude 6 (scale 1, values
    // rounded to E2M1 directly).
    std::vector<float> in(32, 0.0f);
    // The leading 6 equals the largest E2M1 magnitude, which is what makes the scale 1. Raising it
    // would change the scale and with it the expected values below.
    const std::vector<float> direct{6.0f, 2.5f, 3.5f, 5.0f, 5.5f, -1.25f, 0.25f, 0.3f,
                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,   1.0f,  1.0f};
    std::copy(direct.begin(), direct.end(), in.begin() + 16);
    const auto ours = hostDoubles(DeepSeekV41FP4Activation::compressedKVRoundTrip(floats(in, {1, 32}), 16));
    // An all-zero block has no magnitude to derive a scale from; a scale of zero would turn 0 / 0
    // into NaN, which would fail this equality.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ours[static_cast<std::size_t>(i)], 0.0);
    // Ties: 2.5 lies between 2 and 3 and gives 2, 3.5 gives 4, 5 lies between 4 and 6 and gives 4,
    // -1.25 gives -1 and 0.25 gives 0. The others round to the nearest: 5.5 to 6 and 0.3 to 0.5.
    const std::vector<double> expected{6, 2, 4, 4, 6, -1, 0, 0.5, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(std::vector<double>(ours.begin() + 16, ours.end()), expected);
}

TEST(V41FP4ActivationTest, CompressedKVKeepsShapeAndDtype) {
    // Three dimensions and a type other than float32: blocks run along the last dimension, and the
    // result must come back in the input's type.
    const tensor::array x = tensor::astype(v41test::seeded(14, {2, 3, 32}).array, tensor::bfloat16);
    const tensor::array y = DeepSeekV41FP4Activation::compressedKVRoundTrip(x, 16);
    EXPECT_EQ(y.shape(), x.shape());
    EXPECT_EQ(y.dtype(), tensor::bfloat16);
}

TEST(V41FP4ActivationTest, CompressedKVRefusesBadShapesAndTypes) {
    struct Case {
        std::string name;
        tensor::array x;
        std::int64_t block;
        std::string message;
    };
    // Each case breaks one condition: 40 mod 16 leaves 8, int32 is not floating point, a block of
    // 0 cannot divide anything, and a scalar has no last dimension. Block 0 has to be caught
    // before the remainder is taken, since integer remainder by zero is undefined in C++.
    const std::vector<Case> cases{
        {"width 40 with block 16", tensor::zeros({2, 40}, tensor::float32), 16,
         "compressed-KV FP4 input must be real floating point with a last dimension divisible by 16; got [2, 40] "
         "float32"},
        {"integer input", tensor::zeros({2, 32}, tensor::int32), 16,
         "compressed-KV FP4 input must be real floating point with a last dimension divisible by 16; got [2, 32] "
         "int32"},
        {"block 0", tensor::zeros({2, 32}, tensor::float32), 0,
         "compressed-KV FP4 input must be real floating point with a last dimension divisible by 0; got [2, 32] "
         "float32"},
        {"scalar", tensor::array(1.0f), 16,
         "compressed-KV FP4 input must be real floating point with a last dimension divisible by 16; got [] float32"}};
    for (const auto& c : cases) {
        try {
            (void)DeepSeekV41FP4Activation::compressedKVRoundTrip(c.x, c.block);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const DeepSeekV41Error& error) {
            EXPECT_TRUE(std::holds_alternative<DeepSeekV41Error::Configuration>(error.errorCase())) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

// The reference round trip includes the Hadamard transform: float32 transform against a float64
// one, so values a hair from an E2M1 boundary may round apart; they must agree within 1e-5 of the
// largest magnitude elsewhere, and the transform alone within float32 rounding.
TEST(V41FP4ActivationTest, ReferenceRoundTripTakesTheHadamardForm) {
    // Powers of two whose transform is exact in float32: both sides round equal inputs.
    std::vector<float> in(64, 0.0f);
    // Each Hadamard output adds these three spikes with some choice of signs. Before scaling its
    // magnitude is 0.5, 1.5, 2.5 or 3.5, so the terms can never cancel to zero, which the last
    // check depends on.
    in[0] = 1.0f;
    in[5] = 0.5f;
    in[40] = -2.0f;
    const auto ours =
        hostDoubles(DeepSeekV4FP4ActivationReference::roundTripWithHadamard(floats(in, {1, 64}), nullptr, false));
    const v41reference::Matrix m{1, 64, std::vector<double>(in.begin(), in.end())};
    EXPECT_EQ(ours, v41reference::fp4ReferenceRoundTrip(m).values);
    // Without the transform the result would keep the single spikes; with it no value is zero.
    for (double v : ours) EXPECT_NE(v, 0.0);
}

TEST(V41FP4ActivationTest, ReferenceRoundTripRefusesWidthsTheTransformDoesNotTake) {
    // 352 is 11 * 32, while MLX's transform takes a power of two times 1, 3, 5 or 7, so being a
    // multiple of 32 is not enough. This refusal is a DeepSeekV4Error, unlike those of the
    // compressed-KV round trip.
    try {
        (void)DeepSeekV4FP4ActivationReference::roundTripWithHadamard(tensor::zeros({1, 352}, tensor::float32), nullptr,
                                                                      false);
        ADD_FAILURE() << "width 352 accepted";
    } catch (const DeepSeekV4Error& error) {
        EXPECT_TRUE(std::holds_alternative<DeepSeekV4Error::UnsupportedArchitecture>(error.errorCase()));
        EXPECT_EQ(error.message(), "FP4 activation width 352 is not supported by MLX's float32 Hadamard transform");
    }
}

}  // namespace
}  // namespace corvane
