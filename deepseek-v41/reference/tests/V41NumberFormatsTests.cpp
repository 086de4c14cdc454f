/*
 * Pins the decoders and rounding helpers for several small floating-point formats to values worked
 * out by hand. The tests share no state, and each one feeds codes or doubles straight to the
 * helpers. Expected values are small binary fractions or powers of two from std::ldexp, so they
 * are exact doubles and EXPECT_EQ can compare without a tolerance. NaN and the sign of zero need
 * their own checks, because equality cannot see them.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v41/reference/V41NumberFormats.hpp"

namespace corvane::v41reference {
namespace {

struct CodeCase {
    std::string name;
    std::uint8_t code;
    double value;
};

TEST(V41NumberFormats, E4M3FNCodesDecodeToTheirValues) {
    // A code is one sign bit, four exponent bits with bias 7 and three mantissa bits. 0x39 has
    // exponent field 7 and mantissa 1, so it is 2^0 × 1.125; 0x7E has exponent field 15 and
    // mantissa 6, so it is 2^8 × 1.75 = 448. With exponent field 0 the value is the mantissa times
    // 2^-9.
    const std::vector<CodeCase> cases{{"zero", 0x00, 0.0},
                                      {"smallest subnormal", 0x01, std::ldexp(1.0, -9)},
                                      {"largest subnormal", 0x07, 7 * std::ldexp(1.0, -9)},
                                      {"smallest normal", 0x08, std::ldexp(1.0, -6)},
                                      {"one", 0x38, 1.0},
                                      {"one and an eighth", 0x39, 1.125},
                                      {"largest finite", 0x7E, 448.0},
                                      {"negative one", 0xB8, -1.0},
                                      {"negative largest", 0xFE, -448.0}};
    for (const auto& c : cases) EXPECT_EQ(decodeE4M3FN(c.code), c.value) << c.name;
    // Only the code with all exponent and mantissa bits set is NaN, in either sign. Its neighbour
    // 0x7E stays finite, and the format has no infinity.
    EXPECT_TRUE(std::isnan(decodeE4M3FN(0x7F)));
    EXPECT_TRUE(std::isnan(decodeE4M3FN(0xFF)));
    EXPECT_TRUE(isE4M3FNNaN(0x7F));
    EXPECT_TRUE(isE4M3FNNaN(0xFF));
    EXPECT_FALSE(isE4M3FNNaN(0x7E));
    // Negative zero compares equal to 0.0, so only signbit can show that the sign bit survived.
    EXPECT_TRUE(std::signbit(decodeE4M3FN(0x80)));
}

TEST(V41NumberFormats, E8M0AndE2M1CodesDecodeToTheirValues) {
    // The byte is a bare exponent with bias 127: code c stands for 2^(c - 127). There is no sign
    // and no zero, so code 0 is the tiny 2^-127, and 255 is NaN.
    EXPECT_EQ(decodeE8M0(127), 1.0);
    EXPECT_EQ(decodeE8M0(0), std::ldexp(1.0, -127));
    EXPECT_EQ(decodeE8M0(254), std::ldexp(1.0, 127));
    EXPECT_TRUE(std::isnan(decodeE8M0(255)));
    // The index is the code without its sign bit: two exponent bits with bias 1, then one mantissa
    // bit. Code 7 is 2^2 × 1.5 = 6, and code 1 is the subnormal 0.5.
    const std::vector<double> magnitudes{0, 0.5, 1, 1.5, 2, 3, 4, 6};
    for (std::uint8_t code = 0; code < 8; ++code) {
        EXPECT_EQ(decodeE2M1(code), magnitudes[code]);
        // Bit 3 is the sign, so code 9 is -0.5. For code 8 either sign of zero passes, since the
        // two compare equal.
        EXPECT_EQ(decodeE2M1(static_cast<std::uint8_t>(code | 8)), -magnitudes[code]);
    }
}

struct RoundCase {
    std::string name;
    double input;
    double expected;
};

TEST(V41NumberFormats, E2M1RoundingTiesGoToTheEvenMantissa) {
    // A tie goes to the neighbour whose mantissa bit is 0. 1.25 lies halfway between 1 (code 2)
    // and 1.5 (code 3) and gives 1; 5 lies halfway between 4 (code 6) and 6 (code 7) and gives 4.
    // Magnitudes past 6 clamp to 6 with their sign kept.
    const std::vector<RoundCase> cases{{"quarter to zero", 0.25, 0},
                                       {"above quarter", 0.2501, 0.5},
                                       {"three quarters", 0.75, 1},
                                       {"one and a quarter", 1.25, 1},
                                       {"one and three quarters", 1.75, 2},
                                       {"two and a half", 2.5, 2},
                                       {"three and a half", 3.5, 4},
                                       {"five", 5, 4},
                                       {"five and a half", 5.5, 6},
                                       {"saturates", 100, 6},
                                       {"negative", -2.5, -2},
                                       {"negative saturates", -7, -6}};
    for (const auto& c : cases) EXPECT_EQ(nearestE2M1(c.input), c.expected) << c.name;
}

TEST(V41NumberFormats, E4M3RoundingByTableAndByPrecisionAgreeWithinRange) {
    // Subnormals are 2^-9 apart, so 1.5 and 2.5 steps are both ties and both land on 2 steps. At 1
    // the spacing is 1/8: 1.0625 falls back to mantissa 0, while 1.1875 lies between mantissas 1
    // and 2 and goes up to 1.25.
    const std::vector<RoundCase> cases{{"subnormal tie to even", 1.5 * std::ldexp(1.0, -9), 2 * std::ldexp(1.0, -9)},
                                       {"subnormal tie down", 2.5 * std::ldexp(1.0, -9), 2 * std::ldexp(1.0, -9)},
                                       {"normal tie to even", 1.0625, 1.0},
                                       {"normal tie up to even", 1.1875, 1.25},
                                       {"exact", 3.5, 3.5},
                                       {"largest", 448, 448}};
    for (const auto& c : cases) {
        EXPECT_EQ(roundToE4M3Precision(c.input), c.expected) << c.name;
        EXPECT_EQ(decodeE4M3FN(nearestE4M3FNCode(c.input)), c.expected) << c.name;
    }
    // Beyond 448 the table saturates; the precision rounding does not.
    EXPECT_EQ(decodeE4M3FN(nearestE4M3FNCode(1000)), 448);
    // From 512 to 1024 four significant bits give a spacing of 64; 1000 / 64 = 15.625 rounds to
    // 16, which is 1024.
    EXPECT_EQ(roundToE4M3Precision(1000), 1024);
    // From 256 to 512 the spacing is 32. 464 is 14.5 steps, a tie that goes to the even 14 (448);
    // 465 is just past the tie and goes to 15 steps (480).
    EXPECT_EQ(roundToE4M3Precision(464), 448);
    EXPECT_EQ(roundToE4M3Precision(465), 480);
}

TEST(V41NumberFormats, BFloat16RoundsToNearestEvenOnTheBits) {
    const double oneUlp = std::ldexp(1.0, -7);  // bf16 spacing at 1
    const std::vector<RoundCase> cases{{"exact", 1.0, 1.0},
                                       {"half ulp ties to even (down)", 1.0 + oneUlp / 2, 1.0},
                                       {"half ulp ties to even (up)", 1.0 + 1.5 * oneUlp, 1.0 + 2 * oneUlp},
                                       {"above half rounds up", 1.0 + 0.5001 * oneUlp, 1.0 + oneUlp},
                                       {"negative", -(1.0 + 0.75 * oneUlp), -(1.0 + oneUlp)}};
    for (const auto& c : cases) EXPECT_EQ(roundToBF16(c.input), c.expected) << c.name;
    // These bits are the upper half of the 32-bit float 1.0, 0x3F800000.
    EXPECT_EQ(bf16Bits(1.0), 0x3F80);
    EXPECT_EQ(decodeBF16(0xC000), -2.0);
    EXPECT_TRUE(std::isnan(roundToBF16(std::nan(""))));
    // 2^200 is beyond the format's range, which ends just below 2^128. It becomes infinity here,
    // whereas the E2M1 rounding clamps.
    EXPECT_TRUE(std::isinf(roundToBF16(std::ldexp(1.0, 200))));
}

TEST(V41NumberFormats, MXFP4RowsTakeTheLowNibbleFirst) {
    // 32 four-bit codes fill exactly 16 bytes.
    std::vector<std::uint8_t> packed(16, 0);
    packed[0] = 0x92;                             // value 0: code 2 (1.0); value 1: code 9 (-0.5)
    packed[15] = 0x70;                            // value 30: 0; value 31: 6
    const std::vector<std::uint8_t> scales{128};  // 2
    const auto row = decodeMXFP4Row(packed, scales, 32);
    // The single scale applies to the whole row: 1.0 × 2 at the start and 6 × 2 = 12 at the end.
    EXPECT_EQ(row[0], 2.0);
    EXPECT_EQ(row[1], -1.0);
    EXPECT_EQ(row[30], 0.0);
    EXPECT_EQ(row[31], 12.0);
    // 64 values would need 32 packed bytes, so the sizes disagree and the call must throw.
    EXPECT_THROW(decodeMXFP4Row(packed, scales, 64), std::invalid_argument);
}

TEST(V41NumberFormats, BlockFP8MatricesUseOneScalePerBlock) {
    // 2 × 3 matrix with block 2: grid [1, 2].
    const std::vector<std::uint8_t> codes{0x38, 0x38, 0x38, 0x40, 0x40, 0x40};  // 1,1,1 / 2,2,2
    const std::vector<std::uint8_t> grid{127, 129};                             // 1, 4
    const auto m = decodeBlockFP8(codes, grid, 2, 3, 2);
    // Columns 0 and 1 fall in the first block and keep scale 1. Column 2 falls in the second,
    // narrower block, so its 1 and 2 become 4 and 8.
    EXPECT_EQ(m, (std::vector<double>{1, 1, 4, 2, 2, 8}));
    // Three rows of three would need nine codes, and only six are given.
    EXPECT_THROW(decodeBlockFP8(codes, grid, 3, 3, 2), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::v41reference
