/*
 * Checks that clock readings never decrease, and that conversions between nanosecond counts and
 * seconds keep fixed rounding, wrapping and refusal rules.
 */
#include "storage/core/MonotonicClock.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

TEST(MonotonicClock, NeverGoesBackwards) {
    std::uint64_t previous = MonotonicClock::nowNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = MonotonicClock::nowNanoseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_GE(MonotonicClock::secondsSince(previous), 0.0);
}

// Swapped arguments 2 and 1 give 2^64 - 1 nanoseconds, about 1.84e10 seconds, which is why the
// last bound is 1.8e10.
TEST(MonotonicClock, DifferencesAreUnsignedAndInSeconds) {
    EXPECT_DOUBLE_EQ(MonotonicClock::secondsBetween(1'000'000'000, 3'500'000'000), 2.5);
    EXPECT_DOUBLE_EQ(MonotonicClock::secondsBetween(5, 5), 0.0);
    // Out of order, the difference wraps modulo 2^64 rather than going negative.
    EXPECT_GT(MonotonicClock::secondsBetween(2, 1), 1.8e10);
}

TEST(MonotonicClock, SecondsToNanosecondsRoundHalvesAwayFromZero) {
    struct Row {
        double seconds;
        std::uint64_t nanoseconds;
    };
    // A half goes up, so 2.5 ns becomes 3, while -0.4 ns rounds to zero and is accepted despite
    // its sign.
    const Row rows[] = {{2.5e-9, 3},  {0.25, 250'000'000}, {0, 0}, {1.5e-9, 2}, {1.4e-9, 1},
                        {-0.4e-9, 0}, {3.0, 3'000'000'000}};
    for (const Row& row : rows) EXPECT_EQ(MonotonicClock::nanoseconds(row.seconds), row.nanoseconds) << row.seconds;
}

TEST(MonotonicClock, RefusesSecondsWithoutANanosecondCount) {
    // 1.9e10 seconds is 1.9e19 nanoseconds, just above the 64-bit limit of about 1.845e19.
    for (double seconds : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0, 1.9e10}) {
        EXPECT_THROW(MonotonicClock::nanoseconds(seconds), StorageCoreError) << seconds;
    }
}

}  // namespace
}  // namespace corvane
