/*
 * Checks QwenNorm::rmsNorm on inputs small enough to work out by hand. One test compares values
 * against the formula, with a zero row among them; the other looks at the result's element type
 * and at which axis is normalised. Results pass through hostFloats and are then indexed in row
 * order.
 */
#include "array-bridge/operators/QwenNorm.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "array-bridge/tests/BridgeTestSupport.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using testing::hostFloats;

TEST(QwenNormRMSNorm, ScalesEachRowByItsRootMeanSquareThenTheWeight) {
    const tensor::array x({3.0f, 4.0f, 0.0f, 0.0f}, tensor::Shape{2, 2}, tensor::float32);
    const tensor::array weight({1.0f, 2.0f}, tensor::Shape{2}, tensor::float32);
    const auto y = QwenNorm::rmsNorm(x, weight, 0.5f);
    // The mean square of {3, 4} is (9 + 16) / 2 = 12.5 and epsilon joins it under the root, so r =
    // 1 / sqrt(13), about 0.2774. The expected values are then about 0.832 and, with weight 2,
    // about 2.219.
    const float r = 1.0f / std::sqrt(12.5f + 0.5f);
    const auto values = hostFloats(y);
    EXPECT_NEAR(values[0], 3.0f * r, 1e-6f);
    EXPECT_NEAR(values[1], 2.0f * 4.0f * r, 1e-6f);
    // A row of zeros stays zeros.
    EXPECT_EQ(values[2], 0.0f);
    EXPECT_EQ(values[3], 0.0f);
}

TEST(QwenNormRMSNorm, AHalfPrecisionInputWithAFloat32WeightGivesFloat32) {
    const tensor::array x =
        tensor::astype(tensor::array({1.0f, -2.0f, 0.5f, 4.0f}, tensor::Shape{1, 4}), tensor::bfloat16);
    const tensor::array weight = tensor::ones({4}, tensor::float32);
    EXPECT_EQ(QwenNorm::rmsNorm(x, weight, 1e-6f).dtype(), tensor::float32);
    // Casting the weight to bfloat16 as well must not change the result type.
    EXPECT_EQ(QwenNorm::rmsNorm(x, tensor::astype(weight, tensor::bfloat16), 1e-6f).dtype(), tensor::float32);
    // Over a three-axis input the norm runs along the last axis only.
    const auto y = QwenNorm::rmsNorm(tensor::reshape(x, {2, 1, 2}), tensor::ones({2}), 0.0f);
    EXPECT_EQ(y.shape(), (tensor::Shape{2, 1, 2}));
    const auto values = hostFloats(y);
    // With unit weights and no epsilon, a normalised pair has squares summing to its length, 2.
    // For {1, -2} the mean square is 2.5, giving 0.4 + 1.6; normalising over all four values would
    // give about 0.94 instead.
    EXPECT_NEAR(values[0] * values[0] + values[1] * values[1], 2.0f, 1e-5f);
}

}  // namespace
}  // namespace corvane
