#include <gtest/gtest.h>

#include "storage/reader/ReadActivityMeter.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t ms = 1'000'000;

// Reads at 10-30 ms and 20-50 ms, the consumer waiting 25-40 ms: the device is busy 10-50 ms (40
// ms), reads run beside compute 10-25 and 40-50 ms (25 ms), the consumer waits 15 ms.
TEST(ReadActivityMeter, BusyOverlapAndWaitFollowTheTimeline) {
    ReadActivityMeter meter;
    meter.readStarted(10 * ms);
    meter.readStarted(20 * ms);
    meter.waitStarted(25 * ms);
    meter.readEnded(30 * ms);
    meter.waitEnded(40 * ms);
    meter.readEnded(50 * ms);
    const ReadActivityMeter::Totals totals = meter.totals(60 * ms);
    EXPECT_DOUBLE_EQ(totals.readBusySeconds, 0.040);
    EXPECT_DOUBLE_EQ(totals.overlapSeconds, 0.025);
    EXPECT_DOUBLE_EQ(totals.waitSeconds, 0.015);
    EXPECT_EQ(totals.readCount, 2);
    EXPECT_EQ(meter.readsInFlight(), 0);

    // A stretch still open counts up to the moment asked; differences give a pass's share.
    meter.readStarted(70 * ms);
    const ReadActivityMeter::Totals later = meter.totals(75 * ms);
    const ReadActivityMeter::Totals pass = later - totals;
    EXPECT_DOUBLE_EQ(pass.readBusySeconds, 0.005);
    EXPECT_DOUBLE_EQ(pass.overlapSeconds, 0.005);
    EXPECT_EQ(pass.readCount, 0);
    EXPECT_EQ(meter.readsInFlight(), 1);
}

TEST(ReadActivityMeter, ScopesMarkReadsAndWaitsAndANullMeterIsIgnored) {
    ReadActivityMeter meter;
    {
        const ReadActivityMeter::Read read(&meter);
        const ReadActivityMeter::Wait wait(&meter);
        EXPECT_EQ(meter.readsInFlight(), 1);
    }
    EXPECT_EQ(meter.readsInFlight(), 0);
    EXPECT_EQ(meter.totals().readCount, 1);
    const ReadActivityMeter::Read none(nullptr);
}

}  // namespace
}  // namespace corvane
