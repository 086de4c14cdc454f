/*
 * Tests the affine weight type from three sides: which shapes, types and widths its constructor
 * accepts, whether its products agree with simpler computations, and who frees memory that it
 * wraps. A table drives the constructor checks, with one test per row and an exact error text for
 * each refusal. The numeric tests quantize a small random stack with the library's own quantizer
 * and compare selected experts, gathered products and wrapped buffers against each other.
 * Ownership is checked by counting release callbacks, on success and on refusal.
 */
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"
#include "array-bridge/weights/AffineWeights.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using testing::expectThrowsText;
using testing::hostFloats;
using testing::maxAbsDifference;
using testing::ReleaseCounter;

// One row of the constructor table. The name also becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct AffineCase {
    const char* name;
    tensor::Shape packed;
    tensor::Dtype packedType;
    tensor::Shape scales;
    tensor::Dtype scaleType;
    tensor::Shape biases;
    tensor::Dtype biasType;
    std::int64_t groupSize;
    std::int64_t bits;
    std::string error;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it, a failure would show the struct as raw bytes.
void PrintTo(const AffineCase& c, std::ostream* out) {
    *out << c.name << ": packed " << tensor::shape_text(c.packed) << ' ' << c.packedType << ", scales "
         << tensor::shape_text(c.scales) << ' ' << c.scaleType << ", biases " << tensor::shape_text(c.biases) << ' '
         << c.biasType << ", group " << c.groupSize << ", bits " << c.bits
         << (c.error.empty() ? ", accepted" : ", refused: " + c.error);
}

const tensor::Dtype u32 = tensor::uint32;
const tensor::Dtype bf16 = tensor::bfloat16;

// Some refused rows break more than one rule, so they also fix the order of the checks.
// "mixedScaleTypes" has rank 3 codes with rank 2 scales, yet must report the types; "groupSixteen"
// has too few scales for its group size, yet must report the size. The accepted "threeBits" row
// has 96 * 32 / 3 = 1024 input features, which need 16 scales at group size 64, while
// "partialGroup" has 20 * 32 / 4 = 160, or two and a half groups.
std::vector<AffineCase> affineCases() {
    return {
        {"matrix", {4096, 512}, u32, {4096, 64}, bf16, {4096, 64}, bf16, 64, 4, ""},
        {"stack", {8, 4096, 512}, u32, {8, 4096, 64}, bf16, {8, 4096, 64}, bf16, 64, 4, ""},
        {"threeBits", {16, 96}, u32, {16, 16}, bf16, {16, 16}, bf16, 64, 3, ""},
        {"packedNotWords",
         {16, 512},
         tensor::int32,
         {16, 64},
         bf16,
         {16, 64},
         bf16,
         64,
         4,
         "packed affine weights must be .uint32 (the little-endian reinterpretation of the checkpoint's stream), "
         "got int32"},
        {"integerScales",
         {16, 512},
         u32,
         {16, 64},
         tensor::int8,
         {16, 64},
         tensor::int8,
         64,
         4,
         "affine scales must be a floating-point type \u2014 .bfloat16 for this checkpoint, .float16 or .float32 "
         "for others \u2014 got int8"},
        {"mixedScaleTypes",
         {8, 4096, 512},
         u32,
         {4096, 64},
         tensor::float16,
         {4096, 64},
         bf16,
         64,
         4,
         "scales are float16 but biases are bfloat16; MLX emits both in one dtype"},
        {"biasShape",
         {16, 512},
         u32,
         {16, 64},
         bf16,
         {16, 32},
         bf16,
         64,
         4,
         "scales [16, 64] and biases [16, 32] must have one shape"},
        {"rankDisagrees",
         {8, 4096, 512},
         u32,
         {4096, 64},
         bf16,
         {4096, 64},
         bf16,
         64,
         4,
         "packed [8, 4096, 512] and scales [4096, 64] must both be rank 2 (one matrix) or rank 3 (an expert "
         "stack), and must agree"},
        {"rankOne",
         {512},
         u32,
         {64},
         bf16,
         {64},
         bf16,
         64,
         4,
         "packed [512] and scales [64] must both be rank 2 (one matrix) or rank 3 (an expert stack), and must "
         "agree"},
        {"sevenBits",
         {4096, 512},
         u32,
         {4096, 64},
         bf16,
         {4096, 64},
         bf16,
         64,
         7,
         "bits 7 is not an affine width MLX packs (2, 3, 4, 5, 6, 8)"},
        {"groupSixteen",
         {4096, 512},
         u32,
         {4096, 64},
         bf16,
         {4096, 64},
         bf16,
         16,
         4,
         "group size 16 is not one MLX's affine quantizer produces (32, 64, 128)"},
        {"expertCount",
         {8, 16, 512},
         u32,
         {4, 16, 64},
         bf16,
         {4, 16, 64},
         bf16,
         64,
         4,
         "expert count differs: packed has 8, scales has 4"},
        {"rowCount",
         {16, 512},
         u32,
         {32, 64},
         bf16,
         {32, 64},
         bf16,
         64,
         4,
         "row count differs: packed has 16, scales has 32"},
        {"threeBitsPartialWord",
         {16, 100},
         u32,
         {16, 16},
         bf16,
         {16, 16},
         bf16,
         64,
         3,
         "100 packed words a row are not a whole number of 3-bit values"},
        {"partialGroup",
         {16, 20},
         u32,
         {16, 3},
         bf16,
         {16, 3},
         bf16,
         64,
         4,
         "inFeatures 160 is not a multiple of the group size 64; partial final groups are not supported"},
        {"groupCount",
         {4096, 512},
         u32,
         {4096, 64},
         bf16,
         {4096, 64},
         bf16,
         128,
         4,
         "group count differs: 4096 input features at group size 128 need 32 scales per row, got 64"},
    };
}

