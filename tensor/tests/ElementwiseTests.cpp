/*
 * Checks element-wise operations for both their values and their result dtype. Binary operations,
 * where and shifts go through a parameterised table: each row holds a function that builds the
 * lazy result, and one test body evaluates it and compares it as doubles. The separate tests below
 * cover what does not fit such a row: exact bfloat16 and float16 bits, errors thrown while an
 * expression is being built, unary operations and predicates, and inputs that are strided,
 * broadcast or reversed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::bits16;
using testing::values;

// Marks a result that must be NaN; the table test recognises it with isnan, since comparing with
// it would fail.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the table. The arrays are built inside the function and not in the row, so no tensor
// code runs while the tests are being registered. The name also becomes the test's suffix, so it
// must be unique and limited to letters, digits and underscores.
struct BinaryCase {
    const char* name;
    std::function<array()> build;
    Dtype dtype;
    std::vector<double> expected;
};

// GoogleTest finds this through the namespace of BinaryCase and prints the name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

class BinaryTable : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryTable, ComputesValuesAndDtype) {
    const BinaryCase& c = GetParam();
    array result = c.build();
    EXPECT_EQ(result.dtype(), c.dtype);
    const std::vector<double> got = values(result);
    // Must be an ASSERT: the loop below indexes both vectors with the same i.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(c.expected[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            // Allows four units in the last place of a double, which is far finer than float32
            // spacing. A float32 result must therefore match exactly, and an expected value that
            // is not a float, such as log 2, has to be cast to float in its row. Equal infinities
            // pass.
            EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << i;
        }
    }
}

array i32(std::initializer_list<int> v) { return array(v); }
// The values go through int32 first, so a literal must fit an int even when the target is a 64-bit
// or unsigned type.
array typed(std::initializer_list<int> v, Dtype d) { return astype(array(v), d); }

INSTANTIATE_TEST_SUITE_P(
    Semantics, BinaryTable,
    ::testing::Values(
        BinaryCase{"DivideIsTrueDivision",
                   [] {
                       // Two int32 operands still give float32, so -7 / 2 keeps its fraction.
                       return divide(i32({-7, 7}), i32({2, 2}));
                   },
                   float32,
                   {-3.5, 3.5}},
        BinaryCase{"FloorDivideTruncatesIntegers",
                   [] {
                       // Integer quotients are cut towards zero: -7 / 2 is -3.5 and gives -3,
                       // where a floor would give -4. The last pair divides by zero and gives 0.
                       return floor_divide(i32({-7, 7, -8, 5, 3}), i32({2, -2, 3, -3, 0}));
                   },
                   int32,
                   {-3, -3, -2, -1, 0}},
        BinaryCase{"FloorDivideFloorsFloats",
                   [] {
                       // Floats do round down: -3.5 gives -4 and 3.75 gives 3.
                       return floor_divide(array({-7.0f, 7.5f}), array({2.0f, 2.0f}));
                   },
                   float32,
                   {-4, 3}},
        BinaryCase{"RemainderTakesDivisorSign",
                   [] {
                       // A nonzero result has the sign of the divisor, unlike the C++ % operator:
                       // -7 with 2 gives 1, and 7 with -2 gives -1. A zero divisor gives 0.
                       return remainder(i32({-7, 7, 5}), i32({2, -2, 0}));
                   },
                   int32,
                   {1, -1, 0}},
        BinaryCase{"FloatRemainder",
                   [] {
                       // -5.5 lies 0.5 above -6, the next multiple of 2 below it, hence 0.5 and
                       // not -1.5.
                       return remainder(array({5.5f, -5.5f}), array({2.0f, 2.0f}));
                   },
                   float32,
                   {1.5, 0.5}},
        BinaryCase{"MaximumPropagatesNaN",
                   [] {
                       // NaN is placed once on each side, because a plain a > b ? a : b would
                       // return NaN for only one of the two orders.
                       return maximum(array({1.0f, NAN}), array({NAN, 2.0f}));
                   },
                   float32,
                   {kNaN, kNaN}},
        BinaryCase{"MinimumIntegers",
                   [] {
                       return minimum(i32({3, -4}), i32({-1, 9}));
                   },
                   int32,
                   {-1, -4}},
        BinaryCase{"RightShiftIsArithmeticForSigned",
                   [] {
                       // The sign bit fills from the left, so -1 stays -1 for any count.
                       return right_shift(typed({-8, -1, 64}, int8), typed({1, 3, 2}, int8));
                   },
                   int8,
                   {-4, -1, 16}},
        BinaryCase{"RightShiftIsLogicalForUnsigned",
                   [] {
                       // 248 has the same bits as -8 in int8, but zeros are shifted in here: 248
                       // >> 1 is 124.
                       return right_shift(typed({248, 255}, uint8), typed({1, 3}, uint8));
                   },
                   uint8,
                   {124, 31}},
        BinaryCase{"LeftShiftDropsBits",
                   [] {
                       // 255 << 1 is 510, and its low eight bits are 254.
                       return left_shift(typed({255, 1}, uint8), typed({1, 7}, uint8));
                   },
                   uint8,
                   {254, 128}},
        BinaryCase{"ShiftCountsOutOfRange",
                   [] {
                       // A count at or above the width acts as if all bits were shifted out: the
                       // negative value leaves -1, the positive one 0. A negative count gives 0
                       // here. C++ leaves a shift by -1 undefined, so the kernel has to handle it
                       // before shifting.
                       return right_shift(typed({-8, 8, 8}, int8), typed({8, 9, -1}, int8));
                   },
                   int8,
                   {-1, 0, 0}},
        BinaryCase{"LeftShiftCountOutOfRange",
                   [] {
                       // A count of 32 gives 0, while 31 is still a valid count and sets the top
                       // bit.
                       return left_shift(typed({1, 1}, uint32), typed({32, 31}, uint32));
                   },
                   uint32,
                   {0, 2147483648.0}},
        BinaryCase{"Int32ShiftedByUint32IsInt64",
                   [] { return left_shift(i32({1}), typed({40}, uint32)); },
                   int64,
                   {1099511627776.0}},
        BinaryCase{
            "Uint32ShiftedByNumberStaysUint32", [] { return left_shift(typed({1}, uint32), array(3)); }, uint32, {8}},
        BinaryCase{"BoolShiftBecomesUint8", [] { return left_shift(array({true}), array({true})); }, uint8, {2}},
        BinaryCase{"BitwiseOnUint32",
                   [] {
                       // The AND gives 0xF000 and 0x0F; the XOR with 1 then flips the lowest bit
                       // of each.
                       return bitwise_xor(bitwise_and(typed({0xF0F0, 0xFF}, uint32), typed({0xFF00, 0x0F}, uint32)),
                                          typed({1, 1}, uint32));
                   },
                   uint32,
                   {0xF001, 0x0E}},
        BinaryCase{"IntegerDivisionByZeroIsZero",
                   [] {
                       // Integer division by zero is undefined in C++, so the zero result must
                       // come from an explicit check.
                       return floor_divide(i32({5, -5}), i32({0, 0}));
                   },
                   int32,
                   {0, 0}},
        BinaryCase{"Int8WrapsAround", [] { return add(typed({127}, int8), typed({1}, int8)); }, int8, {-128}},
        BinaryCase{"NaNUnequalToItself",
                   [] {
                       return equal(array({NAN, 1.0f}), array({NAN, 1.0f}));
                   },
                   bool_,
                   {0, 1}},
        BinaryCase{"WhereBroadcastsAllThree",
                   [] {
                       // Shapes (2), scalar and (2,1) broadcast to (2,2). The condition picks 1 in
                       // the first column and the row's own value in the second, giving 1, 2, 1, 3
                       // in row order.
                       return where(array({true, false}), array(1.0f),
                                    array(std::initializer_list<float>{2.0f, 3.0f}, Shape{2, 1}));
                   },
                   float32,
                   {1, 2, 1, 3}},
        BinaryCase{"LogAddExpOfInfinities",
                   [] {
                       // Using the difference of the operands would give NaN for two equal
                       // infinities, so that case needs its own path. The last pair is log(1 + 1).
                       return logaddexp(array({-INFINITY, INFINITY, 0.0f}), array({-INFINITY, 1.0f, 0.0f}));
                   },
                   float32,
                   {-INFINITY, INFINITY, static_cast<float>(std::log(2.0))}},
        BinaryCase{"IntegerPower",
                   [] {
                       return power(i32({3, 2, -1}), i32({4, 10, 3}));
                   },
                   int32,
                   {81, 1024, -1}},
        BinaryCase{"BoolArrayPlusIntegerIsInt32",
                   [] {
                       // The bool array takes the number's int32, so true + 1 is 2 and does not
                       // saturate as a bool.
                       return add(array({true, false}), array(1));
                   },
                   int32,
                   {2, 1}},
        BinaryCase{"Int32TimesHalfIsFloat32", [] { return multiply(i32({3}), array(0.5)); }, float32, {1.5}},
        BinaryCase{
            "Int64PlusFloat16IsFloat16", [] { return add(typed({1}, int64), array(1.5f, float16)); }, float16, {2.5}},
        BinaryCase{
            "Uint64WithSignedIsFloat32", [] { return add(typed({1}, uint64), typed({2}, int8)); }, float32, {3}}),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

TEST(Elementwise, BfloatRoundsAfterEveryOperation) {
    // bf16 + number: the number becomes bf16 first, then the sum rounds to bf16.
    array x = array(1.0f, bfloat16);
    // bfloat16 values just above 1 are 2^-7 apart, about 0.0078. Adding 0.001 is less than half a
    // step, so the sum falls back to 1.
    array y = x + 0.001;
    EXPECT_EQ(y.dtype(), bfloat16);
    EXPECT_EQ(bits16(y)[0], 0x3F80);  // 1.0
    // a + b + c rounds twice: (1 + 2^-8) rounds to 1 (tie to even), then + 2^-8 again.
    array a = array(1.0f, bfloat16);
    array b = array(0.00390625f, bfloat16);
    EXPECT_EQ(bits16(a + b + b)[0], 0x3F80);
    // The same sum held in float32 reaches 1 + 2^-7 exactly and rounds once, to the next bfloat16
    // value. The two lines differ only if the sum above is rounded after each addition.
    EXPECT_EQ(bits16(astype(astype(a, float32) + astype(b, float32) + astype(b, float32), bfloat16))[0], 0x3F81);
    // float16 likewise: 2049 is not representable.
    array h = array(2048.0f, float16);
    // float16 values from 2048 to 4096 are 2 apart, so 2049 is a tie and goes to the even 2048,
    // which is 0x6800.
    EXPECT_EQ(bits16(h + array(1.0f, float16))[0], 0x6800);
}

TEST(Elementwise, NumberOverflowingNarrowTypeFails) {
    array u = astype(array({1}), uint8);
    // Caught by hand so that the message can be compared too. Nothing is evaluated here, so the
    // error has to come from building the expression.
    try {
        (void)(u + 300);
        FAIL() << "expected an overflow error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Converting 300 to uint8 would result in overflow.");
    }
    // -129 is one below the smallest int8.
    EXPECT_THROW((void)(astype(array({1}), int8) + (-129)), std::invalid_argument);
    // Only the number is checked against the dtype, not the sum: 1 + 255 is 256, which wraps to 0.
    EXPECT_EQ(values(astype(array({1}), uint8) + 255)[0], 0);  // fits, then wraps
    // 64-bit targets are not checked.
    EXPECT_EQ(values(astype(array({1}), int64) + (int64_t{1} << 40))[0], 1099511627777.0);
}

TEST(Elementwise, ArgumentErrorsNameTheOperation) {
    // Each entry pairs a call with the message expected from it. In the last one the trailing
    // extents are 2 and 3; they differ and neither is 1, so they cannot broadcast.
    testing::expect_argument_errors({
        {[] { (void)bitwise_and(array({1.0f}), array({1.0f})); },
         "[bitwise_and] Only allowed on integer or boolean types but got types float32 and float32."},
        {[] { (void)negative(array({true})); }, "[negative] Not supported for bool, use logical_not instead."},
        {[] {
             (void)add(array({1.0f, 2.0f}), zeros({4, 3}));
         },
         "[broadcast_shapes] Shapes (2) and (4,3) cannot be broadcast."},
    });
}

TEST(Elementwise, UnaryKeepsOrWidensDtype) {
    EXPECT_EQ(exp(array({1})).dtype(), float32);
    EXPECT_EQ(abs(astype(array({-3}), int8)).dtype(), int8);
    EXPECT_EQ(values(abs(astype(array({-3}), int8)))[0], 3);
    EXPECT_EQ(sqrt(array(4.0f, bfloat16)).dtype(), bfloat16);
    // Halves go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. As -0.0 == 0.0,
    // the last element passes with either sign of zero.
    EXPECT_EQ(values(round(array({0.5f, 1.5f, 2.5f, -0.5f}))), (std::vector<double>{0, 2, 2, -0.0}));
    EXPECT_EQ(values(sign(array({-2.0f, 0.0f, 3.0f}))), (std::vector<double>{-1, 0, 1}));
    EXPECT_EQ(values(bitwise_invert(astype(array({0}), uint8)))[0], 255);
    // For bool the inversion is logical; flipping all bits of a stored 1 would leave a nonzero
    // byte.
    EXPECT_EQ(values(bitwise_invert(array({true, false}))), (std::vector<double>{0, 1}));
    EXPECT_THROW(bitwise_invert(array({1.0f})), std::invalid_argument);
    EXPECT_NEAR(values(erfinv(array({0.5f})))[0], 0.4769362762044699, 1e-6);
    EXPECT_NEAR(values(sigmoid(array({0.0f})))[0], 0.5, 1e-7);
}

TEST(Elementwise, PredicatesOnIntegersAreConstant) {
    array ints = array({1, 2});
    EXPECT_EQ(values(isfinite(ints)), (std::vector<double>{1, 1}));
    EXPECT_EQ(values(isnan(ints)), (std::vector<double>{0, 0}));
    // One element for each class, so every predicate below shows both what it accepts and what it
    // rejects.
    array f = array({1.0f, NAN, INFINITY, -INFINITY});
    EXPECT_EQ(values(isfinite(f)), (std::vector<double>{1, 0, 0, 0}));
    EXPECT_EQ(values(isinf(f)), (std::vector<double>{0, 0, 1, 1}));
    EXPECT_EQ(values(isposinf(f)), (std::vector<double>{0, 0, 1, 0}));
    EXPECT_EQ(values(isneginf(f)), (std::vector<double>{0, 0, 0, 1}));
    EXPECT_EQ(values(isnan(astype(f, bfloat16))), (std::vector<double>{0, 1, 0, 0}));
}

TEST(Elementwise, StridedAndBroadcastInputs) {
    // A transposed view plus a broadcast row, in bf16, large enough to run in parallel.
    const int rows = 300, cols = 700;
    // Element (c, r) of base is c * 300 + r, so the transposed view holds that value at (r, c) and
    // reads memory with a stride.
    array base = reshape(astype(arange(0, rows * cols), float32), {cols, rows});
    array t = transpose(base);  // (rows, cols), strided
    array row = astype(arange(0, cols), bfloat16);
    array sum = astype(t, bfloat16) + row;
    const std::vector<double> got = values(sum);
    // Samples the result at steps that reach both small and large values instead of comparing all
    // 210000 elements.
    for (int r = 0; r < rows; r += 37) {
        for (int c = 0; c < cols; c += 53) {
            // The expected value rounds twice, once for the cast and once for the sum. At r = 0, c
            // = 53 the exact 15900 becomes 15872, since bfloat16 values there are 64 apart; adding
            // 53 gives 15925, which rounds to 15936.
            const float exact = static_cast<float>(c * rows + r);
            const float expected = bfloat_bits_to_float(
                float_to_bfloat_bits(bfloat_bits_to_float(float_to_bfloat_bits(exact)) + static_cast<float>(c)));
            EXPECT_EQ(got[static_cast<size_t>(r * cols + c)], expected) << r << "," << c;
        }
    }
    // A negative-stride slice in an integer op.
    array reversed = slice(arange(10), {9}, {-11}, {-3});
    EXPECT_EQ(values(reversed * 2), (std::vector<double>{18, 12, 6, 0}));
}

}  // namespace
}  // namespace tensor
