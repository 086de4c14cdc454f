/*
 * Checks the number codes used by the quantized formats and the bit stream that packs them into
 * 32-bit words. Decoding is tested against listed values, and encoding against chosen ties,
 * overflows and NaNs or by feeding decoded values back. The packing tests compare whole words with
 * hand-built ones, then pack and unpack rows of each supported width and look at the stored bits
 * directly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tensor/quantized/AffineBitStream.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"

namespace tensor {
namespace {

TEST(QuantizedCodes, E2M1DecodesEveryCode) {
    const float expected[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0f, -0.5, -1, -1.5, -2, -3, -4, -6};
    // The bit patterns are compared because 0.0f == -0.0f holds, so a plain comparison would miss
    // a lost sign in code 8.
    for (int code = 0; code < 16; ++code) {
        EXPECT_EQ(std::bit_cast<uint32_t>(e2m1Values[code]), std::bit_cast<uint32_t>(expected[code]))
            << "code " << code;
    }
}

TEST(QuantizedCodes, E4M3DecodesWorkedValues) {
    struct Case {
        uint8_t code;
        float value;
    };
    // Exponent field 0 counts in steps of 2^-9, so 0x07 is 7 * 2^-9, and 0x08 starts the normal
    // range at 2^-6. The top code 0x7F decodes to the finite value 1.875 * 256 = 480.
    const Case cases[] = {
        {0x00, 0.0f},   {0x80, -0.0f},  {0x01, 0.001953125f}, {0x07, 7 * 0.001953125f}, {0x08, 0.015625f},
        {0x38, 1.0f},   {0x3F, 1.875f}, {0x40, 2.0f},         {0x78, 256.0f},           {0x79, 288.0f},
        {0x7E, 448.0f}, {0x7F, 480.0f}, {0xFE, -448.0f},      {0xFF, -480.0f},          {0xB8, -1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::bit_cast<uint32_t>(e4m3Values[c.code]), std::bit_cast<uint32_t>(c.value))
            << "code " << int(c.code);
    }
    for (int code = 0; code < 256; ++code) EXPECT_FALSE(std::isnan(e4m3Values[code]));
}

TEST(QuantizedCodes, E8M0DecodesPowersOfTwoAndEnds) {
    EXPECT_EQ(std::bit_cast<uint32_t>(decodeE8M0(0)), 0x00400000u);  // 2^-127, subnormal
    EXPECT_EQ(decodeE8M0(0), std::ldexp(1.0f, -127));
    EXPECT_EQ(decodeE8M0(1), std::ldexp(1.0f, -126));
    EXPECT_EQ(decodeE8M0(121), 0.015625f);
    EXPECT_EQ(decodeE8M0(127), 1.0f);
    EXPECT_EQ(decodeE8M0(254), std::ldexp(1.0f, 127));
    EXPECT_TRUE(std::isinf(decodeE8M0(255)));
    EXPECT_GT(decodeE8M0(255), 0.0f);
}

TEST(QuantizedCodes, E8M0EncodesRoundedExponent) {
    EXPECT_EQ(encodeE8M0(0.0f, 6.0f), 0);
    // The code is 127 plus the rounded log2 of the ratio. Here log2(5.92 / 6) is about -0.02 and
    // rounds to 0, where flooring would give 126; with 448 it is about -6.24, giving 127 - 6 =
    // 121.
    EXPECT_EQ(encodeE8M0(5.92f, 6.0f), 127);
    EXPECT_EQ(encodeE8M0(5.92f, 448.0f), 121);
    EXPECT_EQ(encodeE8M0(INFINITY, 6.0f), 255);
    EXPECT_EQ(encodeE8M0(NAN, 6.0f), 255);
    EXPECT_EQ(encodeE8M0(1e38f, 1e-30f), 255);  // ratio overflows to infinity
    EXPECT_EQ(encodeE8M0(1e-44f, 448.0f), 0);   // clamped at -127
}

TEST(QuantizedCodes, E2M1EncodesNearestWithTiesToEven) {
    struct Case {
        float value;
        uint8_t code;
    };
    // A tie goes to the even code: 2.5 lies between 2 (code 4) and 3 (code 5) and takes 4, while
    // 3.5 lies between codes 5 and 6 and takes 6. Values beyond 6 saturate at code 7, and so does
    // NaN.
    const Case cases[] = {{0.25f, 0}, {0.26f, 1}, {0.75f, 2},  {1.25f, 2}, {1.75f, 4},  {2.5f, 4},   {3.5f, 6},
                          {5.0f, 6},  {5.01f, 7}, {100.0f, 7}, {-0.0f, 8}, {-3.2f, 13}, {-6.0f, 15}, {NAN, 7}};
    for (const Case& c : cases) EXPECT_EQ(encodeE2M1(c.value), c.code) << c.value;
}

TEST(QuantizedCodes, E4M3EncodesNearestSaturatingAndRoundTrips) {
    for (int code = 0; code < 256; ++code) {
        if ((code & 0x7F) == 0x7F) continue;  // 480 is never produced
        EXPECT_EQ(encodeE4M3(e4m3Values[code]), code) << code;
    }
    EXPECT_EQ(encodeE4M3(480.0f), 0x7E);
    EXPECT_EQ(encodeE4M3(-INFINITY), 0xFE);
    // NaN maps to the largest magnitude the encoder produces, 448, and keeps its sign bit.
    EXPECT_EQ(encodeE4M3(NAN), 0x7E);
    EXPECT_EQ(encodeE4M3(-NAN), 0xFE);
    // The neighbours are 352 and 384 with their midpoint at 368, so 378.88 rounds up in magnitude
    // to 384, code 0x7C plus the sign bit.
    EXPECT_EQ(encodeE4M3(-378.88f), 0xFC);
    EXPECT_EQ(encodeE4M3(0.0029296875f), 0x02);  // 1.5 * 2^-9 ties to the even 2 * 2^-9
    EXPECT_EQ(encodeE4M3(1.0625f), 0x38);        // halfway between 1 and 1.125 goes to even
    EXPECT_EQ(encodeE4M3(447.0f), 0x7E);
}

// Rows built by hand for each width, read back code by code.
TEST(QuantizedBitStream, PacksTheDocumentedExamples) {
    {
        const uint8_t codes[32] = {15, 15, 14, 14, 13, 13, 12, 12};
        uint32_t words[4] = {};
        packCodes(codes, 32, 4, words);
        // The first code takes the lowest bits, so the row reads from right to left in the
        // hexadecimal word.
        EXPECT_EQ(words[0], 0xCCDDEEFFu);
    }
    {
        uint8_t codes[32];
        for (int i = 0; i < 32; ++i) codes[i] = static_cast<uint8_t>((i + 1) % 8);
        uint32_t words[3] = {};
        packCodes(codes, 32, 3, words);
        // Eight 3-bit codes fill 24 bits, here 0x1F58D1, so the pattern starts again at bit 24 and
        // the lowest byte of the next repeat, 0xD1, tops the first word.
        EXPECT_EQ(words[0], 0xD11F58D1u);
        EXPECT_EQ(words[1], 0x58D11F58u);
        EXPECT_EQ(words[2], 0x1F58D11Fu);
        EXPECT_EQ(readCode(words, 8, 3), 1u);
        // Code 10 occupies bits 30 to 32, so the read must join the last two bits of word 0 with
        // the first bit of word 1.
        EXPECT_EQ(readCode(words, 10, 3), 3u);
    }
    {
        const uint32_t words5[5] = {0xC0000000u, 0x7u, 0, 0, 0};  // code 6 = 31 across the words
        for (int j = 0; j < 32; ++j) EXPECT_EQ(readCode(words5, j, 5), j == 6 ? 31u : 0u) << j;
        const uint32_t words6[6] = {0xC0000000u, 0xFu, 0, 0, 0, 0};  // code 5 = 63
        for (int j = 0; j < 32; ++j) EXPECT_EQ(readCode(words6, j, 6), j == 5 ? 63u : 0u) << j;
    }
}

TEST(QuantizedBitStream, RoundTripsEveryWidth) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
        const int count = 128;
        std::vector<uint8_t> codes(count);
        // 37 is odd, so the sequence runs through every code of each width within the 128 entries.
        for (int j = 0; j < count; ++j) codes[j] = static_cast<uint8_t>((j * 37 + 11) % (1 << bits));
        // The extra last word is a guard against overruns. The same non-zero fill in the other
        // words exposes a packer that merges into old contents instead of overwriting them.
        std::vector<uint32_t> words(static_cast<size_t>(count * bits / 32) + 1, 0xDEADBEEFu);
        packCodes(codes.data(), count, bits, words.data());
        EXPECT_EQ(words.back(), 0xDEADBEEFu) << "wrote past the row, bits " << bits;
        std::vector<uint8_t> back(count);
        unpackCodes(words.data(), count, bits, back.data());
        EXPECT_EQ(back, codes) << "bits " << bits;
        // Stream bit b is bit b % 32 of word b / 32.
        for (int j = 0; j < count; ++j) {
            for (int bit = 0; bit < bits; ++bit) {
                const int streamBit = j * bits + bit;
                // Reading the stored bits without unpackCodes catches a layout error that packing
                // and unpacking share, which the round trip alone would hide.
                const uint32_t stored = (words[streamBit / 32] >> (streamBit % 32)) & 1u;
                ASSERT_EQ(stored, (codes[j] >> bit) & 1u) << "bits " << bits << " code " << j;
            }
        }
    }
}

}  // namespace
}  // namespace tensor
