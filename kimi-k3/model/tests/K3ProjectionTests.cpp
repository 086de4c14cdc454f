/*
 * Checks that a projection over MXFP4 codes gives the same product as a dense one over the decoded
 * values, and that both forms list their underlying arrays in a fixed order. The float64 reference
 * serves as the independent answer, so its own decoder is pinned separately on hand-written words.
 */
#include "kimi-k3/model/K3Projection.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kimi-k3/model/K3LayerWeights.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using testing::expectClose;
using testing::hostValues;

TEST(K3Projection, MXFP4EqualsTheDenseProductOverTheDecodedValues) {
    testing::SeededWeights make(201);
    const auto x = make.uniform({3, 64}, 1.0);
    // Drawn from the same engine after x, so swapping the two draws would change both sets of
    // values.
    auto coded = make.mxfp4(24, 64, 120, 130);
    const auto quantized = K3Projection::mxfp4(coded.weights);
    // The reference decodes the codes on its own; the array library's dequantization must agree.
    const auto decoded = hostValues(tensor::dequantize(coded.weights.packed(), coded.weights.scales(), std::nullopt, 32,
                                                       4, "mxfp4", tensor::float32));
    // Exact equality holds because a decoded value is a small 4-bit number times a power of two,
    // which float32 represents without rounding.
    EXPECT_EQ(decoded, coded.dense.values);
    // For the same reason, narrowing the reference's doubles to float loses nothing here.
    const auto dense = K3Projection::dense(
        testing::pairedFromFloats(std::vector<float>(coded.dense.values.begin(), coded.dense.values.end()), {24, 64})
            .array);
    const auto quantizedResult = hostValues(quantized.apply(x.array));
    // The tolerance is relative to the largest expected magnitude, not to each element, so sums
    // may round differently.
    expectClose(quantizedResult, hostValues(dense.apply(x.array)), 1e-6, "mxfp4 against dense");
    expectClose(quantizedResult, k3reference::timesTransposed(x.matrix, coded.dense).values, 1e-6, "mxfp4 reference");
    EXPECT_EQ(quantized.outFeatures(), 24);
    // Counted in features, not packed words: 64 inputs take only 64 / 8 = 8 words a row.
    EXPECT_EQ(quantized.inFeatures(), 64);
    EXPECT_EQ(dense.outFeatures(), 24);
    EXPECT_EQ(dense.inFeatures(), 64);
}

TEST(K3Projection, ArraysAreTheMatrixOrThePackedCodesThenTheScales) {
    testing::SeededWeights make(202);
    const auto w = make.uniform({4, 32}, 1.0);
    const auto dense = K3Projection::dense(w.array);
    EXPECT_FALSE(dense.isQuantized());
    ASSERT_EQ(dense.arrays().size(), 1u);
    EXPECT_EQ(dense.arrays()[0].id(), w.array.id());

    auto coded = make.mxfp4(4, 32, 127, 127);
    const auto quantized = K3Projection::mxfp4(coded.weights);
    EXPECT_TRUE(quantized.isQuantized());
    const auto arrays = quantized.arrays();
    ASSERT_EQ(arrays.size(), 2u);
    // Matching ids show that the projection hands out the very arrays it was given.
    EXPECT_EQ(arrays[0].id(), coded.weights.packed().id());
    EXPECT_EQ(arrays[1].id(), coded.weights.scales().id());

    // The quantized entry contributes two arrays and the dense one a single array, which lands at
    // index 2.
    const auto listed = TinyK3FeedForwardWeights::projectionArrays({quantized, dense});
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2].id(), w.array.id());
}

TEST(ReferenceMXFP4, DecodesTheWorkedGroupAndScale255AsInfinity) {
    // (i - 16)·0.37 quantized under scale byte 127: first word 0xDEEEEFFF holds -6, -6, -6, -4, ...,
    // then -3 (code 0xD) at position 7.
    std::vector<std::uint32_t> packed(4, 0u);
    // Codes are read from the lowest four bits up: F, F, F, then E four times, then D.
    packed[0] = 0xDEEEEFFFu;
    const auto worked = k3reference::decodeMXFP4(packed, {127}, 1, 32);
    EXPECT_EQ(std::vector<double>(worked.values.begin(), worked.values.begin() + 8),
              (std::vector<double>{-6, -6, -6, -4, -4, -4, -4, -3}));
    // Position 8 is the first code of the second word, which is zero.
    EXPECT_EQ(worked.values[8], 0.0);

    packed[0] = 0x00000002u;  // code 2 (1.0) first, then zeros
    const auto infinite = k3reference::decodeMXFP4(packed, {255}, 1, 32);
    EXPECT_EQ(infinite.values[0], std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(infinite.values[1]));  // 0 × infinity
    // The scale is 2 to the power (byte - 127), so byte 0 turns the code for 1.0 into 2^-127.
    const auto tiny = k3reference::decodeMXFP4(packed, {0}, 1, 32);
    EXPECT_EQ(tiny.values[0], std::ldexp(1.0, -127));
}

}  // namespace
}  // namespace corvane
