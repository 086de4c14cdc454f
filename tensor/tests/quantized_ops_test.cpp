/*
 * Tests quantize, dequantize, quantized_matmul and gather_qmm on arrays, in the affine mode and
 * the mxfp4 and mxfp8 modes. The numeric tests quantize a seeded random matrix, multiply with the
 * packed form, and compare with a float64 product over the dequantized weights, so the loss from
 * quantizing itself does not count as an error. Affine mode yields codes, scales and biases, while
 * the mx modes yield only codes and scales, so callers pass no biases there. The remaining tests
 * fix shapes, dtypes, exact error texts and the moment at which an error appears.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"
#include "tensor/tests/quantized_expect_error.hpp"

namespace tensor {
namespace {

using testing::expectInvalidArgument;
using testing::values;

// Builds an array of uniform draws from -1 to 1. The generator is seeded on each call, so the same
// seed and element count give the same draws whatever the dtype; the values are drawn as float32
// and handed over with the requested dtype.
array randomMatrix(Shape shape, uint32_t seed, Dtype dtype = float32) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1, 1);
    // The element count has to be taken here, because shape is moved from in the return statement.
    std::vector<float> v(shape_size(shape));
    for (float& x : v) x = dist(rng);
    return array(v.data(), std::move(shape), dtype);
}

// Reference x . W^T in float64 from a dense W.
std::vector<double> referenceProduct(const std::vector<double>& x, const std::vector<double>& w, int64_t m, int64_t n,
                                     int64_t k) {
    // Both inputs are flat and row-major: x is m rows of k values and w is n rows of k values.
    // Since w is stored with K last, the product with its transpose is a dot product of two
    // contiguous rows.
    std::vector<double> out(static_cast<size_t>(m * n));
    for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            double sum = 0;
            for (int64_t t = 0; t < k; ++t) sum += x[i * k + t] * w[j * k + t];
            out[i * n + j] = sum;
        }
    }
    return out;
}

TEST(QuantizedOps, QuantizeShapesAndDtypes) {
    const array w = randomMatrix({3, 8, 128}, 1, bfloat16);
    const auto affine = quantize(w, 64, 3);
    ASSERT_EQ(affine.size(), 3u);
    // A row of 128 codes at 3 bits takes 128 * 3 / 32 = 12 words, and groups of 64 give 128 / 64 =
    // 2 scales per row.
    EXPECT_EQ(affine[0].shape(), (Shape{3, 8, 12}));
    EXPECT_EQ(affine[0].dtype(), uint32);
    EXPECT_EQ(affine[1].shape(), (Shape{3, 8, 2}));
    EXPECT_EQ(affine[1].dtype(), bfloat16);
    EXPECT_EQ(affine[2].dtype(), bfloat16);
    // All the outputs belong to one multi-output node, so the codes and the biases must refer to
    // the same primitive object, not to equal copies.
    EXPECT_EQ(&affine[0].primitive(), &affine[2].primitive());
    const auto mx = quantize(w, 32, 4, "mxfp4");
    ASSERT_EQ(mx.size(), 2u);
    EXPECT_EQ(mx[0].shape(), (Shape{3, 8, 16}));
    // One uint8 scale covers 32 elements, hence 128 / 32 = 4 per row.
    EXPECT_EQ(mx[1].shape(), (Shape{3, 8, 4}));
    EXPECT_EQ(mx[1].dtype(), uint8);
    // The uint8 scales carry no float type, yet without a dtype argument the result is bfloat16;
    // the affine call below gets bfloat16 from its scales and biases.
    EXPECT_EQ(dequantize(mx[0], mx[1], std::nullopt, 32, 4, "mxfp4").dtype(), bfloat16);
    EXPECT_EQ(dequantize(affine[0], affine[1], affine[2], 64, 3).dtype(), bfloat16);
    EXPECT_EQ(dequantize(affine[0], affine[1], affine[2], 64, 3, "affine", float32).dtype(), float32);
}

TEST(QuantizedOps, ArgumentErrorsUseTheReferenceTexts) {
    const array w = randomMatrix({4, 32}, 2);
    // Four words of 4-bit codes hold 4 * 32 / 4 = 32 elements, so with one scale per row these
    // arrays fit group size 32 and contradict 64.
    const array codes(std::vector<uint32_t>(16).data(), Shape{4, 4}, uint32);
    const array scales1 = randomMatrix({4, 1}, 3);
    // The last dimension 16 does not fit the 32 expanded columns, so any quantized_matmul case
    // using x would fail on width if nothing else were reported first.
    const array x = randomMatrix({2, 16}, 4);
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // The cases also pin the order of the checks. The first quantized_matmul call has no biases, a
    // wrong group size and a wrong x width, and must report the biases; a wrong scale type,
    // incompatible scales or a non-uint32 matrix must likewise be reported before the width of x.
    // The texts are compared exactly, so the double space in one of them counts.
    const Case cases[] = {
        {[&] { quantize(w, 16, 4); },
         "[quantize] The requested group size 16 is not supported. The supported group sizes are 32, 64, and 128."},
        {[&] { quantize(w, 32, 7); },
         "[quantize] The requested number of bits 7 is not supported. The supported bits are 2, 3, 4, 5, 6 and 8."},
        {[&] { quantize(w, 64, 4); },
         "[quantize] The last dimension of the matrix needs to be divisible by the quantization group size 64. "
         "However the provided  matrix has shape (4,32)"},
        {[&] { quantize(w, 32, 4, "nf4"); }, "[quantize] Invalid quantization mode 'nf4'."},
        {[&] { dequantize(scales1, scales1, scales1, 64, 4); }, "[dequantize] The matrix should be given as a uint32"},
        {[&] { dequantize(codes, scales1, scales1, 64, 4); },
         "[dequantize] Shape of scales and biases does not match the matrix given the quantization parameters. "
         "Provided matrix of shape (4,4) and scales/biases of shape (4,1) with group_size=64 and bits=4."},
        {[&] { quantized_matmul(x, codes, scales1, std::nullopt, true, 64, 4); },
         "[quantized_matmul] Biases must be provided for affine quantization."},
        {[&] { quantized_matmul(x, codes, scales1, std::nullopt, true, 32, 4, "mxfp4"); },
         "[quantized_matmul] Scale type must be uint8 but received type float32."},
        {[&] { quantized_matmul(x, codes, scales1, scales1, true, 64, 4); },
         "[quantized_matmul] The shapes of the weight and scales are incompatible based on bits and group_size. "
         "w.shape() == (4,4) and scales.shape() == (4,1) with group_size=64 and bits=4"},
        {[&] { quantized_matmul(x, codes, scales1, scales1, true, 32, 4); },
         "[quantized_matmul] Last dimension of first input with shape (..., 16) does not match the expanded "
         "quantized matrix (32, 4) computed from shape (4,4) with group_size=32, bits=4 and transpose=true"},
        {[&] { quantized_matmul(x, astype(codes, int32), scales1, scales1, true, 32, 4); },
         "[quantized_matmul] The weight matrix should be uint32 but received int32"},
        {[&] { gather_qmm(randomMatrix({32}, 5), codes, scales1, scales1, std::nullopt, array({0})); },
         "[gather_qmm] Non-quantized input must have at least two dimensions but got input with shape (32)."},
        {[&] {
             // The lhs indices are float32 here, and index arrays must have an integer type.
             gather_qmm(randomMatrix({1, 32}, 5), codes, scales1, scales1, randomMatrix({1}, 6), std::nullopt, true, 32,
                        4);
         },
         "[gather_qmm] Got lhs_indices with invalid dtype. Indices must be integral."},
    };
    for (const Case& c : cases) expectInvalidArgument(c.call, c.text);
    // The mode's name is in the bracket of the operation that checks it.
    expectInvalidArgument([&] { quantized_matmul(x, codes, scales1, scales1, true, 32, 4, "fp5"); },
                          "[quantized_matmul] Invalid quantization mode 'fp5'.");
}

// A mismatched x names the expanded matrix as (K, N), however w is stored.
struct ExpandedShapeCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and use
    // only characters GoogleTest accepts in names, such as letters and digits.
    std::string name;
    bool transpose;
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ExpandedShapeCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const ExpandedShapeCase& c, std::ostream* out) {
    *out << c.name << " (transpose=" << (c.transpose ? "true" : "false") << ")";
}

class QuantizedMatmulExpandedShape : public ::testing::TestWithParam<ExpandedShapeCase> {};

TEST_P(QuantizedMatmulExpandedShape, MessageNamesKThenN) {
    const ExpandedShapeCase& c = GetParam();
    // Eight rows of 4 words at 4 bits stand for an 8 x 32 matrix. With transpose the multiplied
    // width K is 32 and N is 8; without it K is 8 and N is 32. The x width of 16 matches neither,
    // so both cases reach the same error.
    const array codes(std::vector<uint32_t>(32).data(), Shape{8, 4}, uint32);
    const array scales = randomMatrix({8, 1}, 3);
    const array x = randomMatrix({2, 16}, 4);
    expectInvalidArgument([&] { quantized_matmul(x, codes, scales, scales, c.transpose, 32, 4); }, c.text);
}

// Each entry runs as its own test, named by the lambda from the case's name field.
INSTANTIATE_TEST_SUITE_P(
    QuantizedOps, QuantizedMatmulExpandedShape,
    ::testing::Values(ExpandedShapeCase{"Transposed", true,
                                        "[quantized_matmul] Last dimension of first input with shape (..., 16) does "
                                        "not match the expanded quantized matrix (32, 8) computed from shape (8,4) "
                                        "with group_size=32, bits=4 and transpose=true"},
                      ExpandedShapeCase{"NotTransposed", false,
                                        "[quantized_matmul] Last dimension of first input with shape (..., 16) does "
                                        "not match the expanded quantized matrix (8, 32) computed from shape (8,4) "
                                        "with group_size=32, bits=4 and transpose=false"}),
    [](const ::testing::TestParamInfo<ExpandedShapeCase>& info) { return info.param.name; });

struct ProductCase {
    const char* mode;
    int group;
    int bits;
};

// The affine entries cover each of the widths 2, 3, 4, 5, 6 and 8 and each of the group sizes 32,
// 64 and 128, though not every pairing. The mx modes appear with group size 32 and their own
// width, 4 or 8.
const ProductCase kProductCases[] = {{"affine", 32, 2}, {"affine", 64, 3}, {"affine", 128, 4}, {"affine", 64, 5},
                                     {"affine", 32, 6}, {"affine", 64, 8}, {"mxfp4", 32, 4},   {"mxfp8", 32, 8}};

TEST(QuantizedOps, QuantizedMatmulMatchesDequantizeThenProduct) {
    for (const ProductCase& c : kProductCases) {
        SCOPED_TRACE(std::string(c.mode) + " bits " + std::to_string(c.bits));
        // 256 is a multiple of the largest group size, 128, and fills whole words at every width,
        // for example 256 * 3 / 32 = 24. An n of 10 is not a multiple of 4 or 8, so kernels that
        // handle rows in blocks of that size also run their remainder.
        const int64_t n = 10, k = 256;
        const array w = randomMatrix({n, k}, 7);
        const auto q = quantize(w, c.group, c.bits, c.mode);
        const bool affine = std::string(c.mode) == "affine";
        // q has only two elements in the mx modes, so q[2] may be read only after the mode check.
        const std::optional<array> biases = affine ? std::optional<array>(q[2]) : std::nullopt;
        const array x = randomMatrix({2, 3, k}, 8);
        const array out = quantized_matmul(x, q[0], q[1], biases, true, c.group, c.bits, c.mode);
        EXPECT_EQ(out.shape(), (Shape{2, 3, n}));
        EXPECT_EQ(out.dtype(), float32);
        const auto dense = values(dequantize(q[0], q[1], biases, c.group, c.bits, c.mode, float32));
        // The leading dimensions 2 and 3 of x are flattened into 6 rows; the output has the same
        // row-major order, so the flat results line up index by index.
        const auto expected = referenceProduct(values(x), dense, 6, n, k);
        const auto got = values(out);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-4) << i;
    }
}

TEST(QuantizedOps, OutputDtypes) {
    const array w = randomMatrix({8, 64}, 9);
    const auto aff = quantize(astype(w, bfloat16), 64, 4);
    const auto mx = quantize(w, 32, 8, "mxfp8");
    const array xb = randomMatrix({1, 64}, 10, bfloat16);
    const array xh = randomMatrix({1, 64}, 10, float16);
    // These calls leave out group size and bits, so they depend on defaults that fit the 64 and 4
    // used to build aff.
    EXPECT_EQ(quantized_matmul(xb, aff[0], aff[1], aff[2]).dtype(), bfloat16);
    // float16 and bfloat16 have no common 16-bit type, so the pair promotes to float32. In the
    // mxfp8 call the scales are uint8 and do not take part, so x keeps float16.
    EXPECT_EQ(quantized_matmul(xh, aff[0], aff[1], aff[2]).dtype(), float32);
    EXPECT_EQ(quantized_matmul(xh, mx[0], mx[1], std::nullopt, true, 32, 8, "mxfp8").dtype(), float16);
    // A one-dimensional x is treated as a single row, and that row dimension is dropped from the
    // result.
    EXPECT_EQ(quantized_matmul(randomMatrix({64}, 1), aff[0], aff[1], aff[2]).shape(), (Shape{8}));
}

TEST(QuantizedOps, BatchedWeightsBroadcastAgainstBatchedX) {
    const array w = randomMatrix({3, 8, 64}, 11);
    const auto q = quantize(w, 32, 4, "mxfp4");
    // The batch dimensions (2, 1) of x broadcast against the single batch dimension 3 of the
    // weights to (2, 3), so each x block is multiplied by all three matrices.
    const array x = randomMatrix({2, 1, 5, 64}, 12);
    const array out = quantized_matmul(x, q[0], q[1], std::nullopt, true, 32, 4, "mxfp4");
    ASSERT_EQ(out.shape(), (Shape{2, 3, 5, 8}));
    const auto dense = values(dequantize(q[0], q[1], std::nullopt, 32, 4, "mxfp4", float32));
    const auto xv = values(x);
    const auto got = values(out);
    for (int b0 = 0; b0 < 2; ++b0) {
        for (int b1 = 0; b1 < 3; ++b1) {
            const std::vector<double> xs(xv.begin() + b0 * 5 * 64, xv.begin() + (b0 + 1) * 5 * 64);
            const std::vector<double> ws(dense.begin() + b1 * 8 * 64, dense.begin() + (b1 + 1) * 8 * 64);
            const auto expected = referenceProduct(xs, ws, 5, 8, 64);
            // Each batch pair owns 5 * 8 = 40 results, with the weight index running faster: pair
            // (1, 2) starts at (1 * 3 + 2) * 40 = 200.
            for (int i = 0; i < 40; ++i) ASSERT_NEAR(got[(b0 * 3 + b1) * 40 + i], expected[i], 1e-4);
        }
    }
    expectInvalidArgument(
        [&] {
            // A two-dimensional x is refused against batched weights instead of being broadcast.
            quantized_matmul(randomMatrix({5, 64}, 1), q[0], q[1], std::nullopt, true, 32, 4, "mxfp4");
        },
        "[quantized_matmul] Batched weights need x with at least three dimensions but got x with shape (5,64).");
}

// The system's form: x (T, 1, 1, K), rhs (T, k) selecting experts, no lhs.
TEST(QuantizedOps, GatherQmmSelectsExpertsInAnyOrder) {
    const int64_t experts = 6, n = 8, k = 64, tokens = 3, chosen = 2;
    for (const ProductCase& c : {ProductCase{"affine", 64, 4}, ProductCase{"mxfp4", 32, 4}}) {
        const array w = randomMatrix({experts, n, k}, 13);
        const auto q = quantize(w, c.group, c.bits, c.mode);
        const bool affine = std::string(c.mode) == "affine";
        const std::optional<array> biases = affine ? std::optional<array>(q[2]) : std::nullopt;
        const array x = randomMatrix({tokens, 1, 1, k}, 14);
        // Expert 4 appears twice, for tokens 0 and 2, so a reused expert must still be paired with
        // the right token.
        const std::vector<int32_t> unsorted = {4, 1, 0, 5, 4, 2};
        const std::vector<int32_t> sorted = {0, 1, 2, 4, 4, 5};
        const auto dense = values(dequantize(q[0], q[1], biases, c.group, c.bits, c.mode, float32));
        const auto xv = values(x);
        // Iterating over pointers lets order == &sorted below supply the sorted flag, which is set
        // only for the list that really is in ascending order.
        for (const auto* order : {&unsorted, &sorted}) {
            const array rhs(order->data(), Shape{tokens, chosen}, int32);
            const array out =
                gather_qmm(x, q[0], q[1], biases, std::nullopt, rhs, true, c.group, c.bits, c.mode, order == &sorted);
            // The batch (tokens, 1) of x broadcasts against the (tokens, chosen) indices, so each
            // token's row is multiplied by its two chosen experts.
            ASSERT_EQ(out.shape(), (Shape{tokens, chosen, 1, n}));
            const auto got = values(out);
            for (int64_t t = 0; t < tokens; ++t) {
                for (int64_t j = 0; j < chosen; ++j) {
                    // The flat index list is row-major by token: in the unsorted list token 1 with
                    // j = 1 reads entry 3, which is expert 5.
                    const int64_t e = (*order)[t * chosen + j];
                    const std::vector<double> xs(xv.begin() + t * k, xv.begin() + (t + 1) * k);
                    const std::vector<double> ws(dense.begin() + e * n * k, dense.begin() + (e + 1) * n * k);
                    const auto expected = referenceProduct(xs, ws, 1, n, k);
                    for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(got[(t * chosen + j) * n + i], expected[i], 1e-4);
                }
            }
        }
    }
}

// Half-precision scales and biases reach the kernels as they are; the products equal those over
// the same scales widened beforehand, bit for bit, in every pairing of x and scale types.
TEST(QuantizedOps, HalfScalesGiveTheProductsOfWidenedScales) {
    struct ScaleCase {
        const char* name;
        Dtype x;
        Dtype scales;
        Dtype biases;
    };
    const int64_t experts = 3, n = 16, k = 64;
    const auto q = quantize(randomMatrix({experts, n, k}, 21), 32, 4);
    const std::vector<int32_t> chosen = {2, 0, 2, 1};
    const array rhs(chosen.data(), Shape{2, 2}, int32);
    for (const ScaleCase& c : {ScaleCase{"float32 x, bfloat16 scales", float32, bfloat16, bfloat16},
                               ScaleCase{"float32 x, float16 scales", float32, float16, float16},
                               ScaleCase{"bfloat16 x, float16 scales", bfloat16, float16, float16},
                               ScaleCase{"bfloat16 x and scales", bfloat16, bfloat16, bfloat16},
                               ScaleCase{"mixed scales and biases", float32, bfloat16, float16}}) {
        const array x = randomMatrix({2, 1, 1, k}, 22, c.x);
        const array scales = astype(q[1], c.scales);
        const array biases = astype(q[2], c.biases);
        // The type that x, scales and biases promote to together. bfloat16 x with float16 scales
        // gives float32, while bfloat16 throughout stays bfloat16, so in that case the widened
        // arrays equal the originals.
        const Dtype wide = promote_types(c.x, promote_types(c.scales, c.biases));
        const array wideScales = astype(scales, wide);
        const array wideBiases = astype(biases, wide);
        const array gathered = gather_qmm(x, q[0], scales, biases, std::nullopt, rhs, true, 32, 4);
        EXPECT_EQ(gathered.dtype(), wide) << c.name;
        // The comparison has no tolerance: half-precision scales must lead to the same arithmetic
        // as widened ones, not merely to a close result.
        EXPECT_EQ(values(gathered), values(gather_qmm(x, q[0], wideScales, wideBiases, std::nullopt, rhs, true, 32, 4)))
            << c.name;
        // The second half repeats the check through quantized_matmul, with the same x as two plain
        // rows and expert 1 as an unbatched matrix.
        const array plain = reshape(x, {2, k});
        // At 4 bits a word holds 8 codes, so a row of k = 64 has k / 8 = 8 words, and with groups
        // of 32 it has k / 32 = 2 scales. These bounds must change together with the width and
        // group size passed to quantize above.
        const array expert = slice(q[0], {1, 0, 0}, {2, n, k / 8});
        const array expertScales = slice(scales, {1, 0, 0}, {2, n, k / 32});
        const array expertBiases = slice(biases, {1, 0, 0}, {2, n, k / 32});
        EXPECT_EQ(values(quantized_matmul(plain, squeeze(expert, 0), squeeze(expertScales, 0), squeeze(expertBiases, 0),
                                          true, 32, 4)),
                  values(quantized_matmul(plain, squeeze(expert, 0), astype(squeeze(expertScales, 0), wide),
                                          astype(squeeze(expertBiases, 0), wide), true, 32, 4)))
            << c.name;
    }
}

TEST(QuantizedOps, GatherQmmRecordsDefaultIndicesAndRefusesOutOfRangeIndices) {
    const auto q = quantize(randomMatrix({4, 8, 32}, 15), 32, 4, "mxfp4");
    const array x = randomMatrix({2, 1, 1, 32}, 16);
    // Only experts 0 to 3 exist, so index 7 is out of range. Building the node still succeeds,
    // because index values are looked at only during evaluation; shape and input checks can
    // therefore run before the eval that throws.
    const array out =
        gather_qmm(x, q[0], q[1], std::nullopt, std::nullopt, array({3, 7}, Shape{2, 1}, int32), true, 32, 4, "mxfp4");
    EXPECT_STREQ(out.primitive().name(), "GatherQMM");
    // Without biases the inputs start with x, codes and scales, so the lhs indices come at
    // position 3. They are filled in although the caller gave none, and have the batch shape (2,
    // 1).
    const array& lhs = out.inputs()[3];
    EXPECT_EQ(lhs.shape(), (Shape{2, 1}));
    EXPECT_THROW(eval(out), std::out_of_range);
}

TEST(QuantizedOps, DequantizeMatchesQuantizeRoundTripForHalfWeights) {
    const array w = randomMatrix({4, 128}, 17, bfloat16);
    const auto q = quantize(w, 32, 8);
    const auto back = values(dequantize(q[0], q[1], q[2], 32, 8));
    const auto original = values(w);
    const auto scales = values(q[1]);
    for (size_t i = 0; i < back.size(); ++i) {
        // The error may reach about one scale step, plus 1e-2 for rounding in bfloat16, whose
        // spacing just below 1 is 2^-8, about 0.004. The index i / 32 finds the right scale
        // because rows of 128 hold whole groups: element 130 falls in group 4, the first of row 1.
        // fabs keeps the bound valid for a negative scale.
        ASSERT_LE(std::fabs(back[i] - original[i]), std::fabs(scales[i / 32]) * 1.01 + 1e-2) << i;
    }
}

}  // namespace
}  // namespace tensor
