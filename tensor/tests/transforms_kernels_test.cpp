/*
 * Checks the raw Hadamard and convolution kernels on plain float buffers, without arrays or graph
 * nodes. Small inputs with known answers pin down signs and order, while seeded random inputs are
 * compared with sums taken straight from the defining formulas in double. Those reference sums
 * borrow hadamardFactor, hadamardEntry and outLength from the code under test, which is why these
 * also get checks of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/transforms/Conv1dKernel.hpp"
#include "tensor/transforms/HadamardKernel.hpp"

namespace tensor {
namespace {

TEST(TransformsHadamard, SmallMatricesAreOrthogonalAndMatchCheckValues) {
    for (int m : {12, 20, 28}) {
        for (int r = 0; r < m; ++r) {
            for (int s = 0; s < m; ++s) {
                // Distinct rows must give 0 and a row with itself m, as each of its m entries
                // squares to 1. Integers keep the comparison exact.
                int dot = 0;
                for (int c = 0; c < m; ++c) dot += hadamardEntry(m, r, c) * hadamardEntry(m, s, c);
                ASSERT_EQ(dot, r == s ? m : 0) << "H_" << m << " rows " << r << "," << s;
            }
        }
    }
    // A unit vector picks out one column of H_12, so the outputs show the signs of rows 0 to 2 in
    // it. Orthogonality alone would still hold with a row negated or two rows swapped.
    std::vector<float> e(12, 0.0f), out(12);
    e[0] = 1;
    hadamardRows(e.data(), KernelScalar::float32, 1, 12, 1.0f, out.data());
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 1);
    e[0] = 0;
    e[1] = 1;
    hadamardRows(e.data(), KernelScalar::float32, 1, 12, 1.0f, out.data());
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 1);
}

TEST(TransformsHadamard, WorkedExample) {
    const float x[4] = {1, 2, 3, 4};
    float out[4];
    // The pass with half 1 turns 1, 2, 3, 4 into 3, -1, 7, -1, the pass with half 2 gives 10, -2,
    // -4, 0, and the scale halves that.
    hadamardRows(x, KernelScalar::float32, 1, 4, 0.5f, out);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], -2);
    EXPECT_EQ(out[3], 0);
}

TEST(TransformsHadamard, MatchesDefinitionForEveryFactor) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (int64_t n : {1, 2, 8, 64, 12, 48, 20, 40, 28, 112}) {
        const int m = hadamardFactor(n).value();
        const int64_t block = n / m;
        std::vector<float> x(2 * n), out(2 * n);
        for (float& v : x) v = dist(rng);
        const float scale = 1.0f / std::sqrt(static_cast<float>(n));
        hadamardRows(x.data(), KernelScalar::float32, 2, n, scale, out.data());
        for (int64_t row = 0; row < 2; ++row) {
            for (int64_t r = 0; r < n; ++r) {
                double sum = 0;
                for (int64_t c = 0; c < n; ++c) {
                    // An index splits into a block number for H_m and an offset for the Sylvester
                    // part. With n 48 the block is 4, so r 7 is (1, 3) and c 6 is (1, 2); 3 & 2
                    // has one bit set, so the Sylvester sign is -1.
                    const int64_t rj = r / block, ri = r % block, cj = c / block, ci = c % block;
                    const int small = m == 1 ? 1 : hadamardEntry(m, static_cast<int>(rj), static_cast<int>(cj));
                    const int sylvester = __builtin_popcountll(static_cast<unsigned long long>(ri & ci)) % 2 ? -1 : 1;
                    sum += small * sylvester * double(x[row * n + c]);
                }
                ASSERT_NEAR(out[row * n + r], sum * scale, 1e-5) << "n " << n << " r " << r;
            }
        }
    }
}

TEST(TransformsHadamard, SupportedLengths) {
    EXPECT_EQ(hadamardFactor(1), 1);
    EXPECT_EQ(hadamardFactor(1 << 20), 1);
    EXPECT_EQ(hadamardFactor(96), 12);
    EXPECT_EQ(hadamardFactor(160), 20);
    EXPECT_EQ(hadamardFactor(28), 28);
    // 36 / 12 is 3, which is no power of two, and 6 is no multiple of 12, 20 or 28.
    EXPECT_FALSE(hadamardFactor(36).has_value());
    EXPECT_FALSE(hadamardFactor(6).has_value());
}

TEST(TransformsConv1d, WorkedDepthwiseExample) {
    const float x[8] = {1, 10, 2, 20, 3, 30, 4, 40};  // (1, 4, 2) channels last
    const float w[6] = {1, 1, 1, 0, 1, 2};            // (2, 3, 1)
    // The output length is (4 + 4 - 2 - 1) / 1 + 1 = 6. Channel 1 has the asymmetric weights 0, 1,
    // 2, so a flipped kernel would show: at t 0 only the last weight meets data, giving 2 * 10 =
    // 20.
    Conv1dLayout layout{1, 4, 2, 2, 3, 1, 2, 1, 2};
    ASSERT_EQ(layout.outLength(), 6);
    float out[12];
    conv1dRows(layout, x, w, KernelScalar::float32, out);
    const float channel0[6] = {1, 3, 6, 9, 7, 4};
    const float channel1[6] = {20, 50, 80, 110, 40, 0};
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(out[t * 2], channel0[t]) << t;
        EXPECT_EQ(out[t * 2 + 1], channel1[t]) << t;
    }
}

TEST(TransformsConv1d, StridesDilationAndGroupsMatchFormula) {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> dist(-1, 1);
    const Conv1dLayout layouts[] = {
        {2, 9, 4, 4, 3, 1, 0, 1, 4},  // depthwise
        {1, 11, 6, 4, 2, 2, 1, 2, 2},
        {2, 7, 3, 5, 3, 1, 1, 1, 1},
    };
    for (const Conv1dLayout& l : layouts) {
        const int64_t cg = l.inChannels / l.groups;
        std::vector<float> x(l.batch * l.length * l.inChannels), w(l.outChannels * l.kernel * cg);
        for (float& v : x) v = dist(rng);
        for (float& v : w) v = dist(rng);
        std::vector<float> out(l.batch * l.outLength() * l.outChannels);
        conv1dRows(l, x.data(), w.data(), KernelScalar::float32, out.data());
        for (int64_t n = 0; n < l.batch; ++n) {
            for (int64_t t = 0; t < l.outLength(); ++t) {
                for (int64_t o = 0; o < l.outChannels; ++o) {
                    double sum = 0;
                    const int64_t g = o / (l.outChannels / l.groups);
                    for (int64_t k = 0; k < l.kernel; ++k) {
                        // In the second layout t 0 starts at p -1 and t 5 ends at p 11, so padding
                        // is met at both ends.
                        const int64_t p = t * l.stride - l.padding + k * l.dilation;
                        if (p < 0 || p >= l.length) continue;
                        for (int64_t c = 0; c < cg; ++c) {
                            sum += double(x[(n * l.length + p) * l.inChannels + g * cg + c]) *
                                   w[(o * l.kernel + k) * cg + c];
                        }
                    }
                    ASSERT_NEAR(out[(n * l.outLength() + t) * l.outChannels + o], sum, 1e-5);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tensor
