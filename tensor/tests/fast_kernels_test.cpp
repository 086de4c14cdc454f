/*
 * Checks the row kernels for RMS normalisation and rotary position encoding on raw buffers, first
 * against small worked results and then against the formulas evaluated in double on seeded random
 * input. The kernels take flat row-major storage, so the tests compute each element's offset
 * themselves. For the rotary kernel the inverse frequencies are built first, for the same dims as
 * the layout, and passed in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/fast/RmsNormKernel.hpp"
#include "tensor/fast/RopeKernel.hpp"

namespace tensor {
namespace {

// The mean square is (9 + 16) / 2 = 12.5 and its root 3.535534, so 3 becomes 0.848528 and 4
// becomes 1.131371, which the weight 2 doubles to 2.262742.
TEST(FastRmsNorm, WorkedExample) {
    const float x[2] = {3, 4};
    const float w[2] = {1, 2};
    float out[2];
    rmsNormRows(x, w, KernelScalar::float32, 1, 2, 0.0f, out);
    EXPECT_NEAR(out[0], 0.848528f, 1e-6);
    EXPECT_NEAR(out[1], 2.262742f, 1e-6);
}

TEST(FastRmsNorm, MatchesFormulaWithAndWithoutWeightInEveryFormat) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-3, 3);
    const int64_t rows = 5, columns = 37;
    for (KernelScalar type : {KernelScalar::float32, KernelScalar::bfloat16, KernelScalar::float16}) {
        for (bool withWeight : {false, true}) {
            std::vector<float> x(rows * columns), w(columns);
            // Rounding the draws to the element format first means the reference below works on
            // the same values that storeScalars writes.
            for (float& v : x) v = roundTo(dist(rng), type);
            for (float& v : w) v = roundTo(dist(rng), type);
            // Four bytes per element fit the widest format, float32; the 16-bit formats need only
            // half of that.
            std::vector<uint8_t> xs(x.size() * 4), ws(w.size() * 4), out(x.size() * 4);
            storeScalars(x.data(), static_cast<int64_t>(x.size()), type, xs.data(), 0);
            storeScalars(w.data(), columns, type, ws.data(), 0);
            rmsNormRows(xs.data(), withWeight ? ws.data() : nullptr, type, rows, columns, 1e-5f, out.data());
            for (int64_t r = 0; r < rows; ++r) {
                double squares = 0;
                for (int64_t i = 0; i < columns; ++i) squares += double(x[r * columns + i]) * x[r * columns + i];
                const double inverse = 1.0 / std::sqrt(squares / columns + 1e-5);
                for (int64_t i = 0; i < columns; ++i) {
                    // Two roundings in the element format: after normalising, after weighting.
                    double expected = roundTo(static_cast<float>(x[r * columns + i] * inverse), type);
                    if (withWeight) expected = roundTo(static_cast<float>(expected * w[i]), type);
                    const float got = loadScalar(out.data(), type, r * columns + i);
                    // Relative spacing of each format: float16 has 10 fraction bits (2^-10 is
                    // about 1e-3), bfloat16 has 7 (2^-7 is about 8e-3). The added 1e-6 keeps the
                    // bound usable when the expected value is close to 0.
                    const double ulp = type == KernelScalar::float32   ? 1e-6
                                       : type == KernelScalar::float16 ? 1e-3
                                                                       : 8e-3;
                    ASSERT_NEAR(got, expected, ulp * std::fabs(expected) + 1e-6) << r << "," << i;
                }
            }
        }
    }
}

TEST(FastRope, WorkedExamples) {
    struct Case {
        int dims;
        bool traditional;
        float expected[4];
    };
    // With dims 4, base 10000 and position 1 the angles are 1 and 0.01. The non-traditional layout
    // pairs elements (0, 2) and (1, 3), so the first result is cos 1 - 3 sin 1 = -1.98411; the
    // traditional one pairs (0, 1) and (2, 3), giving cos 1 - 2 sin 1 = -1.14264.
    const Case cases[] = {{4, false, {-1.98411f, 1.95990f, 2.46238f, 4.01980f}},
                          {4, true, {-1.14264f, 1.92208f, 2.95985f, 4.02980f}},
                          {2, false, {-1.14264f, 1.92208f, 3.0f, 4.0f}}};
    const float x[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        RopeLayout layout;
        layout.width = 4;
        layout.dims = c.dims;
        layout.traditional = c.traditional;
        const std::vector<float> inv = ropeInverseFrequencies(10000.0f, c.dims);
        const int64_t offset = 1;
        float out[4];
        ropeRows(layout, x, KernelScalar::float32, &offset, 1, inv.data(), out);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], c.expected[i], 2e-5) << c.dims << c.traditional << i;
    }
}

TEST(FastRope, PerBatchOffsetsScaleAndPassThroughMatchFormula) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> dist(-1, 1);
    RopeLayout layout{2, 3, 5, 10, 6, false, 0.5f};
    for (bool traditional : {false, true}) {
        layout.traditional = traditional;
        std::vector<float> x(2 * 3 * 5 * 10), out(x.size());
        for (float& v : x) v = dist(rng);
        const int64_t offsets[2] = {3, 17};
        const std::vector<float> inv = ropeInverseFrequencies(500.0f, layout.dims);
        ropeRows(layout, x.data(), KernelScalar::float32, offsets, 2, inv.data(), out.data());
        for (int64_t b = 0; b < 2; ++b) {
            for (int64_t h = 0; h < 3; ++h) {
                for (int64_t t = 0; t < 5; ++t) {
                    const float* in = x.data() + ((b * 3 + h) * 5 + t) * 10;
                    const float* got = out.data() + ((b * 3 + h) * 5 + t) * 10;
                    // The offset is added before scaling: t = 4 in batch entry 1 gives 0.5 * (4 +
                    // 17) = 10.5.
                    const double p = 0.5 * (t + offsets[b]);
                    for (int i = 0; i < 3; ++i) {
                        const double theta = p * std::pow(500.0, -i / 3.0);
                        const int a = traditional ? 2 * i : i, c = traditional ? 2 * i + 1 : i + 3;
                        EXPECT_NEAR(got[a], in[a] * std::cos(theta) - in[c] * std::sin(theta), 1e-5);
                        EXPECT_NEAR(got[c], in[a] * std::sin(theta) + in[c] * std::cos(theta), 1e-5);
                    }
                    // Elements from dims up to the width are copied, not rotated, so they must
                    // match exactly.
                    for (int i = 6; i < 10; ++i) EXPECT_EQ(got[i], in[i]);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tensor
