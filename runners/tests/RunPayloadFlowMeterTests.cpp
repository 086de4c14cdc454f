#include "runners/RunPayloadFlowMeter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace corvane {
namespace {

std::vector<RunPayloadFlowSample> drain(AsyncStream<RunPayloadFlowSample>& stream) {
    std::vector<RunPayloadFlowSample> samples;
    while (auto sample = stream.next()) samples.push_back(*sample);
    return samples;
}

TEST(RunPayloadFlowMeter, SamplesCarryTheirWindowAndResetIt) {
    RunPayloadFlowMeter meter(60);
    auto stream = meter.takeSamples();
    ASSERT_TRUE(stream.has_value());
    EXPECT_FALSE(meter.takeSamples().has_value());
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 100);
    meter.record(RunPayloadFlowMeter::Flow::expert, 7);
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 1);
    meter.emitSample(false);
    meter.record(RunPayloadFlowMeter::Flow::expert, 5);
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].sequence, 0u);
    EXPECT_EQ(samples[0].deterministicBytes, 101u);
    EXPECT_EQ(samples[0].expertBytes, 7u);
    EXPECT_EQ(samples[1].sequence, 1u);
    EXPECT_EQ(samples[1].deterministicBytes, 0u);
    EXPECT_EQ(samples[1].expertBytes, 5u);
    EXPECT_GE(samples[1].intervalSeconds, 0.0);
    EXPECT_EQ(meter.deterministicTotal(), 101u);
    EXPECT_EQ(meter.expertTotal(), 12u);
}

TEST(RunPayloadFlowMeter, NothingCountsAfterTheFinalSample) {
    RunPayloadFlowMeter meter;
    auto stream = meter.takeSamples();
    meter.start();
    meter.record(RunPayloadFlowMeter::Flow::expert, 3);
    meter.emitSample(true);
    EXPECT_TRUE(meter.isFinished());
    meter.record(RunPayloadFlowMeter::Flow::expert, 1000);
    meter.emitSample(false);
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().expertBytes, 3u);
    EXPECT_EQ(meter.expertTotal(), 3u);
}

TEST(RunPayloadFlowMeter, AWindowThatOverflowsIsFlaggedAndSaturates) {
    RunPayloadFlowMeter meter;
    auto stream = meter.takeSamples();
    meter.record(RunPayloadFlowMeter::Flow::deterministic, UINT64_MAX);
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 2);
    meter.emitSample(false);
    meter.record(RunPayloadFlowMeter::Flow::deterministic, 2);
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_TRUE(samples[0].didOverflow);
    EXPECT_EQ(samples[0].deterministicBytes, UINT64_MAX);
    EXPECT_FALSE(samples[1].didOverflow);
    EXPECT_EQ(meter.deterministicTotal(), UINT64_MAX);
}

TEST(RunPayloadFlowMeter, TheTimerSamplesUntilTheFinalSampleAndTheStreamKeepsTheNewest) {
    RunPayloadFlowMeter meter(0.001);
    auto stream = meter.takeSamples();
    meter.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Enough ticks for the stream to drop its oldest samples.
    while (std::chrono::steady_clock::now() < deadline) {
        meter.record(RunPayloadFlowMeter::Flow::expert, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (meter.expertTotal() >= 400) break;
    }
    meter.emitSample(true);
    const auto samples = drain(*stream);
    ASSERT_GE(samples.size(), 2u);
    for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].sequence, samples[i - 1].sequence + 1);
    // Only the newest 120 are kept once more were sent.
    if (samples.back().sequence >= 120) {
        EXPECT_EQ(samples.size(), 120u);
    } else {
        EXPECT_EQ(samples.front().sequence, 0u);
    }
}

TEST(RunPayloadFlowMeter, AMeterDroppedWithoutItsFinalSampleEndsItsStream) {
    std::optional<AsyncStream<RunPayloadFlowSample>> stream;
    {
        RunPayloadFlowMeter meter(0.001);
        stream = meter.takeSamples();
        meter.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drain(*stream);
    SUCCEED();
}

}  // namespace
}  // namespace corvane
