/*
 * Pins down the bit layout and the arithmetic of the row quantizer and its inverse, for affine
 * groups and for microscaling groups. The affine tests go through one helper that sizes the
 * outputs and returns codes, scales and biases, which are then compared with hand-worked numbers
 * or fed back to the dequantizer. The microscaling tests pass a one-byte scale and a null bias
 * pointer instead. Codes are packed from the low bits of each 32-bit word upward, so the hex
 * constants read right to left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tensor/quantized/AffineBitStream.hpp"
#include "tensor/quantized/QuantizeRows.hpp"

namespace tensor {
namespace {

std::vector<float> evenlySpaced(float first, float last, int count) {
    std::vector<float> out(count);
    // Multiplying before dividing makes the last element land exactly on the end value, which the
    // exact bias checks rely on. The count must be at least 2, since 1 would give 0/0.
    for (int i = 0; i < count; ++i) out[i] = first + (last - first) * static_cast<float>(i) / (count - 1);
    return out;
}

struct AffineResult {
    std::vector<uint32_t> codes;
    std::vector<float> scales, biases;
};

AffineResult quantizeAffine(const std::vector<float>& w, int64_t rows, int group, int bits) {
    const int64_t columns = static_cast<int64_t>(w.size()) / rows;
    AffineResult r;
    // Codes are packed without gaps: 32 values at 4 bits take 128 bits, or 4 words. The division
    // truncates, so the total bit count must be a multiple of 32.
    r.codes.resize(static_cast<size_t>(rows * columns * bits / 32));
    r.scales.resize(static_cast<size_t>(rows * columns / group));
    r.biases.resize(r.scales.size());
    quantizeRows({QuantizationMode::affine, group, bits, rows, columns}, w.data(), KernelScalar::float32,
                 r.codes.data(), r.scales.data(), r.biases.data());
    return r;
}

TEST(QuantizeRows, AffineWorkedExamples) {
    {
        const AffineResult r = quantizeAffine(evenlySpaced(-1, 2, 32), 1, 32, 4);
        // The edge of larger magnitude, 2, becomes the bias, so the scale runs downward: (-1 - 2)
        // / 15 = -0.2. Hence -1 gets code 15 and 2 gets code 0.
        EXPECT_FLOAT_EQ(r.scales[0], -0.2f);
        EXPECT_EQ(r.biases[0], 2.0f);
        EXPECT_EQ(r.codes[0], 0xCCDDEEFFu);
        EXPECT_EQ(readCode(r.codes.data(), 31, 4), 0u);  // w = 2
    }
    {
        const AffineResult r = quantizeAffine(evenlySpaced(-3, -1, 32), 1, 32, 4);
        // The raw step is 2/15, and -3 lies 22.5 such steps from zero. Taking 22 whole steps
        // changes the scale to 3/22.
        EXPECT_FLOAT_EQ(r.scales[0], 3.0f / 22.0f);
        EXPECT_EQ(r.biases[0], -3.0f);
        EXPECT_EQ(r.codes[0], 0x33221100u);
    }
    {
        // Zero lies in the range -1 ... 2 and is reproduced exactly (code 10).
        std::vector<float> w = evenlySpaced(-1, 2, 32);
        w[5] = 0.0f;
        const AffineResult r = quantizeAffine(w, 1, 32, 4);
        EXPECT_EQ(readCode(r.codes.data(), 5, 4), 10u);
        EXPECT_EQ(r.scales[0] * 10.0f + r.biases[0], 0.0f);
    }
}

TEST(QuantizeRows, AffineConstantAndZeroGroupsDequantizeExactly) {
    for (float c : {0.0f, 3.25f, -7.5f}) {
        const std::vector<float> w(64, c);
        const AffineResult r = quantizeAffine(w, 1, 64, 4);
        // A constant group has no range, so the scale falls to a tiny nonzero magnitude. The bias
        // carries the value, and code 0 gives it back unchanged.
        EXPECT_FLOAT_EQ(r.scales[0], -1e-7f);
        EXPECT_EQ(r.biases[0], c);
        std::vector<float> back(64);
        dequantizeRows({QuantizationMode::affine, 64, 4, 1, 64}, r.codes.data(), r.scales.data(), r.biases.data(),
                       KernelScalar::float32, back.data(), KernelScalar::float32);
        for (float v : back) EXPECT_EQ(v, c);
    }
}

// Snapping the edge value onto a code can leave the far end of the range up to one step
// outside the grid, so the bound is one step.
TEST(QuantizeRows, AffineRoundTripErrorWithinAStepForEveryWidthAndGroup) {
    // At 3, 5 and 6 bits some codes straddle two words.
    for (int bits : {2, 3, 4, 5, 6, 8}) {
        for (int group : {32, 64, 128}) {
            const int64_t rows = 3, columns = 256;
            std::vector<float> w(rows * columns);
            for (size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
            const AffineResult r = quantizeAffine(w, rows, group, bits);
            std::vector<float> back(w.size());
            dequantizeRows({QuantizationMode::affine, group, bits, rows, columns}, r.codes.data(), r.scales.data(),
                           r.biases.data(), KernelScalar::float32, back.data(), KernelScalar::float32);
            for (size_t i = 0; i < w.size(); ++i) {
                // Rows hold whole groups, so the flat index finds the scale: with groups of 64,
                // element 300 uses scale 4, the first of row 1. Scales may be negative, hence the
                // magnitude.
                const float step = std::fabs(r.scales[i / group]);
                ASSERT_LE(std::fabs(back[i] - w[i]), step + 1e-5f)
                    << "bits " << bits << " group " << group << " element " << i;
            }
        }
    }
}

TEST(QuantizeRows, MicroscalingWorkedExamples) {
    std::vector<float> w(32);
    for (int i = 0; i < 32; ++i) w[i] = static_cast<float>(i - 16) * 0.37f;
    {
        std::vector<uint32_t> codes(4);
        uint8_t scale = 0;
        quantizeRows({QuantizationMode::mxfp4, 32, 4, 1, 32}, w.data(), KernelScalar::float32, codes.data(), &scale,
                     nullptr);
        // The byte is a power-of-two exponent offset by 127, so 127 means a scale of 1.
        EXPECT_EQ(scale, 127);
        EXPECT_EQ(codes[0], 0xDEEEEFFFu);
    }
    {
        std::vector<uint32_t> codes(8);
        uint8_t scale = 0;
        quantizeRows({QuantizationMode::mxfp8, 32, 8, 1, 32}, w.data(), KernelScalar::float32, codes.data(), &scale,
                     nullptr);
        // 121 means 2^-6: the first value, -5.92, becomes -378.88 and rounds to -384, code 0xFC.
        EXPECT_EQ(scale, 121);
        EXPECT_EQ(codes[0], 0xFAFAFBFCu);
    }
}

TEST(QuantizeRows, MicroscalingZeroAndNonFiniteGroups) {
    const std::vector<float> zeros(32, 0.0f);
    std::vector<uint32_t> codes(4);
    // A nonzero start value shows that the call really writes the 0.
    uint8_t scale = 99;
    quantizeRows({QuantizationMode::mxfp4, 32, 4, 1, 32}, zeros.data(), KernelScalar::float32, codes.data(), &scale,
                 nullptr);
    EXPECT_EQ(scale, 0);
    EXPECT_EQ(codes[0], 0u);
    std::vector<float> withInf(32, 1.0f);
    withInf[3] = INFINITY;
    quantizeRows({QuantizationMode::mxfp4, 32, 4, 1, 32}, withInf.data(), KernelScalar::float32, codes.data(), &scale,
                 nullptr);
    // One infinity marks the whole group through its scale; 255 is the NaN encoding.
    EXPECT_EQ(scale, 255);
}

TEST(QuantizeRows, MicroscalingDequantizeDefaultsRoundOnce) {
    // Codes 0x3F (1.875) with scale 2^-6 and bfloat16 output: exact.
    const uint32_t codes[8] = {0x3F3F3F3Fu, 0x3F3F3F3Fu, 0x3F3F3F3Fu, 0x3F3F3F3Fu,
                               0x3F3F3F3Fu, 0x3F3F3F3Fu, 0x3F3F3F3Fu, 0x7F7F80FFu};
    const uint8_t scale = 121;
    std::vector<float> out(32);
    dequantizeRows({QuantizationMode::mxfp8, 32, 8, 1, 32}, codes, &scale, nullptr, KernelScalar::uint8, out.data(),
                   KernelScalar::float32);
    EXPECT_EQ(out[0], 1.875f / 64.0f);
    // Element 28 is the low byte of the last word, 0xFF, which decodes as -480 rather than NaN.
    EXPECT_EQ(out[28], -480.0f / 64.0f);
    // Negative zero compares equal to zero, so the sign of code 0x80 needs its own check.
    EXPECT_TRUE(std::signbit(out[29]));
    EXPECT_EQ(out[29], 0.0f);
    EXPECT_EQ(out[31], 480.0f / 64.0f);
}

TEST(QuantizeRows, AffineDequantizeRoundsProductAndSumInScaleFormat) {
    // bfloat16 scale 1.5 and bias 0.00390625 with code 255: 382.5 rounds to 382 (bf16), then
    // 382 + 0.0039 stays 382.
    const uint16_t scale = 0x3FC0;  // 1.5
    const uint16_t bias = 0x3B80;   // 0.00390625
    std::vector<uint32_t> codes(8, 0xFFFFFFFFu);
    std::vector<float> out(32);
    dequantizeRows({QuantizationMode::affine, 32, 8, 1, 32}, codes.data(), &scale, &bias, KernelScalar::bfloat16,
                   out.data(), KernelScalar::float32);
    // Near 382 bfloat16 values are 2 apart; float32 arithmetic would give about 382.504 instead.
    EXPECT_EQ(out[0], 382.0f);
}

}  // namespace
}  // namespace tensor
