#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "qwen4/run/Qwen4BudgetSentry.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t GB = 1'000'000'000;

TEST(Qwen4BudgetSentryTest, AFootprintBelowTheFloorChargesNothingButCounts) {
    Qwen4BudgetSentry sentry(100, 5 * GB, std::nullopt);
    EXPECT_EQ(sentry.sample(4 * GB, 4 * GB), 0u);
    EXPECT_EQ(sentry.sampleCount(), 1u);
    EXPECT_EQ(sentry.absoluteBytes(), 4 * GB);
    EXPECT_EQ(sentry.chargedBytes(), 0u);
    EXPECT_EQ(sentry.worstOvershootBytes(), 0u);
}

TEST(Qwen4BudgetSentryTest, APeakCountsOnlyOnceTheLifetimePeakRoseAboveTheBaseline) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> baseline;
        std::uint64_t expected;
    };
    for (const Case& c : {Case{"baseline 10 GB", 10 * GB, 12 * GB}, Case{"no baseline", std::nullopt, 9 * GB},
                          Case{"baseline above the peak", 13 * GB, 9 * GB}}) {
        SCOPED_TRACE(c.name);
        Qwen4BudgetSentry sentry(100 * GB, 0, c.baseline);
        EXPECT_EQ(sentry.sample(9 * GB, 12 * GB), c.expected);
        EXPECT_EQ(sentry.absoluteBytes(), c.expected);
    }
}

TEST(Qwen4BudgetSentryTest, ChargedBytesEqualToTheBudgetAreNoOvershoot) {
    Qwen4BudgetSentry sentry(1000, 500, std::nullopt);
    EXPECT_EQ(sentry.sample(1500, 0), 1000u);
    EXPECT_EQ(sentry.worstOvershootBytes(), 0u);
    EXPECT_EQ(sentry.sample(1501, 0), 1001u);
    EXPECT_EQ(sentry.worstOvershootBytes(), 1u);
}

TEST(Qwen4BudgetSentryTest, ChargedBytesNeverFall) {
    Qwen4BudgetSentry sentry(UINT64_MAX, 100, std::nullopt);
    EXPECT_EQ(sentry.sample(700, 0), 600u);
    EXPECT_EQ(sentry.sample(200, 0), 600u);
    EXPECT_EQ(sentry.sample(50, 0), 600u);
    EXPECT_EQ(sentry.sampleCount(), 3u);
    EXPECT_EQ(sentry.absoluteBytes(), 700u);
}

TEST(Qwen4BudgetSentryTest, TheWorstOvershootKeepsTheLargestExcess) {
    Qwen4BudgetSentry sentry(10, 0, std::nullopt);
    sentry.sample(30, 0);
    sentry.sample(15, 0);
    EXPECT_EQ(sentry.worstOvershootBytes(), 20u);
}

TEST(Qwen4BudgetSentryTest, TheBaselineIsTakenFromTheProcessWhenNoneIsGiven) {
    Qwen4BudgetSentry sentry(1, 0);
    // The process's footprint is readable on Linux; the baseline is its peak so far.
    ASSERT_TRUE(sentry.lifetimeBaseline().has_value());
    EXPECT_GT(*sentry.lifetimeBaseline(), 0u);
}

}  // namespace
}  // namespace corvane