class AffineValidation : public ::testing::TestWithParam<AffineCase> {};

TEST_P(AffineValidation, AcceptsOrRefusesWithTheRuleText) {
    const AffineCase& c = GetParam();
    // Construction is wrapped in a lambda so that a refused row can run it inside the throw check
    // and an accepted row can keep its result.
    auto build = [&] {
        return AffineWeights(tensor::zeros(c.packed, c.packedType), tensor::zeros(c.scales, c.scaleType),
                             tensor::zeros(c.biases, c.biasType), c.groupSize, c.bits);
    };
    if (!c.error.empty()) {
        expectThrowsText<AffineBridgeError>([&] { build(); }, c.error);
        // A refused row ends here, because there is no object to inspect.
        return;
    }
    const AffineWeights weights = build();
    // Counting axes from the end lets one set of checks cover both ranks: rows are second to last,
    // words are last.
    const int rank = static_cast<int>(c.packed.size());
    EXPECT_EQ(weights.outFeatures(), c.packed[rank - 2]);
    // Each packed word has 32 bits, so 512 words at 4 bits hold 4096 values.
    EXPECT_EQ(weights.inFeatures(), c.packed[rank - 1] * 32 / c.bits);
    EXPECT_EQ(weights.experts(), rank == 3 ? std::optional<std::int64_t>(c.packed[0]) : std::nullopt);
}

