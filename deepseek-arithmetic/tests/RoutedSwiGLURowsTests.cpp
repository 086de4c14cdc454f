// The routed experts' clipped SwiGLU, a vector of lanes at a time, against the element-wise
// definition written out one float at a time: the same bits (NaN for NaN) for both expert input
// types, products rounded or taken as they are, with and without the clamp and the FP8 round trip,
// over values at every rounding edge (bfloat16 ties, the E4M3 grid's small range, the clamp,
// infinities and NaN), and for every split of the rows.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "deepseek-arithmetic/RoutedSwiGLURows.hpp"

namespace corvane {
namespace {

namespace activation = RoutedSwiGLURows;

// One element as the array expression computes it, and the FP8 round trip over blocks of 32.
struct ActivationDefinition {
    const activation::Rows& rows;

    float typed(float v) const { return rows.bfloat16 ? activation::roundedToBFloat16(v) : v; }

    float product(float v) const { return rows.bfloat16Products ? activation::roundedToBFloat16(v) : v; }

    float value(std::size_t i) const {
        float g = product(rows.gate[i]);
        float u = product(rows.up[i]);
        const float limit = rows.swiGLULimit;
        if (limit > 0) {
            g = std::min(g, limit);
            u = std::min(std::max(u, -limit), limit);
        }
        const float sigmoid = 1.0f / (1.0f + std::exp(-g));
        return typed(((g * sigmoid) * u) * rows.weights[i / rows.width]);
    }

    static float e4m3(float a) {
        if (a < 0.015625f) return (a + 16384.0f) - 16384.0f;
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(a);
        return std::bit_cast<float>(((bits + ((bits >> 20) & 1u)) + 0x7FFFFu) & 0xFFF00000u);
    }

    static float scaleOf(float largest) {
        const float s = std::max(largest, 1e-4f) / 448.0f;
        if (!std::isfinite(s)) return s;
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
        const std::uint32_t exponent = (bits >> 23) & 255u;
        return std::bit_cast<float>(((bits & 0x7FFFFFu) > 0 ? exponent + 1 : exponent) << 23);
    }

    // Every element of [0, count), and whether every FP8 block's values were finite.
    bool all(std::size_t count, std::vector<float>& out) const {
        out.assign(count, 0.0f);
        if (!rows.referenceFP8) {
            for (std::size_t i = 0; i < count; ++i) out[i] = value(i);
            return true;
        }
        bool finite = true;
        for (std::size_t first = 0; first < count; first += 32) {
            float block[32];
            float largest = 0;
            for (std::size_t j = 0; j < 32; ++j) {
                block[j] = value(first + j);
                largest = std::max(largest, std::fabs(block[j]));
                finite = finite && std::isfinite(block[j]);
            }
            const float scale = scaleOf(largest);
            for (std::size_t j = 0; j < 32; ++j) {
                const float y = std::min(std::max(block[j] / scale, -448.0f), 448.0f);
                const float a = std::min(e4m3(std::fabs(y)), 448.0f);
                const float sign = y > 0 ? 1.0f : (y < 0 ? -1.0f : 0.0f);
                out[first + j] = typed((sign * a) * scale);
            }
        }
        return finite;
    }
};

// Rows of gate and up values: mostly spread over [-14, 14] with bfloat16 ties and tiny values
// mixed in; `special` puts an infinity and a NaN into the second row.
struct ActivationInputs {
    std::vector<float> gate;
    std::vector<float> up;
    std::vector<float> weights;

    ActivationInputs(std::size_t rows, std::size_t width, bool special) {
        std::mt19937 engine(71);
        std::uniform_real_distribution<float> spread(-14.0f, 14.0f);
        std::uniform_real_distribution<float> tiny(-1e-5f, 1e-5f);
        const auto draw = [&](std::size_t i) {
            switch (i % 7) {
                case 3:  // a bfloat16 tie: the low half exactly 0x8000
                    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(spread(engine)) & 0xFFFF0000u) | 0x8000u);
                case 5:
                    return tiny(engine);
                default:
                    return spread(engine);
            }
        };
        for (std::size_t i = 0; i < rows * width; ++i) {
            gate.push_back(draw(i));
            up.push_back(draw(i + 2));
        }
        for (std::size_t r = 0; r < rows; ++r) weights.push_back(0.05f + 0.3f * static_cast<float>(r));
        // A row whose values are all far below the E4M3 grid's normal range after the scale.
        std::fill(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(width / 2), 1e-30f);
        if (special && rows > 1) {
            gate[width + 1] = std::numeric_limits<float>::infinity();
            up[width + 40] = std::numeric_limits<float>::quiet_NaN();
            gate[width + 70] = -std::numeric_limits<float>::infinity();
        }
    }
};

