// Byte ranges joined into reads: the gap and the largest read decide each join, ranges given out of
// file order keep their own places, and overlapping or repeated ranges share one read.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "model-weights/reads/JoinedRanges.hpp"

namespace corvane {
namespace {

struct JoinCase {
    const char* name;
    std::vector<ByteSpan> ranges;
    std::uint64_t gap = 0;
    std::uint64_t largest = 0;
    std::vector<ByteSpan> reads;
    std::vector<JoinedRanges::Place> places;
};

class JoinedRangesCases : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinedRangesCases, JoinWhereTheGapAndTheLargestReadAllow) {
    const JoinCase& c = GetParam();
    const JoinedRanges joined = joinRanges(c.ranges, c.gap, c.largest);
    EXPECT_EQ(joined.reads, c.reads);
    EXPECT_EQ(joined.places, c.places);
    std::uint64_t bytes = 0;
    for (const ByteSpan& read : c.reads) bytes += read.length;
    EXPECT_EQ(joined.readBytes(), bytes);
    // Every range lies whole inside the read its place names.
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
        const ByteSpan& read = joined.reads.at(joined.places[i].read);
        EXPECT_EQ(read.offset + joined.places[i].offsetInRead, c.ranges[i].offset) << i;
        EXPECT_LE(joined.places[i].offsetInRead + c.ranges[i].length, read.length) << i;
    }
}

constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2;

INSTANTIATE_TEST_SUITE_P(
    Rules, JoinedRangesCases,
    testing::Values(
        JoinCase{"none", {}, 16, 100, {}, {}},
        JoinCase{"backToBack", {{0, 10}, {10, 10}}, 0, 100, {{0, 20}}, {{0, 0}, {0, 10}}},
        JoinCase{"gapAtTheLimit", {{0, 10}, {26, 4}}, 16, 100, {{0, 30}}, {{0, 0}, {0, 26}}},
        JoinCase{"gapOneByteTooWide", {{0, 10}, {27, 4}}, 16, 100, {{0, 10}, {27, 4}}, {{0, 0}, {1, 0}}},
        JoinCase{"readAtTheLargest", {{0, 50}, {50, 50}}, 0, 100, {{0, 100}}, {{0, 0}, {0, 50}}},
        JoinCase{"readPastTheLargest", {{0, 50}, {50, 51}}, 0, 100, {{0, 50}, {50, 51}}, {{0, 0}, {1, 0}}},
        JoinCase{"aRangeLongerThanTheLargestReadsAlone",
                 {{0, 10}, {10, 200}, {210, 5}},
                 0,
                 100,
                 {{0, 10}, {10, 200}, {210, 5}},
                 {{0, 0}, {1, 0}, {2, 0}}},
        JoinCase{"outOfOrderRangesKeepTheirPlaces",
                 {{40, 10}, {0, 10}, {20, 10}},
                 10,
                 100,
                 {{0, 50}},
                 {{0, 40}, {0, 0}, {0, 20}}},
        JoinCase{"overlappingAndRepeatedShareARead",
                 {{0, 30}, {10, 5}, {10, 5}, {25, 10}},
                 0,
                 100,
                 {{0, 35}},
                 {{0, 0}, {0, 10}, {0, 10}, {0, 25}}},
        // The gap is measured without adding it to the read's end, so a gap of any width is no sum that wraps.
        JoinCase{"aWideGapJoinsWithoutWrapping",
                 {{0, 10}, {big, 10}},
                 std::numeric_limits<std::uint64_t>::max(),
                 std::numeric_limits<std::uint64_t>::max(),
                 {{0, big + 10}},
                 {{0, 0}, {0, big}}}),
    [](const testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