// The generator replaces GoogleTest's numeric suffixes with the row names, so a failing row can be
// recognised and filtered by name.
INSTANTIATE_TEST_SUITE_P(Table, AffineValidation, ::testing::ValuesIn(affineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AffineWeights, MatrixOf4096FeaturesHasNoExperts) {
    const AffineWeights w(tensor::zeros({4096, 512}, u32), tensor::zeros({4096, 64}, bf16),
                          tensor::zeros({4096, 64}, bf16), 64, 4);
    EXPECT_EQ(w.outFeatures(), 4096);
    EXPECT_EQ(w.inFeatures(), 4096);
    EXPECT_FALSE(w.experts().has_value());
}

// A small quantized stack of 8 experts, 32 rows, 128 input features.
struct QuantizedStack {
    tensor::array dense;
    std::vector<tensor::array> parts;  // codes, scales, biases
};

// Scales and biases take the dense weights' type.
QuantizedStack quantizedStack(int bits, int groupSize, tensor::Dtype dtype = tensor::bfloat16) {
    // The fixed seed gives every call with the same type the same dense weights, so results can be
    // repeated.
    QuantizedStack stack{testing::randomFloats({8, 32, 128}, 7, dtype), {}};
    stack.parts = tensor::quantize(stack.dense, groupSize, bits, "affine");
    // Evaluating here makes the parts concrete before any test reads or wraps their bytes.
    tensor::eval(stack.parts);
    return stack;
}

TEST(AffineWeights, ExpertSelectionRefusesOutsideTheStack) {
    const QuantizedStack q = quantizedStack(4, 64);
    const AffineWeights stack(q.parts[0], q.parts[1], q.parts[2], 64, 4);
    // With 8 experts the valid indices are 0 to 7, so 8 tests the upper edge and -1 the lower one.
    expectThrowsText<AffineBridgeError>([&] { (void)stack.expertSlice(8); }, "expert 8 requested from a stack of 8");
    expectThrowsText<AffineBridgeError>([&] { (void)stack.expert(-1); }, "expert -1 requested from a stack of 8");
    // Selecting one expert yields a plain matrix, from which nothing more can be selected; even
    // index 0 is refused, and the text says "none" instead of a count.
    const AffineWeights matrix = stack.expert(3);
    expectThrowsText<AffineBridgeError>([&] { (void)matrix.expertSlice(0); },
                                        "expert 0 requested from a stack of none");
    expectThrowsText<AffineBridgeError>([&] { (void)matrix.expert(0); }, "expert 0 requested from a stack of none");
}

// The two selections differ in rank: the slice keeps a leading axis of length 1 and still counts
// as a stack, while the single expert drops the axis and has no expert count.
TEST(AffineWeights, ExpertSliceAndExpertSelectTheSameWeights) {
    const QuantizedStack q = quantizedStack(4, 64, tensor::float32);
    const AffineWeights stack(q.parts[0], q.parts[1], q.parts[2], 64, 4);
    const AffineWeights slice = stack.expertSlice(3);
    EXPECT_EQ(slice.experts(), 1);
    // 128 features at 4 bits take 128 * 4 / 32 = 16 words a row.
    EXPECT_EQ(slice.packed().shape(), (tensor::Shape{1, 32, 16}));
    const AffineWeights one = stack.expert(3);
    EXPECT_FALSE(one.experts().has_value());
    EXPECT_EQ(one.outFeatures(), 32);
    EXPECT_EQ(one.inFeatures(), 128);
    const tensor::array x = testing::randomFloats({2, 128}, 11);
    const std::vector<float> direct = hostFloats(one.matmul(x));
    // The reference expands the codes to floats and multiplies by the transposed matrix. The two
    // paths may round differently, hence a tolerance instead of equality.
    const std::vector<float> reference =
        hostFloats(tensor::matmul(x, tensor::transpose(tensor::astype(one.dequantized(), tensor::float32))));
    EXPECT_LT(maxAbsDifference(direct, reference), 1e-3f);
}

// Each token picks four experts, and the gathered result must equal running every chosen expert on
// that token alone.
TEST(AffineWeights, GatheredProductMatchesPerExpertProducts) {
    const QuantizedStack q = quantizedStack(4, 64);
    const AffineWeights stack(q.parts[0], q.parts[1], q.parts[2], 64, 4);
    const tensor::array x = testing::randomFloats({3, 128}, 5);
    // Ids are read as 3 rows of 4, and "sorted" holds within each row: 0 2 5 7, then 1 1 3 4, then
    // 0 6 6 7. Repeated experts within a row and across rows are included on purpose.
    const std::vector<int> sortedIds{0, 2, 5, 7, 1, 1, 3, 4, 0, 6, 6, 7};
    const std::vector<int> unsortedIds{7, 2, 5, 0, 1, 4, 3, 1, 6, 0, 6, 2};
    // The flag has to describe the ids truthfully, so each list is paired with its own value and
    // both settings are exercised.
    for (const auto& [ids, sorted] : {std::pair{sortedIds, true}, std::pair{unsortedIds, false}}) {
        const tensor::array indices(ids.data(), {3, 4}, tensor::int32);
        const tensor::array y = stack.gatherMatmul(x, indices, sorted);
        ASSERT_EQ(y.shape(), (tensor::Shape{3, 4, 32}));
        const std::vector<float> got = hostFloats(y);
        for (int t = 0; t < 3; ++t) {
            const tensor::array row = tensor::slice(x, {t, 0}, {t + 1, 128});
            for (int j = 0; j < 4; ++j) {
                const std::vector<float> expected = hostFloats(stack.expert(ids[t * 4 + j]).matmul(row));
                // Results lie flat as token, choice, feature with 32 features each: token 1,
                // choice 2 starts at (4 + 2) * 32 = 192.
                const std::vector<float> actual(got.begin() + (t * 4 + j) * 32, got.begin() + (t * 4 + j + 1) * 32);
                EXPECT_LT(maxAbsDifference(actual, expected), 1e-2f) << "token " << t << " choice " << j;
            }
        }
    }
}

// Host copies of an evaluated array's bytes, kept alive by the test while arrays wrap them.
std::vector<std::byte> bytesOf(const tensor::array& a) {
    // An array may be a view with strides; making it contiguous first ensures that nbytes() bytes
    // from the data pointer are exactly its elements in order.
    tensor::array dense = tensor::contiguous(a);
    dense.eval();
    const auto* p = dense.data<std::byte>();
    return std::vector<std::byte>(p, p + dense.nbytes());
}

// Wrapping must neither copy the memory nor change the result, and each of the three buffers must
// be released once, after the last array over it has gone.
TEST(AffineWeights, WrappedBuffersComputeWhatCopiesComputeAndAreReleasedOnce) {
    // The three pairs vary width and group size together; 128 features at 3 bits fill 128 * 3 / 32
    // = 12 whole words, so all of them are valid.
    for (const auto& [bits, groupSize] : {std::pair{4, 64}, std::pair{3, 32}, std::pair{8, 128}}) {
        const QuantizedStack q = quantizedStack(bits, groupSize);
        const AffineWeights copied(q.parts[0], q.parts[1], q.parts[2], groupSize, bits);
        // These vectors are declared outside the inner block because the wrapped arrays point into
        // them and must be gone before the memory is.
        std::vector<std::byte> packed = bytesOf(q.parts[0]);
        std::vector<std::byte> scales = bytesOf(q.parts[1]);
        std::vector<std::byte> biases = bytesOf(q.parts[2]);
        ReleaseCounter released;
        const tensor::array x = testing::randomFloats({4, 128}, 3);
        {
            const AffineWeights wrapped = AffineWeights::makeArrays(
                packed.data(), scales.data(), biases.data(), tensor::bfloat16, 8, 32, 128, groupSize, bits,
                released.callback(), released.callback(), released.callback());
            // Equal addresses show that the array uses the caller's buffer itself and not a copy.
            EXPECT_EQ(wrapped.packed().data_shared_ptr()->ptr(), static_cast<void*>(packed.data()));
            for (int e : {0, 5}) {
                // Exact equality is expected here, since both sides run the same operation on the
                // same bytes.
                EXPECT_EQ(hostFloats(wrapped.expert(e).matmul(x)), hostFloats(copied.expert(e).matmul(x)))
                    << bits << " bits";
            }
            // Still zero while `wrapped` lives, even though arrays for experts 0 and 5 were
            // derived from it and have already been destroyed.
            EXPECT_EQ(released.count(), 0);
        }
        EXPECT_EQ(released.count(), 3);
    }
}

// A refusal must not leave the caller guessing who frees the buffers: all three callbacks have run
// by the time the exception is caught.
TEST(AffineWeights, RefusedWrappedBuffersAreReleasedBeforeTheErrorArrives) {
    struct Refusal {
        std::int64_t inFeatures;
        std::int64_t groupSize;
        std::int64_t bits;
        std::int64_t outFeatures;
        std::string error;
    };
    // The rows fail at different checks. 100 features at 3 bits are 300 bits, not a multiple of
    // 32; 128 features at 7 bits are exactly 28 words, so only the width is at fault; group size 0
    // must be refused before anything divides by it; and a row count of -1 cannot be an axis
    // length.
    const std::vector<Refusal> refusals{
        {100, 32, 3, 4, "100 input features at 3 bits are not whole uint32 words"},
        {128, 64, 7, 4, "bits 7 is not an affine width MLX packs (2, 3, 4, 5, 6, 8)"},
        {128, 0, 4, 4, "group size 0 is not one MLX's affine quantizer produces (32, 64, 128)"},
        {128, 64, 4, -1, "axis length -1 is outside 0...2147483647"},
    };
    // One block stands in for all three buffers; the callbacks only count, so passing the same
    // address three times frees nothing twice.
    std::vector<std::byte> memory(4096);
    for (const Refusal& r : refusals) {
        ReleaseCounter released;
        expectThrowsText<AffineBridgeError>(
            [&] {
                (void)AffineWeights::makeArrays(memory.data(), memory.data(), memory.data(), tensor::bfloat16,
                                                std::nullopt, r.outFeatures, r.inFeatures, r.groupSize, r.bits,
                                                released.callback(), released.callback(), released.callback());
            },
            r.error);
        // The count is 3 and not merely above 0: a missing call would leak a buffer and an extra
        // one would release it twice. The error text names the row that failed.
        EXPECT_EQ(released.count(), 3) << r.error;
    }
}

}  // namespace
}  // namespace corvane
