// The Qwen4 RMS norm against the float64 reference under both conventions, with and without
// groups, in float32 and bfloat16, and its refusals.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4RMSNorm.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenOperatorReference.hpp"

namespace corvane {
namespace {

using namespace qwen4opstest;

// One parameter row. A group of std::nullopt takes one root over the whole last axis; a number is
// the size of each slice, so 6 on the width 24 used below gives four roots per row. The name
// becomes the test's suffix, so it must be unique in the suite and a valid gtest name.
struct NormCase {
    const char* name;
    Qwen4NormWeightConvention convention;
    std::optional<std::int64_t> group;
    tensor::Dtype dtype;
};

class Qwen4RMSNormReference : public ::testing::TestWithParam<NormCase> {};

// Runs one convention, group and dtype through apply and compares the values with the reference,
// which does the same norm in double.
TEST_P(Qwen4RMSNormReference, MatchesTheFloat64Reference) {
    const auto& c = GetParam();
    const int rows = 3, width = 24;
    // The operator and the reference get the same x and weight, already passed through heldValues
    // for the dtype, so an input conversion doesn't count as an operator error.
    const auto x = heldValues(seededValues(rows * width, 11, -2, 2), c.dtype);
    const auto weight = heldValues(seededValues(width, 12, -0.5, 1.5), c.dtype);
    const auto result = Qwen4RMSNorm::apply(arrayOf(x, {rows, width}, c.dtype), arrayOf(weight, {width}, c.dtype),
                                            c.convention, c.group, 1e-6f);
    EXPECT_EQ(result.shape(), (tensor::Shape{rows, width}));
    // Only offsetOne is held to returning the input dtype. For folded the result's dtype is left
    // unasserted, and the comparison of values below still applies.
    if (c.convention == Qwen4NormWeightConvention::offsetOne) {
        EXPECT_EQ(result.dtype(), c.dtype);
    }
    // The reference takes the convention as a bool, true meaning that 1 is added to the weight.
    // Its epsilon must stay equal to the 1e-6f passed to apply.
    auto expected =
        qwenreference::rmsNorm(x, width, weight, c.convention == Qwen4NormWeightConvention::offsetOne, c.group, 1e-6);
    // bfloat16 results are rounded once at the cast back (and, folded and grouped, once more
    // before the weight): two bfloat16 half-ulps.
    const double relative = c.dtype == tensor::bfloat16 ? 2 * 0x1p-8 : 1e-5;
    expectNear(valuesOf(result), expected, relative, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Conventions, Qwen4RMSNormReference,
    ::testing::Values(NormCase{"offsetOneWhole", Qwen4NormWeightConvention::offsetOne, std::nullopt, tensor::float32},
                      NormCase{"offsetOneGrouped", Qwen4NormWeightConvention::offsetOne, 6, tensor::float32},
                      NormCase{"foldedWhole", Qwen4NormWeightConvention::folded, std::nullopt, tensor::float32},
                      NormCase{"foldedGrouped", Qwen4NormWeightConvention::folded, 8, tensor::float32},
                      NormCase{"offsetOneGroupedBF16", Qwen4NormWeightConvention::offsetOne, 6, tensor::bfloat16},
                      NormCase{"foldedWholeBF16", Qwen4NormWeightConvention::folded, std::nullopt, tensor::bfloat16},
                      NormCase{"foldedGroupedBF16", Qwen4NormWeightConvention::folded, 4, tensor::bfloat16}),
    [](const auto& info) { return std::string(info.param.name); });

// Under offsetOne the factor is 1 + 0 = 1, so the result must equal the reference run with weights
// of one and no offset. Under folded the weight is the factor itself, so zeros wipe out the row.
TEST(Qwen4RMSNorm, ZeroWeightIsThePlainNormUnderOffsetOneAndZeroWhenFolded) {
    const auto x = seededValues(2 * 8, 3);
    const std::vector<double> zeros(8, 0.0), ones(8, 1.0);
    const auto plain = qwenreference::rmsNorm(x, 8, ones, false, std::nullopt, 1e-6);
    expectNear(valuesOf(Qwen4RMSNorm::apply(arrayOf(x, {2, 8}), arrayOf(zeros, {8}),
                                            Qwen4NormWeightConvention::offsetOne, std::nullopt, 1e-6f)),
               plain, 1e-6, 1e-7);
    // Both tolerances are 0 because a product with zero has no rounding to allow for.
    expectNear(valuesOf(Qwen4RMSNorm::apply(arrayOf(x, {2, 8}), arrayOf(zeros, {8}), Qwen4NormWeightConvention::folded,
                                            std::nullopt, 1e-6f)),
               std::vector<double>(16, 0.0), 0, 0);
}

// Shows that group is a slice size and not a number of slices: 8 on an axis of 8 leaves one slice.
TEST(Qwen4RMSNorm, AGroupOfTheWholeAxisEqualsNoGroup) {
    const auto x = seededValues(2 * 8, 4);
    const auto w = seededValues(8, 5);
    const auto whole = valuesOf(Qwen4RMSNorm::apply(arrayOf(x, {2, 8}), arrayOf(w, {8}),
                                                    Qwen4NormWeightConvention::offsetOne, std::nullopt, 1e-6f));
    const auto grouped = valuesOf(
        Qwen4RMSNorm::apply(arrayOf(x, {2, 8}), arrayOf(w, {8}), Qwen4NormWeightConvention::offsetOne, 8, 1e-6f));
    // Compared without tolerance: the grouped path must give the very same values as the ungrouped
    // one.
    EXPECT_EQ(whole, grouped);
}

TEST(Qwen4RMSNorm, StreamSlicesAreNormalisedEachByItsOwnRoot) {
    // Two streams of width 2 whose scales differ by 100: each slice normalises to unit RMS.
    const std::vector<double> x{3, 4, 300, 400};
    // Epsilon is 0 so that the expected ratios hold without a correction term, and the zero weight
    // under offsetOne leaves the plain norm.
    const auto y = valuesOf(Qwen4RMSNorm::apply(arrayOf(x, {1, 4}), arrayOf(std::vector<double>(4, 0.0), {4}),
                                                Qwen4NormWeightConvention::offsetOne, 2, 0.0f));
    // The first slice has mean square (9 + 16) / 2 = 12.5. The second has 125000, whose root is
    // 100 times larger, so both become 0.849 and 1.131. One root over all four values would be
    // about 250 and would shrink the 3 to 0.012.
    const double r = std::sqrt(12.5);
    expectNear(y, {3 / r, 4 / r, 3 / r, 4 / r}, 1e-6, 0);
}

TEST(Qwen4RMSNorm, RawValuesNameTheConventions) {
    EXPECT_EQ(rawValue(Qwen4NormWeightConvention::offsetOne), "offset_one");
    EXPECT_EQ(rawValue(Qwen4NormWeightConvention::folded), "folded");
    EXPECT_EQ(qwen4NormWeightConvention("folded"), Qwen4NormWeightConvention::folded);
    EXPECT_EQ(qwen4NormWeightConvention("offset_one"), Qwen4NormWeightConvention::offsetOne);
    // Parsing accepts the raw value and not the enumerator's spelling; an unknown string gives
    // std::nullopt instead of a refusal.
    EXPECT_EQ(qwen4NormWeightConvention("offsetOne"), std::nullopt);
}

struct NormRefusal {
    const char* name;
    tensor::Shape xShape;
    int weightLength;
    std::optional<std::int64_t> group;
    const char* message;
};

class Qwen4RMSNormRefusals : public ::testing::TestWithParam<NormRefusal> {};

TEST_P(Qwen4RMSNormRefusals, RefuseWithTheRule) {
    const auto& c = GetParam();
    // Starting at 1 makes the empty shape of a scalar hold one value, while {2, 0} multiplies to
    // none.
    size_t count = 1;
    for (auto d : c.xShape) count *= static_cast<size_t>(d);
    const auto x = arrayOf(std::vector<double>(count, 1.0), c.xShape);
    const auto w = arrayOf(std::vector<double>(static_cast<size_t>(c.weightLength), 0.0), {c.weightLength});
    // The whole message is compared, so any change of wording or of the printed shape fails here.
    EXPECT_EQ(
        operatorInputMessage([&] { Qwen4RMSNorm::apply(x, w, Qwen4NormWeightConvention::offsetOne, c.group, 1e-6f); }),
        c.message);
}

// Each case meets one rule. The weight of length 0 matches the empty axis, so that only the axis
// itself can be refused. Group -2 leaves no remainder on 8, so a divisibility test alone would let
// it through, and group 0 has to be caught before any division by it.
INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen4RMSNormRefusals,
    ::testing::Values(
        NormRefusal{"scalarInput", {}, 1, std::nullopt, "RMSNorm input must have a last axis, got []"},
        NormRefusal{"emptyLastAxis", {2, 0}, 0, std::nullopt, "RMSNorm input must have a last axis, got [2, 0]"},
        NormRefusal{"longWeight", {2, 8}, 9, std::nullopt, "RMSNorm weight [9] does not match the last axis 8"},
        NormRefusal{"zeroGroup", {2, 8}, 8, 0, "RMSNorm group 0 does not divide the last axis 8"},
        NormRefusal{"negativeGroup", {2, 8}, 8, -2, "RMSNorm group -2 does not divide the last axis 8"},
        NormRefusal{"nonDividingGroup", {2, 8}, 8, 3, "RMSNorm group 3 does not divide the last axis 8"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
