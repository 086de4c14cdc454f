// The float64 reference of the mixture-of-experts feed-forward and of the output head: the SwiGLU
// clamps on hand-made values, and both held to the same steps on arrays (the head through the
// hyper-connection head mix operator and the RMS norm).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/ClippedSwiGLU.hpp"
#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "deepseek-v4/reference/V4ReferenceFeedForward.hpp"

namespace corvane {
namespace {

using v4reference::ExpertWeights;
using v4reference::Matrix;

double silu(double g) { return g / (1 + std::exp(-g)); }

// One-wide expert: gate = a·x, up = b·x, down = 1.
ExpertWeights scalarExpert(double a, double b) { return {{1, 1, {a}}, {1, 1, {b}}, {1, 1, {1.0}}}; }

TEST(DeepSeekV4FeedForwardReferenceTest, SwiGLUClampsGateFromAboveAndUpOnBothSides) {
    struct Case {
        std::string name;
        double gate, up, limit, expected;
    };
    const std::vector<Case> cases = {
        {"no limit", 12.0, -15.0, 0.0, silu(12.0) * -15.0},
        {"gate above the limit", 12.0, 2.0, 10.0, silu(10.0) * 2.0},
        {"very negative gate passes", -30.0, 2.0, 10.0, silu(-30.0) * 2.0},
        {"up above the limit", 1.0, 15.0, 10.0, silu(1.0) * 10.0},
        {"up below minus the limit", 1.0, -15.0, 10.0, silu(1.0) * -10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> y = v4reference::swiGLUExpert(scalarExpert(c.gate, c.up), {1.0}, c.limit);
        ASSERT_EQ(y.size(), 1u);
        EXPECT_DOUBLE_EQ(y[0], c.expected);
    }
}

TEST(DeepSeekV4FeedForwardReferenceTest, MixtureWeighsTheChosenExpertsAndAddsTheShared) {
    const std::vector<ExpertWeights> experts = {scalarExpert(1, 2), scalarExpert(-1, 3), scalarExpert(2, 1)};
    const ExpertWeights shared = scalarExpert(0.5, 1);
    v4reference::RouterChoice choice;
    choice.ids = {{2, 0}, {1, 2}};
    choice.weights = Matrix{2, 2, {0.25, 0.75, 1.5, 0.5}};
    const Matrix out = v4reference::moeFeedForward(Matrix{2, 1, {1.0, -2.0}}, choice, experts, shared, 0);
    const auto expert = [](double a, double b, double x) { return silu(a * x) * b * x; };
    EXPECT_DOUBLE_EQ(out.at(0, 0), expert(0.5, 1, 1) + 0.25 * expert(2, 1, 1) + 0.75 * expert(1, 2, 1));
    EXPECT_DOUBLE_EQ(out.at(1, 0), expert(0.5, 1, -2) + 1.5 * expert(-1, 3, -2) + 0.5 * expert(2, 1, -2));
    choice.ids[1][0] = 3;
    EXPECT_THROW(v4reference::moeFeedForward(Matrix{2, 1, {1.0, -2.0}}, choice, experts, shared, 0),
                 std::invalid_argument);
}

TEST(DeepSeekV4FeedForwardReferenceTest, ClippedSwiGLUOnArraysMatchesTheExpert) {
    constexpr int tokens = 3, hidden = 64, inner = 96;
    const auto x = v4test::seeded(81, {tokens, hidden});
    const auto gate = v4test::seeded(82, {inner, hidden}, -0.5, 0.5);
    const auto up = v4test::seeded(83, {inner, hidden}, -0.5, 0.5);
    const auto down = v4test::seeded(84, {hidden, inner}, -0.2, 0.2);
    const ExpertWeights expert{gate.matrix, up.matrix, down.matrix};
    // No limit, one that clips most products and one that clips a few.
    for (const float limit : {0.0f, 0.25f, 1.0f}) {
        SCOPED_TRACE(limit);
        const tensor::array hiddenUnits =
            clippedSwiGLU(tensor::matmul(x.array, tensor::transpose(gate.array, {1, 0})),
                          tensor::matmul(x.array, tensor::transpose(up.array, {1, 0})), limit);
        ASSERT_EQ(hiddenUnits.dtype(), tensor::float32);
        const tensor::array ours = tensor::matmul(hiddenUnits, tensor::transpose(down.array, {1, 0}));
        Matrix reference = Matrix::zeros(tokens, hidden);
        for (std::int64_t t = 0; t < tokens; ++t) {
            const std::vector<double> y = v4reference::swiGLUExpert(expert, x.matrix.row(t), limit);
            for (std::int64_t h = 0; h < hidden; ++h) reference.at(t, h) = y[static_cast<std::size_t>(h)];
        }
        EXPECT_LE(v4test::relativeDifference(ours, reference), 1e-5);
    }
}

TEST(DeepSeekV4FeedForwardReferenceTest, HeadMatchesHeadMixNormAndProductOnArrays) {
    constexpr int items = 4, M = 4, hidden = 32, vocabulary = 50;
    constexpr float eps = 1e-6f, normEps = 1e-6f;
    const auto residual = v4test::seeded(91, {items, M, hidden});
    const auto function = v4test::seeded(92, {M, M * hidden}, -0.2, 0.2);
    const auto scale = v4test::seeded(93, {1}, 0.5, 1.5);
    const auto base = v4test::seeded(94, {M});
    const auto norm = v4test::seeded(95, {hidden}, 0.9, 1.1);
    const auto head = v4test::seeded(96, {vocabulary, hidden}, -0.2, 0.2);
    const tensor::array mixed = DeepSeekV4HyperConnections::headMix(residual.array, function.array, scale.array,
                                                                    base.array, M, nullptr, true, eps, normEps);
    const tensor::array ours =
        tensor::matmul(QwenNorm::rmsNorm(mixed, norm.array, normEps), tensor::transpose(head.array, {1, 0}));
    const v4reference::HeadOutput reference =
        v4reference::headLogits(Matrix{items, M * hidden, residual.matrix.values}, function.matrix, scale.matrix.values,
                                base.matrix.values, M, eps, normEps, norm.matrix.values, head.matrix);
    EXPECT_LE(v4test::relativeDifference(ours, reference.logits), 1e-5);
    const std::vector<double> logits = v4test::hostDoubles(ours);
    for (int item = 0; item < items; ++item) {
        const auto row = logits.begin() + item * vocabulary;
        EXPECT_EQ(std::max_element(row, row + vocabulary) - row, reference.ids[static_cast<std::size_t>(item)]);
        EXPECT_GT(reference.topGaps[static_cast<std::size_t>(item)], 0);
    }
    EXPECT_GT(reference.largestMagnitude, 0);
}

}  // namespace
}  // namespace corvane
