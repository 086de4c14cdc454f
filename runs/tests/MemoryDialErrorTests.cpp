/*
 * Checks the sentences that memory-dial refusals carry and the arithmetic that decides whether two
 * neighbouring layers fit a budget together. The text tests are table driven: each row holds a
 * name, an input and the exact wording, and the row name becomes the test name. The schedule tests
 * build pair decisions, by hand or from a layer table, and check their sums, clamping and JSON
 * form. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "runs/memory/MemoryDialError.hpp"
#include "runs/memory/ReadAheadPairSchedule.hpp"

namespace corvane {
namespace {

using E = MemoryDialError;

struct GroupingCase {
    std::string name;
    std::uint64_t value;
    std::string text;
};
// GoogleTest prints a parameter through this operator; without it a failure would show the struct
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const GroupingCase& c) { return out << c.name; }

class GroupedDecimalText : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(GroupedDecimalText, GroupsThreeDigitsFromTheRight) {
    EXPECT_EQ(groupedDecimalText(GetParam().value), GetParam().text);
}

// The rows sit on both sides of a separator: 999 has none and 1000 gains the first. Zeros inside a
// group must survive, as in 1,000,000, and the largest value has 20 digits, so its leading group
// is 18 alone.
INSTANTIATE_TEST_SUITE_P(
    Values, GroupedDecimalText,
    ::testing::Values(GroupingCase{"zero", 0, "0"}, GroupingCase{"threeDigits", 999, "999"},
                      GroupingCase{"hundred", 100, "100"}, GroupingCase{"thousand", 1000, "1,000"},
                      GroupingCase{"hundredThousand", 100000, "100,000"}, GroupingCase{"million", 1000000, "1,000,000"},
                      GroupingCase{"sevenDigits", 1234567, "1,234,567"},
                      GroupingCase{"largest", std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}),
    [](const auto& info) { return info.param.name; });

struct TextCase {
    std::string name;
    E::Case errorCase;
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const TextCase& c) { return out << c.name; }

class MemoryDialErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MemoryDialErrorText, ReadsAsItsSentence) { EXPECT_EQ(E(GetParam().errorCase).what(), GetParam().text); }

// Figures within a row agree with each other: the floor 1,500 is 1,000 + 300 + 200, and the
// shortfall 500 is 1,500 - 1,000. Byte counts are grouped in threes, but layer numbers and hot-set
// counts are not, as in layer 1234 and 1000/layer. The census difference is measured minus
// claimed, so 7 - 10 prints as -3 B.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryDialErrorText,
    ::testing::Values(
        TextCase{"budgetBelowWorkingFloor", E::BudgetBelowWorkingFloor{1000, 1500, 500, 1000, 300, 200},
                 "declared budget 1,000 B is below the working floor 1,500 B by 500 B \u2014 refused rather than "
                 "clamped. The floor is the widest widened layer 1,000 B + expert pool 300 B + working reserve 200 B, "
                 "and it is what the run costs with nothing pinned"},
        TextCase{"censusDisagrees", E::CensusDisagreesWithMeasuredTotal{10, 7, -3},
                 "the census accounts for 10 B per token but the run measured 7 B \u2014 a difference of -3 B. A "
                 "census that claims more bytes than the run read describes a different artifact"},
        TextCase{"ragged", E::LayerTableRagged{3, 2},
                 "the layer table is ragged: 3 stored sizes against 2 resident sizes. Both forms of every layer are "
                 "required"},
        TextCase{"hotSetWithoutTrace", E::ExpertHotSetWithoutMeasuredTrace{1000},
                 "an expert hot set of 1000/layer was requested without a measured hit rate and a named trace behind "
                 "it. M8 measured LRU as worse than no cache, so a hot set is admissible only on evidence"},
        TextCase{"residentSmaller", E::ResidentSmallerThanStored{1234, 1000, 999},
                 "layer 1234 is 1,000 B stored but only 999 B resident \u2014 widening never shrinks a tensor, so the "
                 "census is wrong"},
        TextCase{"globalUnit", E::GlobalUnitResidentSmallerThanRead{"output head", 2048, 1024},
                 "output head reads 2,048 B a token but claims only 1,024 B resident \u2014 no loader compresses a "
                 "table by holding it, so the census is wrong"},
        TextCase{"geometry", E::InvalidExpertGeometry{8, 9, -1},
                 "invalid expert geometry: 8 experts/layer, 9 routed/token, -1 MoE layers. Counts must be nonnegative "
                 "and routed experts cannot exceed the experts available in one layer"},
        TextCase{"maximumNewTokens", E::InvalidMaximumNewTokens{0},
                 "maximum new tokens is 0; a memory plan requires at least one"},
        TextCase{"unrepresentable", E::ByteCountUnrepresentable{"V4 projected peak"},
                 "V4 projected peak exceeds UInt64.max \u2014 refused because a wrapped byte count would describe a "
                 "smaller, fictitious plan"},
        TextCase{"partRefused", E::RoutedExpertPartRefused{"layer 1 projection 2 is named twice"},
                 "routed-expert rung refused: layer 1 projection 2 is named twice"},
        TextCase{"empty", E::LayerTableEmpty{},
                 "the layer table is empty: there is nothing to pin and no floor to state"}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryDialErrorEquality, ComparesCaseAndPayload) {
    // The two differ only in the fifth field, the expert pool, so equality has to look past the
    // case and the leading figures.
    EXPECT_NE(E(E::BudgetBelowWorkingFloor{1, 2, 1, 1, 1, 0}), E(E::BudgetBelowWorkingFloor{1, 2, 1, 1, 2, 0}));
    EXPECT_EQ(E(E::LayerTableEmpty{}), E(E::LayerTableEmpty{}));
}

TEST(ReadAheadPairSchedule, ListsEveryNeighbouringPair) {
    using ReadAheadPairSchedule::LayerBytes;
    EXPECT_TRUE(ReadAheadPairSchedule::decisions({}, 10, 0).empty());
    EXPECT_TRUE(ReadAheadPairSchedule::decisions({{1, 2}}, 10, 0).empty());
    // A pair counts its first layer at the resident size and its second at the stored size: {3, 4}
    // and {5, 6} give 4 and 5. The budget comes before the reserve in this call but after it in
    // Decision.
    const auto pairs = ReadAheadPairSchedule::decisions({{1, 2}, {3, 4}, {5, 6}}, 100, 7);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1], ReadAheadPairSchedule::Decision(1, 4, 2, 5, 7, 100));
    EXPECT_EQ(pairs[0].residentLayer, 0);
    EXPECT_EQ(pairs[0].stagedLayer, 1);
}

TEST(ReadAheadPairSchedule, FitsHeadroomAndRequiredBytesAtTheEdges) {
    using D = ReadAheadPairSchedule::Decision;
    constexpr auto maxU = std::numeric_limits<std::uint64_t>::max();
    // 10 + 20 + 30 equals the budget of 60, and an exact fit counts as fitting; one more byte of
    // reserve gives -1.
    const D exact(0, 10, 1, 20, 30, 60);
    EXPECT_TRUE(exact.fits());
    EXPECT_EQ(exact.headroomBytes(), 0);
    const D short1(0, 10, 1, 20, 31, 60);
    EXPECT_FALSE(short1.fits());
    EXPECT_EQ(short1.headroomBytes(), -1);
    // The sum maxU + 1 is clamped to maxU, which equals the budget, yet the pair must not fit.
    // Comparing requiredBytes() with the budget would therefore give the wrong answer after an
    // overflow.
    const D overflowing(0, maxU, 1, 1, 0, maxU);
    EXPECT_FALSE(overflowing.fits());
    EXPECT_EQ(overflowing.requiredBytes(), maxU);
    EXPECT_EQ(overflowing.headroomBytes(), std::numeric_limits<std::int64_t>::min());
    // Headroom is signed, so a surplus or deficit beyond the signed 64-bit range stops at the
    // nearest end instead of changing sign.
    const D roomy(0, 0, 1, 0, 0, maxU);
    EXPECT_EQ(roomy.headroomBytes(), std::numeric_limits<std::int64_t>::max());
    const D hugeDeficit(0, maxU - 1, 1, 0, 0, 0);
    EXPECT_EQ(hugeDeficit.headroomBytes(), std::numeric_limits<std::int64_t>::min());
}

TEST(ReadAheadPairSchedule, DecisionJSONRequiresEveryKey) {
    const ReadAheadPairSchedule::Decision decision(2, 10, 3, 20, 30, 40);
    nlohmann::json json = decision;
    EXPECT_EQ(json.get<ReadAheadPairSchedule::Decision>(), decision);
    for (const auto* key :
         {"residentLayer", "stagedLayer", "residentBytes", "stagedBytes", "reserveBytes", "budgetBytes"}) {
        // A fresh copy per key leaves exactly one key absent each time, so a default silently
        // filled in for one of them would be caught.
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<ReadAheadPairSchedule::Decision>(), StrictReadError) << key;
    }
}

TEST(ReadAheadPairSchedule, OtherPiecesReachItUnderTheirName) {
    const DeterministicReadAheadSchedule::Decision decision(0, 1, 1, 1, 0, 2);
    EXPECT_TRUE(decision.fits());
}

}  // namespace
}  // namespace corvane
