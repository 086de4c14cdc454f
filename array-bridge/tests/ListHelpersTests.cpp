/*
 * Checks three small operators against hand-worked results: joining lists row by row, ordering
 * indices by score, and softplus. The ranking comparator is tested in two forms, one built over a
 * whole score list and one that takes two indices and a row base.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "array-bridge/operators/AppendingPairwise.hpp"
#include "array-bridge/operators/RankedByScore.hpp"
#include "array-bridge/operators/Softplus.hpp"
#include "array-bridge/tests/BridgeTestSupport.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

TEST(AppendingPairwiseTest, JoinsRowByRowAndDropsTheLongerTail) {
    using Lists = std::vector<std::vector<std::int64_t>>;
    // Only two rows exist on both sides, so the third left row {1, 2} is dropped. An empty right
    // row leaves its partner unchanged.
    EXPECT_EQ(appendingPairwise(Lists{{0, -1}, {0, 1}, {1, 2}}, Lists{{}, {7}}), (Lists{{0, -1}, {0, 1, 7}}));
    EXPECT_EQ(appendingPairwise(Lists{}, Lists{{1}}), Lists{});
    EXPECT_EQ(appendingPairwise(Lists{{}}, Lists{{}}), Lists{{}});
}

TEST(RankedByScoreDescendingTest, HigherScoreFirstTiesByLowerNumber) {
    const std::vector<float> scores{0.5f, 0.9f, 0.5f, -1.0f, 0.9f};
    std::vector<std::int64_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), rankedByScoreDescending(scores));
    // Indices 1 and 4 share 0.9, and 0 and 2 share 0.5; each pair keeps its lower index first.
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 4, 0, 2, 3}));
}

TEST(RankedByScoreDescendingTest, RanksWithinARowAtItsBaseAndRefusesIndicesOutsideTheScores) {
    // Two rows of three; the second row is ranked through its base without copying it.
    const std::vector<float> scores{9.0f, 9.0f, 9.0f, 0.25f, 0.75f, 0.25f};
    std::vector<std::int64_t> order{0, 1, 2};
    // Indices count from the base, so index 1 reads scores[3 + 1] = 0.75. The 9.0 entries would
    // change the outcome if the base were ignored.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int64_t a, std::int64_t b) { return rankedByScoreDescending(a, b, scores, 3); });
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 0, 2}));
    EXPECT_FALSE(rankedByScoreDescending(2, 0, scores, 3));  // equal scores: the lower index first
    EXPECT_TRUE(rankedByScoreDescending(0, 2, scores, 3));
    EXPECT_THROW(rankedByScoreDescending(0, 3, scores, 3), std::out_of_range);
    // Index -1 would land on scores[2], inside the list but in the row before, and must still be
    // refused.
    EXPECT_THROW(rankedByScoreDescending(-1, 0, scores, 3), std::out_of_range);
}

TEST(SoftplusTest, StaysFiniteAtLargeMagnitudes) {
    const tensor::array x({-100.0f, 0.0f, 2.0f, 100.0f}, tensor::Shape{4}, tensor::float32);
    const auto values = testing::hostFloats(softplus(x));
    EXPECT_NEAR(values[0], 0.0f, 1e-30f);
    EXPECT_NEAR(values[1], std::log(2.0f), 1e-7f);
    EXPECT_NEAR(values[2], std::log1p(std::exp(2.0f)), 1e-6f);
    // exp(100) is beyond float32, so evaluating log(1 + exp(x)) directly would give infinity here.
    EXPECT_EQ(values[3], 100.0f);
}

}  // namespace
}  // namespace corvane
