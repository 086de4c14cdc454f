#include <gtest/gtest.h>

#include "storage/pipeline/ReadActivityMeter.hpp"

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

// Reads at 10-30, 20-50 and 20-30 ms: three at the device 20-30 ms, one at 10-20 and 30-50 ms. The
// integral is 10 + 30 + 20 = 60 read-ms over 40 ms busy: 1.5 reads at the device while busy; an idle
// stretch adds to neither.
TEST(ReadActivityMeter, InFlightIntegralWeighsEachStretchByItsReads) {
    ReadActivityMeter meter;
    meter.readStarted(10 * ms);
    meter.readStarted(20 * ms);
    meter.readStarted(20 * ms);
    meter.readEnded(30 * ms);
    meter.readEnded(30 * ms);
    meter.readEnded(50 * ms);
    EXPECT_DOUBLE_EQ(meter.inFlightSeconds(80 * ms), 0.060);
    EXPECT_DOUBLE_EQ(meter.totals(80 * ms).readBusySeconds, 0.040);
    // An open stretch counts up to the moment asked, times its reads.
    meter.readStarted(90 * ms);
    meter.readStarted(90 * ms);
    EXPECT_DOUBLE_EQ(meter.inFlightSeconds(95 * ms), 0.070);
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
