/*
 * Tests MXFP4Weights from construction to product: which shapes, types and byte counts are
 * accepted, whose memory is used and when it is given back. Weights are built from ready arrays,
 * by copying bytes with fromBytes, or by wrapping the caller's memory with a release callback per
 * array in makeArrays, and the routes are compared by requiring equal products. The last packed
 * axis counts uint32 words of eight 4-bit weights, and the scales hold one byte per 32 weights;
 * the figures in the tables follow from that. Quantized arrays are evaluated before their raw data
 * is read.
 */
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"
#include "array-bridge/weights/MXFP4Weights.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using testing::expectThrowsText;
using testing::hostFloats;
using testing::maxAbsDifference;
using testing::ReleaseCounter;

struct MXFP4Case {
    const char* name;
    // The last axis is in 32-bit words, so 360 stands for 360 x 8 = 2880 input features.
    tensor::Shape packed;
    tensor::Dtype packedType;
    // The last axis is in groups of 32 features: 2880 / 32 = 90.
    tensor::Shape scales;
    tensor::Dtype scaleType;
    std::string error;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MXFP4Case; otherwise a failing parameter is printed as raw bytes.
void PrintTo(const MXFP4Case& c, std::ostream* out) {
    *out << c.name << ": packed " << tensor::shape_text(c.packed) << ' ' << c.packedType << ", scales "
         << tensor::shape_text(c.scales) << ' ' << c.scaleType
         << (c.error.empty() ? ", accepted" : ", refused: " + c.error);
}

std::vector<MXFP4Case> mxfp4Cases() {
    const tensor::Dtype u32 = tensor::uint32;
    const tensor::Dtype u8 = tensor::uint8;
    // packedBytes breaks only the type rule: read as words, its 32 x 8 = 256 features would need
    // exactly the 8 scales given. partialGroup has 130 words, or 1040 features, which is 32.5
    // groups; its 32 scales match the rounded-down count, so only a test of the remainder can
    // catch it.
    return {
        {"matrix", {2880, 360}, u32, {2880, 90}, u8, ""},
        {"stack", {32, 64, 8}, u32, {32, 64, 2}, u8, ""},
        {"packedBytes",
         {64, 32},
         u8,
         {64, 8},
         u8,
         "packed MXFP4 weights must be .uint32 (the little-endian reinterpretation of the checkpoint's uint8 "
         "stream), got uint8"},
        {"floatScales", {64, 8}, u32, {64, 2}, tensor::bfloat16, "MXFP4 e8m0 scales must be .uint8, got bfloat16"},
        {"rankDisagrees",
         {8, 64, 8},
         u32,
         {64, 2},
         u8,
         "packed [8, 64, 8] and scales [64, 2] must both be rank 2 (one matrix) or rank 3 (an expert stack), and "
         "must agree"},
        {"rankFour",
         {1, 8, 64, 8},
         u32,
         {1, 8, 64, 2},
         u8,
         "packed [1, 8, 64, 8] and scales [1, 8, 64, 2] must both be rank 2 (one matrix) or rank 3 (an expert "
         "stack), and must agree"},
        {"expertCount", {8, 64, 8}, u32, {7, 64, 2}, u8, "expert count differs: packed has 8, scales has 7"},
        {"rowCount", {64, 8}, u32, {63, 2}, u8, "row count differs: packed has 64, scales has 63"},
        {"partialGroup",
         {64, 130},
         u32,
         {64, 32},
         u8,
         "inFeatures 1040 is not a multiple of groupSize 32; partial final groups are not supported"},
        {"groupCount",
         {64, 8},
         u32,
         {64, 3},
         u8,
         "group count differs: 64 input features need 2 scales per row, got 3"},
    };
}

class MXFP4Validation : public ::testing::TestWithParam<MXFP4Case> {};

TEST_P(MXFP4Validation, AcceptsOrRefusesWithTheRuleText) {
    const MXFP4Case& c = GetParam();
    // Construction is put off until the call, so that a refusal is thrown inside expectThrowsText.
    auto build = [&] {
        return MXFP4Weights(tensor::zeros(c.packed, c.packedType), tensor::zeros(c.scales, c.scaleType));
    };
    if (!c.error.empty()) {
        expectThrowsText<MXFP4BridgeError>([&] { build(); }, c.error);
        return;
    }
    const MXFP4Weights weights = build();
    // Counting axes from the back serves both ranks: {32, 64, 8} has 64 rows and 8 x 8 = 64
    // features, and only rank 3 has an expert count in front.
    const int rank = static_cast<int>(c.packed.size());
    EXPECT_EQ(weights.outFeatures(), c.packed[rank - 2]);
    EXPECT_EQ(weights.inFeatures(), c.packed[rank - 1] * 8);
    EXPECT_EQ(weights.experts(), rank == 3 ? std::optional<std::int64_t>(c.packed[0]) : std::nullopt);
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MXFP4Validation, ::testing::ValuesIn(mxfp4Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MXFP4Weights, ByteCountsFollowTheDeclaredShape) {
    struct ByteCase {
        std::optional<std::int64_t> experts;
        std::size_t packedBytes;
        std::size_t scaleBytes;
        std::string error;
    };
    // A 64 x 64 matrix takes 4096 / 2 = 2048 packed bytes and 4096 / 32 = 128 scale bytes, and
    // eight experts take eight times that. Where both counts are 0 the packed one is reported, so
    // it is checked first. The last row offers the bytes of one matrix for a stack of eight.
    const std::vector<ByteCase> cases{
        {std::nullopt, 2048, 128, ""},
        {8, 16384, 1024, ""},
        {std::nullopt, 2047, 128, "packed byte count 2047 does not match 2048 implied by the declared shape"},
        {std::nullopt, 2048, 129, "scale byte count 129 does not match 128 implied by the declared shape"},
        {std::nullopt, 0, 0, "packed byte count 0 does not match 2048 implied by the declared shape"},
        {8, 2048, 128, "packed byte count 2048 does not match 16384 implied by the declared shape"},
    };
    for (const ByteCase& c : cases) {
        std::vector<std::byte> packed(c.packedBytes, std::byte{0x21});
        std::vector<std::byte> scales(c.scaleBytes, std::byte{127});
        if (c.error.empty()) {
            const MXFP4Weights w = MXFP4Weights::fromBytes(packed, scales, c.experts, 64, 64);
            EXPECT_EQ(w.experts(), c.experts);
            EXPECT_EQ(w.outFeatures(), 64);
            EXPECT_EQ(w.inFeatures(), 64);
        } else {
            expectThrowsText<MXFP4BridgeError>(
                [&] { (void)MXFP4Weights::fromBytes(packed, scales, c.experts, 64, 64); }, c.error);
        }
    }
    // 36 features in 8 rows give 144 packed bytes and, rounded down, 9 scale bytes. The refusal
    // has to name the group rule and not a byte count.
    std::vector<std::byte> packed(36 * 8 / 2);
    std::vector<std::byte> scales(36 * 8 / 32);
    expectThrowsText<MXFP4BridgeError>([&] { (void)MXFP4Weights::fromBytes(packed, scales, std::nullopt, 8, 36); },
                                       "inFeatures 36 is not a multiple of groupSize 32; partial final groups are "
                                       "not supported");
}

TEST(MXFP4Weights, CopiedBytesDoNotDependOnTheCallersBuffer) {
    auto q = tensor::quantize(testing::randomFloats({16, 64}, 2), 32, 4, "mxfp4");
    tensor::eval(q);
    std::vector<std::byte> packed(q[0].nbytes());
    std::vector<std::byte> scales(q[1].nbytes());
    std::memcpy(packed.data(), q[0].data<std::uint32_t>(), packed.size());
    std::memcpy(scales.data(), q[1].data<std::uint8_t>(), scales.size());
    // Offsetting the packed bytes by one exercises a source that is not word aligned.
    std::vector<std::byte> shifted(packed.size() + 1);
    std::memcpy(shifted.data() + 1, packed.data(), packed.size());
    const MXFP4Weights copy = MXFP4Weights::fromBytes(std::span(shifted).subspan(1), scales, std::nullopt, 16, 64);
    // Both sources are wiped before the first product, so weights that still looked at the
    // caller's memory would give a different result below.
    std::fill(shifted.begin(), shifted.end(), std::byte{0});
    std::fill(scales.begin(), scales.end(), std::byte{0});
    const tensor::array x = testing::randomFloats({3, 64}, 9);
    const MXFP4Weights reference(q[0], q[1]);
    EXPECT_EQ(hostFloats(copy.matmul(x)), hostFloats(reference.matmul(x)));
}

TEST(MXFP4Weights, WrappedAndCopiedStacksComputeTheSameAndWrapsReleaseOnce) {
    auto q = tensor::quantize(testing::randomFloats({4, 32, 96}, 4), 32, 4, "mxfp4");
    tensor::eval(q);
    // The wrapped weights read these vectors in place, so they must not be resized or destroyed
    // while the inner scope runs.
    std::vector<std::uint32_t> packed(q[0].data<std::uint32_t>(), q[0].data<std::uint32_t>() + q[0].size());
    std::vector<std::uint8_t> scales(q[1].data<std::uint8_t>(), q[1].data<std::uint8_t>() + q[1].size());
    const MXFP4Weights copied =
        MXFP4Weights::fromBytes(std::as_bytes(std::span(packed)), std::as_bytes(std::span(scales)), 4, 32, 96);
    ReleaseCounter released;
    const tensor::array x = testing::randomFloats({5, 96}, 6);
    {
        // The inner scope ends the life of the wrapped weights and of the arrays made from them,
        // so the release count can be read on both sides of that moment.
        const MXFP4Weights wrapped =
            MXFP4Weights::makeArrays(packed.data(), scales.data(), 4, 32, 96, released.callback(), released.callback());
        // The same address proves that the scales were wrapped and not copied.
        EXPECT_EQ(wrapped.scales().data_shared_ptr()->ptr(), static_cast<void*>(scales.data()));
        for (int e = 0; e < 4; ++e) {
            EXPECT_EQ(hostFloats(wrapped.expert(e).matmul(x)), hostFloats(copied.expert(e).matmul(x)));
        }
        // The dense product takes another arithmetic path, so it gets a tolerance where wrapped
        // and copied weights had to agree exactly. Expert 2 is [32, 96] and is transposed to fit
        // x, [5, 96], giving [5, 32].
        const std::vector<float> dense = hostFloats(
            tensor::matmul(x, tensor::transpose(tensor::astype(wrapped.expert(2).dequantized(), tensor::float32))));
        EXPECT_LT(maxAbsDifference(hostFloats(wrapped.expert(2).matmul(x)), dense), 1e-3f);

        // Row i of the input goes through the experts in row i of the indices: row 0 through 3 and
        // 0, row 1 through 1 and 2, row 2 through 2 and 0. Three rows, two experts each and 32
        // outputs make [3, 2, 32].
        const int ids[] = {3, 0, 1, 2, 2, 0};
        const tensor::array indices(ids, {3, 2}, tensor::int32);
        const tensor::array three = tensor::slice(x, {0, 0}, {3, 96});
        EXPECT_EQ(wrapped.gatherMatmul(three, indices, false).shape(), (tensor::Shape{3, 2, 32}));
        EXPECT_EQ(hostFloats(wrapped.gatherMatmul(three, indices, false)),
                  hostFloats(copied.gatherMatmul(three, indices, false)));
        EXPECT_EQ(released.count(), 0);
    }
    // One release for each of the two callbacks.
    EXPECT_EQ(released.count(), 2);
}

TEST(MXFP4Weights, RefusedWrapsAreReleasedBeforeTheErrorArrives) {
    struct Refusal {
        std::optional<std::int64_t> experts;
        std::int64_t outFeatures;
        std::int64_t inFeatures;
        std::string error;
    };
    // In whole numbers 36 / 8 is 4 words, or 32 features, which would pass, so the declared
    // feature count has to be tested before it is turned into words. 1040 fills 130 words exactly
    // and fails only on the group. 2^34 features are whole groups but make 2^34 / 8 = 2147483648
    // words, one more than a 32-bit axis length can hold.
    const std::vector<Refusal> refusals{
        {std::nullopt, 8, 36,
         "inFeatures 36 is not a multiple of groupSize 32; partial final groups are not supported"},
        {std::nullopt, 8, 1040,
         "inFeatures 1040 is not a multiple of groupSize 32; partial final groups are not supported"},
        {-2, 8, 64, "axis length -2 is outside 0...2147483647"},
        {std::nullopt, 8, std::int64_t{1} << 34, "axis length 2147483648 is outside 0...2147483647"},
    };
    std::vector<std::byte> memory(8192);
    for (const Refusal& r : refusals) {
        ReleaseCounter released;
        expectThrowsText<MXFP4BridgeError>(
            [&] {
                (void)MXFP4Weights::makeArrays(memory.data(), memory.data(), r.experts, r.outFeatures, r.inFeatures,
                                               released.callback(), released.callback());
            },
            r.error);
        // Both callbacks have run by the time the error is caught, so a caller whose wrap is
        // refused must not release the memory again.
        EXPECT_EQ(released.count(), 2) << r.error;
    }
}

TEST(MXFP4Weights, ExpertOfAMatrixIsRefused) {
    const MXFP4Weights matrix(tensor::zeros({64, 8}, tensor::uint32), tensor::zeros({64, 2}, tensor::uint8));
    expectThrowsText<MXFP4BridgeError>([&] { (void)matrix.expert(0); }, "expert 0 requested from a stack of none");
    // A stack of three has experts 0 to 2, so 3 is the first index refused. Picking one drops the
    // leading axis and leaves a plain matrix.
    const MXFP4Weights stack(tensor::zeros({3, 64, 8}, tensor::uint32), tensor::zeros({3, 64, 2}, tensor::uint8));
    expectThrowsText<MXFP4BridgeError>([&] { (void)stack.expert(3); }, "expert 3 requested from a stack of 3");
    EXPECT_EQ(stack.expert(2).packed().shape(), (tensor::Shape{64, 8}));
}

}  // namespace
}  // namespace corvane