bool sameActivationBits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

struct ActivationCase {
    const char* name;
    bool bfloat16;
    bool referenceFP8;
    float limit;
    bool special;
    bool bfloat16Products = bfloat16;
};

class RoutedActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(RoutedActivation, EveryLaneAndEverySplitGivesTheDefinitionsBits) {
    const ActivationCase c = GetParam();
    constexpr std::size_t rowCount = 5;
    constexpr std::size_t width = 96;
    const ActivationInputs in(rowCount, width, c.special);
    std::vector<float> out(rowCount * width, -7.0f);
    activation::Rows rows;
    rows.gate = in.gate.data();
    rows.up = in.up.data();
    rows.weights = in.weights.data();
    rows.out = out.data();
    rows.width = width;
    rows.swiGLULimit = c.limit;
    rows.bfloat16 = c.bfloat16;
    rows.bfloat16Products = c.bfloat16Products;
    rows.referenceFP8 = c.referenceFP8;
    std::vector<float> expected;
    const bool expectedFinite = ActivationDefinition{rows}.all(rowCount * width, expected);
    EXPECT_EQ(expectedFinite, !(c.special && c.referenceFP8));

    // Whole, in pieces that cut blocks and rows anywhere, and one element at a time.
    const std::vector<std::vector<std::size_t>> splits = {
        {0, rowCount * width}, {0, 1, 33, 95, 96, 200, 203, rowCount * width}, {}};
    // On each instruction set this machine runs, the portable lanes included.
    for (const std::int64_t target : {std::int64_t{HWY_AVX3}, std::int64_t{HWY_AVX2}, std::int64_t{HWY_SCALAR}}) {
        if ((hwy::SupportedTargets() & target) == 0) continue;
        hwy::SetSupportedTargetsForTest(target);
        for (std::size_t s = 0; s < splits.size(); ++s) {
            std::vector<std::size_t> cuts = splits[s];
            if (cuts.empty())
                for (std::size_t i = 0; i <= rowCount * width; ++i) cuts.push_back(i);
            std::fill(out.begin(), out.end(), -7.0f);
            bool finite = true;
            for (std::size_t p = 0; p + 1 < cuts.size(); ++p)
                finite = activation::activate(rows, cuts[p], cuts[p + 1]) && finite;
            EXPECT_EQ(finite, expectedFinite) << hwy::TargetName(target) << ", split " << s;
            for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_TRUE(sameActivationBits(out[i], expected[i]))
                    << hwy::TargetName(target) << ", split " << s << ", element " << i << ": " << out[i] << " against "
                    << expected[i];
            }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}

TEST(RoutedActivationInPlace, TheFP8RoundTripOverTheGateRowsGivesTheSameBitsAsIntoOtherRows) {
    const ActivationInputs in(3, 64, false);
    std::vector<float> gate = in.gate;
    std::vector<float> apart(gate.size());
    activation::Rows rows;
    rows.gate = in.gate.data();
    rows.up = in.up.data();
    rows.weights = in.weights.data();
    rows.out = apart.data();
    rows.width = 64;
    rows.swiGLULimit = 10.0f;
    ASSERT_TRUE(activation::activate(rows, 0, apart.size()));
    rows.gate = gate.data();
    rows.out = gate.data();
    // Whole rows per call, as the routed experts split them.
    for (std::size_t r = 0; r < 3; ++r) ASSERT_TRUE(activation::activate(rows, r * 64, (r + 1) * 64));
    for (std::size_t i = 0; i < gate.size(); ++i) ASSERT_TRUE(sameActivationBits(gate[i], apart[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Types, RoutedActivation,
    ::testing::Values(ActivationCase{"bfloat16FP8Clamped", true, true, 10.0f, false},
                      ActivationCase{"bfloat16FP8Special", true, true, 10.0f, true},
                      ActivationCase{"bfloat16FP8Unclamped", true, true, 0.0f, false},
                      ActivationCase{"float32FP8Clamped", false, true, 10.0f, false},
                      ActivationCase{"float32FP8Special", false, true, 0.0f, true},
                      ActivationCase{"bfloat16Plain", true, false, 10.0f, true},
                      ActivationCase{"float32Plain", false, false, 0.0f, false},
                      ActivationCase{"float32PlainSpecial", false, false, 7.0f, true},
                      ActivationCase{"float32ProductsBFloat16Result", true, false, 7.0f, true, false}),
    [](const ::testing::TestParamInfo<ActivationCase>& info) { return std::string(info.param.name); });

// The clip against the SwiGLU written in doubles: a limit of 0 (either sign) clips nothing, else
// the gate is clipped from above only and up to ±limit.
TEST(RoutedSwiGLURows, TheLimitClipsTheGateFromAboveAndUpBothWays) {
    struct Case {
        const char* name;
        float limit, gate, up;
        double clippedGate, clippedUp;
    };
    const double huge = -1e4;
    const Case cases[] = {
        {"zeroLimitClipsNothing", 0.0f, 9, 9, 9, 9},
        {"negativeZeroLimitClipsNothing", -0.0f, 9, -9, 9, -9},
        {"gateAboveTheLimitBecomesTheLimit", 2.0f, 5, 1, 2, 1},
        {"veryNegativeGatePassesUnchanged", 2.0f, static_cast<float>(huge), 1, huge, 1},
        {"upClippedFromAbove", 2.0f, 1, 7, 1, 2},
        {"upClippedFromBelow", 2.0f, 1, -7, 1, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float weight = 0.5f;
        float got = 0;
        activation::Rows rows;
        rows.gate = &c.gate;
        rows.up = &c.up;
        rows.weights = &weight;
        rows.out = &got;
        rows.width = 1;
        rows.swiGLULimit = c.limit;
        rows.bfloat16 = false;
        rows.bfloat16Products = false;
        rows.referenceFP8 = false;
        ASSERT_TRUE(activation::activate(rows, 0, 1));
        const double expected = 0.5 * c.clippedGate / (1 + std::exp(-c.clippedGate)) * c.clippedUp;
        EXPECT_NEAR(got, expected, 1e-5 * std::max(1.0, std::fabs(expected)));
    }
}

// The step's activation weights each row by its own place's weight, whatever rows a call covers.
TEST(RoutedSwiGLURows, TheStepsActivationWeightsEachRowByItsPlace) {
    constexpr std::size_t width = 32;
    const ActivationInputs in(4, width, false);
    const std::vector<float> placeWeights{0.5f, -2.0f, 3.0f, 0.25f};
    activation::Rows shape;
    shape.swiGLULimit = 7.0f;
    shape.referenceFP8 = false;
    std::vector<float> got(4 * width, 0.0f);
    // Rows 2 and 0 of the block, in that order, as places of a run.
    const std::vector<std::size_t> places{2, 0};
    std::vector<float> gate, up;
    for (const std::size_t p : places) {
        gate.insert(gate.end(), in.gate.begin() + p * width, in.gate.begin() + (p + 1) * width);
        up.insert(up.end(), in.up.begin() + p * width, in.up.begin() + (p + 1) * width);
    }
    activation::stepActivation(placeWeights.data(), shape)({places, width, gate.data(), up.data(), got.data()});
    for (std::size_t r = 0; r < places.size(); ++r) {
        activation::Rows one = shape;
        std::vector<float> expected(width);
        one.gate = in.gate.data() + places[r] * width;
        one.up = in.up.data() + places[r] * width;
        one.weights = &placeWeights[places[r]];
        one.out = expected.data();
        one.width = width;
        ASSERT_TRUE(activation::activate(one, 0, width));
        for (std::size_t j = 0; j < width; ++j) EXPECT_TRUE(sameActivationBits(got[r * width + j], expected[j])) << r;
    }
}

}  // namespace
}  // namespace corvane
