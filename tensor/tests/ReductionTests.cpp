/*
 * Checks reductions and softmax on small arrays whose results can be worked out by hand, and
 * compares pairs of routes that must give the same bits. The values helper turns a result into a
 * flat list of doubles in row order, while bits16 exposes 16-bit patterns where rounding itself is
 * under test. Results are compared exactly where the arithmetic is exact or the rounding is
 * prescribed, and within a tolerance where exponentials and logarithms enter. Axis rules, empty
 * inputs, infinities and NaN are covered alongside ordinary values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::bits16;
using testing::values;

// Sums and products widen bool and integers below 32 bits to 32 bits, keeping signedness, with
// bool counted as int32; wider integers and floats keep their type. max returns the input type,
// since its result is one of the elements.
TEST(Reduction, ResultDtypes) {
    struct Row {
        Dtype input;
        Dtype sumDtype;
    };
    const Row rows[] = {{bool_, int32},   {int8, int32},      {int16, int32},       {int32, int32},
                        {int64, int64},   {uint8, uint32},    {uint16, uint32},     {uint32, uint32},
                        {uint64, uint64}, {float16, float16}, {bfloat16, bfloat16}, {float32, float32}};
    for (const Row& row : rows) {
        array x = astype(reshape(arange(6), {2, 3}), row.input);
        EXPECT_EQ(sum(x, 1).dtype(), row.sumDtype) << row.input;
        EXPECT_EQ(prod(x, 1).dtype(), row.sumDtype) << row.input;
        EXPECT_EQ(max(x, 1).dtype(), row.input);
        EXPECT_EQ(all(x, 1).dtype(), bool_);
        EXPECT_EQ(mean(x, 1).dtype(), at_least_float(row.input));
    }
}

TEST(Reduction, AxesAndKeepdims) {
    array x = reshape(astype(arange(24), float32), {2, 3, 4});
    // Keeps only the middle axis. Its first output adds 0 to 3 and 12 to 15: 6 + 54 = 60.
    EXPECT_EQ(values(sum(x, {0, 2})), (std::vector<double>{60, 92, 124}));
    EXPECT_EQ(sum(x, {-1}, true).shape(), (Shape{2, 3, 1}));
    // transpose reverses the shape to {4, 3, 2}, so the reduced axis is stepped through with a
    // stride. The first output is the largest of 0, 4 and 8.
    EXPECT_EQ(values(max(transpose(x), {1})), (std::vector<double>{8, 20, 9, 21, 10, 22, 11, 23}));
    EXPECT_EQ(values(min(x, 1)), (std::vector<double>{0, 1, 2, 3, 12, 13, 14, 15}));
    // Only 23 exceeds 22.5, and it lies in the last column.
    EXPECT_EQ(values(any(x > 22.5f, {0, 1})), (std::vector<double>{0, 0, 0, 1}));
    EXPECT_EQ(values(all(x >= 1.0f, 2)), (std::vector<double>{0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(values(prod(astype(array({2, 3, 4}), int8))), (std::vector<double>{24}));
    // int32 sums wrap.
    EXPECT_EQ(values(sum(array({2147483647, 1})))[0], -2147483648.0);
    // Large reduction split across the pool.
    array big = ones({1 << 20}, float32);
    // 2^20 is below 2^24, so partial sums of ones are exact in float32 and the total doesn't
    // depend on how the work is divided.
    EXPECT_EQ(values(sum(big))[0], 1048576.0);

    // The lambdas build an operation without evaluating it, so these errors have to be raised
    // while it is being built. Axis -2 of a two-dimensional array is axis 0, hence the duplicate.
    // max refuses shape {0, 3} even though the reduced axis has length 3, because the array has no
    // elements.
    testing::expect_argument_errors({
        {[] {
             sum(zeros({2, 2}), 3);
         },
         "Invalid axis 3 for array with 2 dimensions."},
        {[] {
             sum(zeros({2, 2}), {0, -2});
         },
         "Duplicate axes detected in reduction."},
        {[] {
             max(zeros({0, 3}), 1);
         },
         "[max] Cannot max reduce zero size array."},
        {[] { min(zeros({0})); }, "[min] Cannot min reduce zero size array."},
        {[] { logsumexp(zeros({0})); }, "[logsumexp] Received empty array."},
    });
}

// A float sum down a middle axis has the bits of the same sum taken along the last axis of the
// transposed copy: the eight partial sums of each output are added in the same order, whether the
// outputs are read a row at a time or gathered column by column. Lengths below, at and above eight
// and the chunk, and outputs narrower and wider than a block and a chunk, in float32 and bfloat16.
TEST(Reduction, SumDownAMiddleAxisMatchesTheSumAlongTheLastAxis) {
    // The shape is {outer, length, width}, and the reduction runs over length.
    struct Case {
        int outer, length, width;
        Dtype dtype;
    };
    const Case cases[] = {{2, 64, 64, float32},  {1, 3, 128, float32},  {3, 13, 70, float32},
                          {1, 1024, 5, float32}, {1, 1500, 3, float32}, {1, 9, 1100, float32},
                          {2, 1, 7, float32},    {2, 0, 4, float32},    {2, 17, 33, bfloat16}};
    for (const Case& c : cases) {
        // Magnitudes spread over many binades, so that another order of the additions shows.
        const Shape shape{c.outer, c.length, c.width};
        // exp of 0 to 12 runs from 1 to about 163000, roughly 17 binades. The fixed keys make the
        // data the same on each run.
        const array spread = exp(multiply(random::uniform(shape, float32, random::key(7)), array(12.0f)));
        const array sign = subtract(random::uniform(shape, float32, random::key(8)), array(0.5f));
        const array x = astype(multiply(spread, sign), c.dtype);
        const array down = sum(x, 1, true);
        // contiguous lays the transposed copy out so that the summed elements are neighbours;
        // summing the bare transpose would again walk a strided axis.
        const array along = sum(contiguous(transpose(x, {0, 2, 1})), 2);
        EXPECT_EQ(down.shape(), (Shape{c.outer, 1, c.width}));
        const std::vector<double> expected = values(along);
        const std::vector<double> got = values(down);
        // Guards the indexing below. The case of length 0 still has 2 * 4 = 8 outputs.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Widening to double is exact, so equal double bits mean equal bits in the original
            // dtype, the sign of zero included.
            EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(expected[i]))
                << "length " << c.length << " width " << c.width << " output " << i;
        }
        // A sliced view (outputs still side by side, rows further apart) and a broadcast axis.
        const array sliced = slice(x, {0, 0, 0}, {c.outer, c.length, (c.width + 1) / 2});
        EXPECT_EQ(values(sum(sliced, 1)), values(sum(contiguous(transpose(sliced, {0, 2, 1})), 2)));
    }
    const array row = array({1.0f, 1e8f, -1e8f, 3.0f}, {1, 1, 4});
    // Ten repeats of each element. The multiples of 1e8 up to 1e9 are exact in float32, so the
    // expected values hold for any order of addition.
    EXPECT_EQ(values(sum(broadcast_to(row, {1, 10, 4}), 1)), (std::vector<double>{10, 1e9, -1e9, 30}));
}

// Reducing over an axis of length zero yields the identity: 0 for sum, 1 for prod, true for all,
// false for any. mean becomes 0 / 0, which is NaN. A NaN must win in max and min wherever it
// stands, although ordinary comparisons with it are false.
TEST(Reduction, ZeroLengthAndNaN) {
    array empty = zeros({0, 2});
    EXPECT_EQ(values(sum(empty, 0)), (std::vector<double>{0, 0}));
    EXPECT_EQ(values(prod(empty, 0)), (std::vector<double>{1, 1}));
    EXPECT_EQ(values(all(empty, 0)), (std::vector<double>{1, 1}));
    EXPECT_EQ(values(any(empty, 0)), (std::vector<double>{0, 0}));
    EXPECT_TRUE(std::isnan(values(mean(empty, 0))[0]));
    EXPECT_TRUE(std::isnan(values(max(array({1.0f, NAN, 3.0f})))[0]));
    EXPECT_TRUE(std::isnan(values(min(array({NAN, 1.0f})))[0]));
}

TEST(Reduction, MeanRoundsSumAndConstantInBfloat16) {
    array x = astype(array({1.0f, 1.0234375f, 1.0f}), bfloat16);
    array m = mean(x);
    EXPECT_EQ(m.dtype(), bfloat16);
    // The exact sum 3.0234375 is a tie in bfloat16 and rounds to 3.03125; 1/3 rounds to
    // 0.333984375. Their product, about 1.01239, rounds to 1.015625. Rounding only the exact mean
    // would give 1.0078125, so this value pins down the intermediate roundings.
    EXPECT_EQ(values(m)[0], 1.015625);
    EXPECT_EQ(values(mean(array({1, 2})))[0], 1.5);
}

TEST(Reduction, LogSumExpEdgeCases) {
    const float inf = std::numeric_limits<float>::infinity();
    array x = array(std::initializer_list<float>{-inf, -inf, 1.0f, inf, -inf, 0.0f}, Shape{3, 2});
    // Subtracting the maximum from a row of -inf would give NaN, yet the answer must be -inf. The
    // second row holds inf and stays inf; the third is log(0 + exp(0)) = 0.
    EXPECT_EQ(values(logsumexp(x, 1)), (std::vector<double>{-inf, inf, 0}));
    array y = array(std::initializer_list<float>{1, 2, 3, 4}, Shape{2, 2});
    EXPECT_NEAR(values(logsumexp(y, 0))[0], std::log(std::exp(1.0) + std::exp(3.0)), 1e-6);
    EXPECT_NEAR(values(logsumexp(y))[0], std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0) + std::exp(4.0)), 1e-6);
    EXPECT_EQ(logsumexp(y, 0, true).shape(), (Shape{1, 2}));
}

TEST(Reduction, SoftmaxPreciseAndAllNegativeInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    array rows = array(std::initializer_list<float>{1, 2, 3, -inf, -inf, -inf}, Shape{2, 3});
    const std::vector<double> p = values(softmax(rows, -1));
    const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
    EXPECT_NEAR(p[0], std::exp(1.0) / z, 1e-7);
    EXPECT_NEAR(p[2], std::exp(3.0) / z, 1e-7);
    // In a row of -inf alone the exponentials are all zero, so normalizing divides zero by zero.
    // NaN is the expected result here, not an even spread.
    EXPECT_TRUE(std::isnan(p[3]) && std::isnan(p[5]));
    // bfloat16 precise: one rounding of the float32 result.
    array h = astype(array({0.1f, 0.2f, 0.7f, 3.0f}), bfloat16);
    array precise = softmax(h, -1, true);
    EXPECT_EQ(precise.dtype(), bfloat16);
    const std::vector<double> exact = values(softmax(astype(h, float32), -1));
    const std::vector<uint16_t> got = bits16(precise);
    for (size_t i = 0; i < got.size(); ++i) {
        // Widening h to float32 is exact, so both softmaxes start from the same numbers. Equal
        // bits then show that the precise form rounds once at the end and not at intermediate
        // steps.
        EXPECT_EQ(got[i], float_to_bfloat_bits(static_cast<float>(exact[i])));
    }
    // Over a non-last axis: composed, same values.
    array cols = transpose(array(std::initializer_list<float>{1, 2, 3, 4, 5, 6}, Shape{2, 3}));
    const std::vector<double> a = values(softmax(cols, 0));
    const double z2 = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
    EXPECT_NEAR(a[0], std::exp(1.0) / z2, 1e-7);
    // An empty input gives an empty result, whereas logsumexp and max refuse one.
    EXPECT_EQ(softmax(zeros({0})).size(), 0u);
}

}  // namespace
}  // namespace tensor
