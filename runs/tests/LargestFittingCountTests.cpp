// The largest count a monotone price admits: empty ranges, ranges that fit whole or not at all,
// each boundary, and ranges at the ends of the 64-bit counts where a midpoint could overflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runs/memory/LargestFittingCount.hpp"

namespace corvane {
namespace {

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

struct FittingCase {
    std::string name;
    std::int64_t low;
    std::int64_t high;
    std::int64_t lastFitting;  // fits(count) is count <= lastFitting
    std::optional<std::int64_t> expected;
};

TEST(LargestFittingCount, FindsTheLastCountThatFits) {
    // The first row calls every count fitting yet expects nothing, since 5 to 4 holds no counts.
    // Rows near the end reach the limits of the type: 1 + most overflows, and so does most -
    // least, so a midpoint formed from a plain signed sum or difference would go wrong.
    const std::vector<FittingCase> cases{
        {"an empty range", 5, 4, most, std::nullopt},
        {"a range of one that fits", 3, 3, 3, 3},
        {"a range of one that does not fit", 3, 3, 2, std::nullopt},
        {"the whole range fits", 1, 1000, 5000, 1000},
        {"nothing fits", 1, 1000, 0, std::nullopt},
        {"only the lowest fits", 1, 1000, 1, 1},
        {"all but the highest fit", 1, 1000, 999, 999},
        {"a boundary inside", 1, 1000, 377, 377},
        {"a boundary inside a range of two", 7, 8, 7, 7},
        {"a range up to the largest count", 1, most, most - 3, most - 3},
        {"a range over every count", least, most, -12345, -12345},
        {"a range from the least count", least, 0, least, least},
    };
    for (const FittingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> tried;
        // A probe outside low to high fails the test even when the answer is right. In the empty
        // range no count passes both checks, so a single call is enough to fail it.
        const auto fits = [&](std::int64_t count) {
            EXPECT_GE(count, c.low);
            EXPECT_LE(count, c.high);
            tried.push_back(count);
            return count <= c.lastFitting;
        };
        EXPECT_EQ(largestFittingCount(c.low, c.high, fits), c.expected);
        // Two tries for the ends plus 64 halvings cover a range of 2^64 counts, the widest here.
        EXPECT_LE(tried.size(), 66U);
    }
}

TEST(LargestFittingCount, TriesTheLowestCountFirstAndStopsWhenItFails) {
    std::vector<std::int64_t> tried;
    const auto fits = [&](std::int64_t count) {
        tried.push_back(count);
        return false;
    };
    EXPECT_EQ(largestFittingCount(1, 1 << 20, fits), std::nullopt);
    // With a monotone price, a lowest count that fails rules out the rest, so one try settles
    // 1,048,576 counts.
    EXPECT_EQ(tried, (std::vector<std::int64_t>{1}));
}

TEST(LargestFittingCount, ARangeThatFitsWholeCostsTwoTries) {
    std::vector<std::int64_t> tried;
    const auto fits = [&](std::int64_t count) {
        tried.push_back(count);
        return true;
    };
    EXPECT_EQ(largestFittingCount(1, 1 << 20, fits), 1 << 20);
    // The highest count comes second, and a fit there proves everything between without bisecting.
    EXPECT_EQ(tried, (std::vector<std::int64_t>{1, 1 << 20}));
}

}  // namespace
}  // namespace corvane
