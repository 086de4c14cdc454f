/*
 * Pins the dtype rules that the other operations rest on: which type two operands promote to, the
 * code, size and name of a dtype, and the exact outcome of value conversions. Expected results are
 * written out as tables and each test loops over its rows. Narrowing is checked on two levels: the
 * scalar bit functions against literal bit patterns, then array conversion through astype against
 * those scalar functions. The last test repeats that comparison on thousands of bit patterns, so
 * the scalar functions serve as the reference for the dense paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

TEST(Dtype, PromotionTableRows) {
    // The full symmetric table, row by row, in the order b u8 u16 u32 u64 i8 i16 i32 i64 f16 bf16 f32.
    const Dtype order[] = {bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32};
    // Row i is the left operand and column j the right, both indexed like order. Mixed signedness
    // moves to a signed type that holds both ranges: uint8 with int8 gives int16, uint32 with int8
    // gives int64. No such integer type is listed for uint64, so with a signed type it gives
    // float32. A floating type wins over an integer of any width, and float16 with bfloat16 gives
    // float32 because neither contains the other.
    const char* expected[12][12] = {
        {"bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float16", "bfloat16",
         "float32"},
        {"uint8", "uint8", "uint16", "uint32", "uint64", "int16", "int16", "int32", "int64", "float16", "bfloat16",
         "float32"},
        {"uint16", "uint16", "uint16", "uint32", "uint64", "int32", "int32", "int32", "int64", "float16", "bfloat16",
         "float32"},
        {"uint32", "uint32", "uint32", "uint32", "uint64", "int64", "int64", "int64", "int64", "float16", "bfloat16",
         "float32"},
        {"uint64", "uint64", "uint64", "uint64", "uint64", "float32", "float32", "float32", "float32", "float16",
         "bfloat16", "float32"},
        {"int8", "int16", "int32", "int64", "float32", "int8", "int16", "int32", "int64", "float16", "bfloat16",
         "float32"},
        {"int16", "int16", "int32", "int64", "float32", "int16", "int16", "int32", "int64", "float16", "bfloat16",
         "float32"},
        {"int32", "int32", "int32", "int64", "float32", "int32", "int32", "int32", "int64", "float16", "bfloat16",
         "float32"},
        {"int64", "int64", "int64", "int64", "float32", "int64", "int64", "int64", "int64", "float16", "bfloat16",
         "float32"},
        {"float16", "float16", "float16", "float16", "float16", "float16", "float16", "float16", "float16", "float16",
         "float32", "float32"},
        {"bfloat16", "bfloat16", "bfloat16", "bfloat16", "bfloat16", "bfloat16", "bfloat16", "bfloat16", "bfloat16",
         "float32", "bfloat16", "float32"},
        {"float32", "float32", "float32", "float32", "float32", "float32", "float32", "float32", "float32", "float32",
         "float32", "float32"},
    };
    // Walks all 144 ordered pairs, so swapping the operands is checked as well as each pair
    // itself.
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 12; ++j) {
            EXPECT_EQ(dtype_name(promote_types(order[i], order[j])), expected[i][j])
                << dtype_name(order[i]) << " with " << dtype_name(order[j]);
        }
    }
    // float64 has no row in the table; this pair checks that it is kept when it meets an integer.
    EXPECT_EQ(promote_types(float64, int8), float64);
}

TEST(Dtype, CodesSizesAndNames) {
    struct Row {
        Dtype dtype;
        int code;
        size_t size;
        const char* name;
    };
    // Codes are not in promotion order: float32 is 10 while bfloat16 is 12. A dtype added or moved
    // must leave the existing numbers alone for these rows to hold.
    const Row rows[] = {{bool_, 0, 1, "bool"},         {uint8, 1, 1, "uint8"},         {uint16, 2, 2, "uint16"},
                        {uint32, 3, 4, "uint32"},      {uint64, 4, 8, "uint64"},       {int8, 5, 1, "int8"},
                        {int16, 6, 2, "int16"},        {int32, 7, 4, "int32"},         {int64, 8, 8, "int64"},
                        {float16, 9, 2, "float16"},    {float32, 10, 4, "float32"},    {float64, 11, 8, "float64"},
                        {bfloat16, 12, 2, "bfloat16"}, {complex64, 13, 8, "complex64"}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.dtype.code(), row.code);
        EXPECT_EQ(size_of(row.dtype), row.size);
        EXPECT_EQ(dtype_name(row.dtype), row.name);
        // The reverse lookup must return the dtype that gave the code, which closes the round
        // trip.
        EXPECT_EQ(dtype_from_code(row.code), row.dtype);
    }
}

TEST(Dtype, NarrowingConversionsRoundToNearestEven) {
    struct Row {
        float value;
        uint16_t bf16;
        uint16_t f16;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first value is 1 + 2^-8, halfway between the bfloat16 patterns 0x3F80 and 0x3F81, so the
    // even 0x3F80 wins; float16 has enough bits to hold it exactly. 65520 is halfway between
    // 65504, the largest finite float16, and 65536, so it becomes infinity while 65519 still
    // rounds down. 3e-8 lies just above half of the smallest float16 subnormal, 2^-24, and rounds
    // up to it; 1e-8 goes to zero. A negative NaN keeps its sign in float16 but not in bfloat16.
    const Row rows[] = {
        {1.00390625f, 0x3F80, 0x3C04},                              // bf16 tie rounds down to even
        {1.01171875f, 0x3F82, 0x3C0C},                              // bf16 tie rounds up to even
        {1e-40f, 0x0001, 0x0000},                                   // bf16 keeps subnormals
        {65519.0f, 0x4780, 0x7BFF},    {65520.0f, 0x4780, 0x7C00},  // f16 overflow to infinity
        {3e-8f, 0x3301, 0x0001},                                    // f16 subnormal rounding
        {1e-8f, 0x322C, 0x0000},       {3.4e38f, 0x7F80, 0x7C00},   // bf16 overflow rounds to infinity
        {nan, 0x7FC0, 0x7E00},         {-nan, 0x7FC0, 0xFE00},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(float_to_bfloat_bits(row.value), row.bf16) << row.value;
        EXPECT_EQ(float_to_half_bits(row.value), row.f16) << row.value;
        // The array conversion agrees with the scalar one.
        array a = array(row.value, float32);
        EXPECT_EQ(testing::bits16(astype(a, bfloat16))[0], row.bf16);
        EXPECT_EQ(testing::bits16(astype(a, float16))[0], row.f16);
    }
}

TEST(Dtype, FloatToIntegerTruncatesSaturatesAndZeroesNaN) {
    struct Row {
        float value;
        Dtype dtype;
        double expected;
    };
    // Fractions are cut towards zero (-3.7 becomes -3) and values out of range stop at the nearest
    // limit (300 becomes 255 in uint8). Results are compared as doubles, where the int64 maximum
    // reads as 2^63. The literal 16777217.0f is already 16777216 as a float, before any conversion
    // runs.
    const Row rows[] = {
        {300.0f, uint8, 255},
        {-3.7f, uint8, 0},
        {1e10f, int32, 2147483647},
        {-1e10f, int32, -2147483648.0},
        {-3.7f, int32, -3},
        {3.99f, int8, 3},
        {std::numeric_limits<float>::quiet_NaN(), int32, 0},
        {-1.0f, uint8, 0},
        {1e30f, int64, 9223372036854775807.0},
        {16777217.0f, int32, 16777216},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(testing::values(astype(array(row.value, float32), row.dtype))[0], row.expected)
            << row.value << " to " << row.dtype;
    }
    // Integer to float goes through float32 (round to nearest even).
    EXPECT_EQ(testing::values(astype(array(16777217, int32), float32))[0], 16777216.0);
    // To bool is x != 0: NaN is true, -0.0 false.
    array b = astype(array({std::numeric_limits<float>::quiet_NaN(), -0.0f, 2.0f}), bool_);
    EXPECT_EQ(testing::values(b), (std::vector<double>{1, 0, 1}));
}

}  // namespace
}  // namespace tensor

namespace tensor {
namespace {

// The 4099 elements leave three over after blocks of 4, 8 or 16, so a loop that works in such
// blocks must also get its tail right.
TEST(Dtype, VectorisedHalfConversionsMatchScalarRules) {
    // Random bit patterns (NaNs, infinities, subnormals, ties) through the dense
    // conversion paths, compared with the scalar definitions.
    std::vector<uint32_t> patterns(4099);
    // The fixed start and the modulo 2^32 wrap of unsigned arithmetic give the same patterns on
    // each run, so a failure can be repeated.
    uint32_t state = 12345;
    for (uint32_t& p : patterns) {
        state = state * 1664525u + 1013904223u;
        p = state;
    }
    // The special cases are planted by hand because the generated sequence is not certain to
    // contain them.
    patterns[0] = 0x3F808000u;  // tie
    patterns[1] = 0x7FC00001u;  // NaN with payload
    patterns[2] = 0xFF800000u;  // -infinity
    patterns[3] = 0x00000001u;  // smallest subnormal
    std::vector<float> floats(patterns.size());
    // Copies the bits as they are; a numeric cast would turn each pattern into the float nearest
    // to that integer.
    std::memcpy(floats.data(), patterns.data(), patterns.size() * sizeof(float));
    array source(floats.data(), Shape{static_cast<int32_t>(floats.size())}, float32);
    const std::vector<uint16_t> bf = testing::bits16(astype(source, bfloat16));
    const std::vector<uint16_t> hf = testing::bits16(astype(source, float16));
    for (size_t i = 0; i < floats.size(); ++i) {
        // ASSERT stops at the first mismatch, and the input is printed in hex because a NaN or
        // subnormal is hard to identify in decimal.
        ASSERT_EQ(bf[i], float_to_bfloat_bits(floats[i])) << std::hex << patterns[i];
        ASSERT_EQ(hf[i], float_to_half_bits(floats[i])) << std::hex << patterns[i];
    }
    // Widening back is exact.
    array widened = astype(astype(source, bfloat16), float32);
    // The conversion has to be evaluated before the raw buffer is read below.
    widened.eval();
    for (size_t i = 0; i < floats.size(); ++i) {
        // bf[i] already matched the scalar narrowing above, so this isolates the widening step.
        // The bytes are compared because NaN is not equal to itself under ==.
        const float expected = bfloat_bits_to_float(bf[i]);
        const float got = widened.data<float>()[i];
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bit patterns are under test
        ASSERT_TRUE(std::memcmp(&expected, &got, 4) == 0) << i;
    }
}

}  // namespace
}  // namespace tensor
