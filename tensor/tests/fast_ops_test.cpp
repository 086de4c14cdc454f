/*
 * Tests the array-level operations for RMS normalisation, rotary encoding, the Hadamard transform
 * and 1-D convolution. Calls build a graph node whose name, inputs and dtype can be inspected
 * directly, and values() supplies the numbers to compare. Bad arguments must throw from the call
 * itself, since the error cases do not ask for any values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tensor/fast/FastOps.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"
#include "tensor/tests/quantized_expect_error.hpp"
#include "tensor/transforms/TransformOps.hpp"

namespace tensor {
namespace {

using testing::expectInvalidArgument;
using testing::values;

TEST(FastOps, RmsNormWorkedExampleAndNodes) {
    const array x({3.0f, 4.0f}, Shape{1, 2}, float32);
    const array out = fast::rms_norm(x, array({1.0f, 2.0f}), 0.0f);
    EXPECT_STREQ(out.primitive().name(), "RMSNorm");
    const auto v = values(out);
    EXPECT_NEAR(v[0], 0.848528, 1e-6);
    EXPECT_NEAR(v[1], 2.262742, 1e-6);
    // Leaving the weight out does not shorten the input list: the node still has two inputs, and a
    // 0-D second input marks the unweighted case. The second element is then 4 / 3.535534 =
    // 1.131371.
    const array plain = fast::rms_norm(x, std::nullopt, 0.0f);
    ASSERT_EQ(plain.inputs().size(), 2u);
    EXPECT_EQ(plain.inputs()[1].ndim(), 0);  // the weight is a 0-D one
    EXPECT_NEAR(values(plain)[1], 1.131371, 1e-6);
    // The result takes the promoted type of x and weight, so a bfloat16 x with a float32 weight
    // gives float32.
    EXPECT_EQ(fast::rms_norm(astype(x, bfloat16), array({1.0f, 2.0f}), 0.0f).dtype(), float32);
}

TEST(FastOps, RmsNormErrors) {
    const array x({1.0f, 2.0f, 3.0f, 4.0f}, Shape{1, 4}, float32);
    expectInvalidArgument(
        [&] {
            fast::rms_norm(x, array({1.0f, 2.0f}, Shape{1, 2}, float32), 1e-5f);
        },
        "[rms_norm] (*weight) must have 1 dimension but has 2 dimensions.");
    expectInvalidArgument(
        [&] {
            fast::rms_norm(x, array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}), 1e-5f);
        },
        "[rms_norm] (*weight) must have the same size as the last dimension of x but has 5 elements.");
}

TEST(FastOps, RopeWorkedExamplesAndErrors) {
    const array x({1.0f, 2.0f, 3.0f, 4.0f}, Shape{1, 1, 1, 4}, float32);
    const auto v = values(fast::rope(x, 4, false, 10000.0f, 1.0f, 1));
    const double expected[4] = {-1.98411, 1.95990, 2.46238, 4.01980};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], expected[i], 2e-5);
    // Explicit freqs act as divisors of the position: 1 / 1 and 1 / 100 give the angles 1 and
    // 0.01, the same ones that base 10000 yields for dims 4.
    const auto withFreqs = values(fast::rope(x, 4, true, std::nullopt, 1.0f, 1, array({1.0f, 100.0f})));
    const double traditional[4] = {-1.14264, 1.92208, 2.95985, 4.02980};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(withFreqs[i], traditional[i], 2e-5);
    // The leading dimension of 2 is the batch, so an offset vector needs 2 elements, and dims 4
    // needs 4 / 2 = 2 freqs. Each call below breaks one of these rules.
    const array x3({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f}, Shape{2, 1, 4}, float32);
    expectInvalidArgument(
        [&] {
            fast::rope(reshape(x3, {2, 4}), 4, false, 1e4f, 1.0f, 0);
        },
        "[rope] Input must have at least 3 dimensions but got input with 2 dimensions.");
    expectInvalidArgument([&] { fast::rope(x3, 3, false, 1e4f, 1.0f, 0); }, "[rope] dims must be even but got 3.");
    expectInvalidArgument([&] { fast::rope(x3, 6, false, 1e4f, 1.0f, 0); },
                          "[rope] dims must not exceed the input's last dimension (4) but got 6.");
    expectInvalidArgument(
        [&] {
            fast::rope(x3, 4, false, 1e4f, 1.0f, array({1, 2, 3}));
        },
        "[rope] offset must be a scalar or vector with 2 elements but has shape (3).");
    // Base and freqs are two sources for the same angles, so exactly one must be given; this call
    // passes both and the next passes neither.
    expectInvalidArgument(
        [&] {
            fast::rope(x3, 4, false, 1e4f, 1.0f, 0, array({1.0f, 2.0f}));
        },
        "[rope] Only one of base or freqs can have a value.");
    expectInvalidArgument([&] { fast::rope(x3, 4, false, std::nullopt, 1.0f, 0); },
                          "[rope] Neither base nor freqs has a value.");
    expectInvalidArgument(
        [&] {
            fast::rope(x3, 4, false, std::nullopt, 1.0f, 0, array({1.0f, 2.0f, 3.0f}));
        },
        "[rope] freqs must be one dimensional with size 2 but got shape (3).");
}

TEST(FastOps, RopeOffsetPerBatchEntry) {
    const array x({1.0f, 2.0f, 3.0f, 4.0f, 1.0f, 2.0f, 3.0f, 4.0f}, Shape{2, 1, 4}, float32);
    const auto v = values(fast::rope(x, 4, false, 10000.0f, 1.0f, array({0, 1})));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], (i + 1.0), 1e-6);  // position 0: unchanged
    // Batch entry 1 holds the same row at position 1, so its first element is cos 1 - 3 sin 1.
    EXPECT_NEAR(v[4], -1.98411, 2e-5);
}

TEST(TransformsOps, HadamardExampleDtypesAndErrors) {
    const array out = hadamard_transform(array({1.0f, 2.0f, 3.0f, 4.0f}));
    // The plain sums are 10, -2, -4 and 0; the default scale of 1 / sqrt(4) halves them.
    EXPECT_EQ(values(out), (std::vector<double>{5, -1, -2, 0}));
    // Integer input is first converted by an AsType node, so the Hadamard node works on float32.
    const array ints = hadamard_transform(array({1, 2, 3, 4}));
    EXPECT_EQ(ints.dtype(), float32);
    EXPECT_STREQ(ints.primitive().name(), "Hadamard");
    EXPECT_STREQ(ints.inputs()[0].primitive().name(), "AsType");
    EXPECT_EQ(hadamard_transform(array({1.0f, 2.0f}), 1.0f).dtype(), float32);
    expectInvalidArgument(
        [] {
            // 36 is 12 * 3 and 3 is not a power of two; the other allowed factors do not divide
            // it.
            hadamard_transform(zeros({2, 36}));
        },
        "[hadamard] Only supports n = m*2^k where m in (1, 12, 20, 28).");
    expectInvalidArgument(
        [] {
            hadamard_transform(zeros({0, 4}));
        },
        "[hadamard_transform] Does not support empty arrays.");
}

TEST(TransformsOps, Conv1dDepthwiseExampleAndErrors) {
    const array x({1.0f, 10.0f, 2.0f, 20.0f, 3.0f, 30.0f, 4.0f, 40.0f}, Shape{1, 4, 2}, float32);
    const array w({1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 2.0f}, Shape{2, 3, 1}, float32);
    // The arguments after w are stride 1, padding 2, dilation 1 and 2 groups, so the length is 4 +
    // 2 * 2 - 3 + 1 = 6. Each channel meets its own kernel, which is not flipped: in channel 1 the
    // kernel (0, 1, 2) first covers (0, 0, 10) and gives 20, then (0, 10, 20) and gives 50.
    const array out = conv1d(x, w, 1, 2, 1, 2);
    ASSERT_EQ(out.shape(), (Shape{1, 6, 2}));
    EXPECT_EQ(values(out), (std::vector<double>{1, 20, 3, 50, 6, 80, 9, 110, 7, 40, 4, 0}));
    EXPECT_EQ(conv1d(astype(x, bfloat16), astype(w, bfloat16), 1, 2, 1, 2).dtype(), bfloat16);
    EXPECT_THROW(conv1d(x, w, 1, 0, 1, 3), std::invalid_argument);                 // channels vs groups
    EXPECT_THROW(conv1d(x, zeros({2, 9, 1}), 1, 0, 1, 2), std::invalid_argument);  // kernel too long
}

}  // namespace
}  // namespace tensor
