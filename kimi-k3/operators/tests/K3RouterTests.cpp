#include "kimi-k3/operators/K3Router.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kimi-k3/model/testing/K3TestWeights.hpp"

namespace corvane {
namespace {

using testing::expectClose;
using testing::hostValues;

constexpr double routerTolerance = 1e-5;

tensor::array floats(const std::vector<float>& values, tensor::Shape shape) {
    return tensor::array(values.data(), std::move(shape), tensor::float32);
}

// A few rows, and a prompt's worth whose rows are ranked by several tasks of the pool.
TEST(RouterAgainstReference, RandomRowsChooseWeighAndMeasureAsTheReference) {
    const TinyK3Config config = testing::smallK3Config();
    for (const int rows : {5, 70}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        testing::SeededWeights make(91);
        const auto x = make.uniform({rows, 32}, 1.0);
        const auto gate = make.uniform({16, 32}, 0.5);
        const auto bias = make.uniform({16}, 0.2);
        const auto selection = K3Router::route(x.array, gate.array, bias.array, config);
        const auto reference = k3reference::routeFromLogits(k3reference::timesTransposed(x.matrix, gate.matrix),
                                                            bias.vector(), 2, true, 2.5);
        EXPECT_EQ(selection.ids, reference.ids);
        expectClose(hostValues(selection.weights), reference.weights.values, routerTolerance, "weights");
        ASSERT_EQ(selection.relativeMargins.size(), static_cast<std::size_t>(rows));
        for (std::size_t t = 0; t < static_cast<std::size_t>(rows); ++t) {
            EXPECT_NEAR(selection.relativeMargins[t], reference.relativeMargins[t], 1e-5) << "row " << t;
        }
        EXPECT_EQ(selection.logits.shape(), (tensor::Shape{rows, 16}));
        EXPECT_EQ(selection.scoresForChoice.shape(), (tensor::Shape{rows, 16}));
    }
}

// One row of logits through select; weights and margins as the reference computes them.
struct SelectCase {
    const char* name;
    std::vector<float> logits;
    std::vector<float> bias;
    std::int64_t k;
    bool renormalize;
    std::vector<std::int64_t> ids;
    friend std::ostream& operator<<(std::ostream& out, const SelectCase& c) { return out << c.name; }
};

const float nan = std::numeric_limits<float>::quiet_NaN();

class RouterSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(RouterSelect, ChoosesWeighsAndMeasuresTheRow) {
    const auto& c = GetParam();
    const int experts = static_cast<int>(c.logits.size());
    const auto selection =
        K3Router::select(floats(c.logits, {1, experts}), floats(c.bias, {experts}), experts, c.k, c.renormalize, 1.5f);
    ASSERT_EQ(selection.ids.size(), 1u);
    EXPECT_EQ(selection.ids[0], c.ids);
    const k3reference::Matrix logits{1, experts, std::vector<double>(c.logits.begin(), c.logits.end())};
    const auto reference = k3reference::routeFromLogits(logits, std::vector<double>(c.bias.begin(), c.bias.end()), c.k,
                                                        c.renormalize, 1.5);
    EXPECT_EQ(reference.ids, selection.ids);
    // A NaN among the chosen scores makes the row's weights NaN, as in the reference.
    const auto weights = hostValues(selection.weights);
    ASSERT_EQ(weights.size(), reference.weights.values.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double expected = reference.weights.values[i];
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(weights[i])) << "weight " << i;
        } else {
            EXPECT_NEAR(weights[i], expected, routerTolerance * 1.5) << "weight " << i;
        }
    }
    const double margin = selection.relativeMargins[0];
    const double expected = reference.relativeMargins[0];
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(margin));
    } else {
        EXPECT_NEAR(margin, expected, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RouterSelect,
    ::testing::Values(
        // Experts 1 and 3 tie for first: the larger index leads.
        SelectCase{
            "equalScoresChooseTheLargerIndex", {0.0f, 2.0f, -1.0f, 2.0f, 1.0f}, {0, 0, 0, 0, 0}, 2, true, {3, 1}},
        // The bias lifts expert 0 into the choice; its weight is still its plain sigmoid score.
        SelectCase{"biasChangesTheChoiceNotTheWeights", {-1.0f, 2.0f, 1.0f, 0.5f}, {3.0f, 0, 0, 0}, 2, true, {0, 1}},
        SelectCase{"renormalisationOff", {-1.0f, 2.0f, 1.0f, 0.5f}, {0, 0, 0, 0}, 2, false, {1, 2}},
        // k = 1 keeps the single sigmoid score even with renormalisation on.
        SelectCase{"oneExpertIsNotRenormalised", {0.3f, -0.2f, 1.0f}, {0, 0, 0}, 1, true, {2}},
        // A NaN score ranks after every number and never reaches the choice here.
        SelectCase{"aNaNScoreRanksLast", {nan, 1.0f, -1.0f, 0.5f}, {0, 0, 0, 0}, 2, true, {1, 3}},
        // When the NaN is the first unchosen expert its margin follows the formula (NaN).
        SelectCase{"aNaNNextToTheChoice", {1.0f, nan, 0.5f}, {0, 0, 0}, 2, true, {0, 2}},
        SelectCase{"twoNaNsRankByIndex", {nan, nan, 0.5f, nan}, {0, 0, 0, 0}, 2, true, {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouterSelectEdges, ZeroOverZeroGivesAMarginOfExactlyZero) {
    // Sigmoid 0.5 shifted by -0.5 for both the chosen and the first unchosen expert.
    const auto selection =
        K3Router::select(floats({5.0f, 0.0f, 0.0f}, {1, 3}), floats({0.0f, -0.5f, -0.5f}, {3}), 3, 2, true, 1.0f);
    EXPECT_EQ(selection.ids[0], (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(selection.relativeMargins[0], 0.0);
}

TEST(RouterSelectEdges, WeightsAreTheChosenScoresOverTheirSumTimesTheFactor) {
    const auto selection =
        K3Router::select(floats({0.0f, 1.0f, 2.0f}, {1, 3}), floats({5.0f, 0.0f, 0.0f}, {3}), 3, 2, true, 2.0f);
    EXPECT_EQ(selection.ids[0], (std::vector<std::int64_t>{0, 2}));
    const double s0 = 0.5;
    const double s2 = 1.0 / (1.0 + std::exp(-2.0));
    expectClose(hostValues(selection.weights), {2.0 * s0 / (s0 + s2), 2.0 * s2 / (s0 + s2)}, 1e-6, "weights");
}

}  // namespace
}  // namespace corvane
