/*
 * Checks the pure conversions from a run's raw counters to its reported telemetry, and the JSON
 * form of a default teardown record.
 */
#include "kimi-k3/runner/K3RunMeasurements.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The fields are the total, then its two parts. UINT64_MAX + 1 would wrap to 0, so the total stays
// at the maximum; 4 and 6 give 10.
TEST(K3RunMeasurements, TheLiveTotalSaturatesAndKeepsBothParts) {
    EXPECT_EQ(K3RunMeasurements::liveBytes(UINT64_MAX, 1), (ByteAccounting{UINT64_MAX, UINT64_MAX, 1}));
    EXPECT_EQ(K3RunMeasurements::liveBytes(4, 6), (ByteAccounting{10, 4, 6}));
}

// Staged bytes must equal those materialised, discarded and outstanding: 60 + 30 + 10 = 100
// balances, while 9 outstanding gives 99 and does not.
TEST(K3RunMeasurements, ReadAheadBalanceFollowsTheMetrics) {
    DeterministicReadAheadMetrics metrics;
    metrics.stagedBytes = 100;
    metrics.materialisedStagedBytes = 60;
    metrics.discardedStagedBytes = 30;
    metrics.outstandingStagedBytes = 10;
    EXPECT_TRUE(metrics.isAccountingBalanced());
    metrics.outstandingStagedBytes = 9;
    EXPECT_FALSE(metrics.isAccountingBalanced());
    const auto live = K3RunMeasurements::readAheadTelemetry(metrics, std::nullopt);
    EXPECT_EQ(live.outstandingStagedBytes, 9u);
    EXPECT_FALSE(live.nonFreeSlots.has_value());
}

TEST(K3RunMeasurements, InstrumentationIsAbsentWithoutEitherPart) {
    EXPECT_FALSE(K3RunMeasurements::instrumentation(std::nullopt, std::nullopt).has_value());
    // The last value, 800, comes out as the bytes read; the cache fields report that no cache
    // exists.
    const auto expert = K3RunMeasurements::expertTelemetry({1.5, 0.5, 0.25, false, 2, 4, 800});
    EXPECT_EQ(expert.bytesRead, 800u);
    EXPECT_EQ(expert.cachePolicy, "no-cache");
    EXPECT_EQ(expert.cacheHits, 0);
    EXPECT_EQ(expert.pinnedExpertCount, 0);
    const auto value = K3RunMeasurements::instrumentation(expert, std::nullopt);
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(value->readAhead.has_value());
    EXPECT_FALSE(value->budgetSentry.has_value());
}

// A default record starts with balance and release true, and shutdown false.
TEST(K3TeardownRecord, IsWrittenUnderItsTenFieldNames) {
    const nlohmann::json json = K3TeardownRecord{};
    EXPECT_EQ(json.size(), 10u);
    EXPECT_EQ(json["readAheadAccountingBalanced"], true);
    EXPECT_EQ(json["deterministicWorkingSetReleased"], true);
    EXPECT_EQ(json["sourceShutDown"], false);
}

}  // namespace
}  // namespace corvane
