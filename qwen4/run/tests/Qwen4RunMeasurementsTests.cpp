#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qwen4/run/Qwen4RunMeasurements.hpp"

namespace corvane {
namespace {

using Clock = Qwen4RunMeasurements::Clock;

struct Machine {
    std::optional<ProcessFootprint> footprint = ProcessFootprint{5000, 9000, 77, std::nullopt};
    std::optional<MemoryUsage> usage = MemoryUsage{4000, 4500};
    std::string thermal = "nominal";
    Qwen4RunProbes::TensorMemory tensor{10, -3, 30};

    Qwen4RunProbes probes() {
        Qwen4RunProbes p;
        p.footprint = [this] { return footprint; };
        p.memoryUsage = [this] { return usage; };
        p.thermalStateName = [this] { return thermal; };
        p.lowPowerMode = [] { return true; };
        p.tensorMemory = [this] { return tensor; };
        p.gitRevision = [] { return std::string("abc123"); };
        return p;
    }
};

// A run's sentry armed at `entryBytes`, over a process whose peak footprint before the run was
// `lifetimePeakBytes`: a sample's peak counts once it rises above that.
std::shared_ptr<RunBudgetSentry> armedSentry(std::uint64_t budgetBytes, std::uint64_t entryBytes,
                                             std::uint64_t lifetimePeakBytes) {
    auto sentry = std::make_shared<RunBudgetSentry>(budgetBytes, nullptr, nullptr, [lifetimePeakBytes] {
        return std::optional(RunBudgetSentry::Footprint{0, lifetimePeakBytes});
    });
    sentry->arm(entryBytes);
    return sentry;
}

class Qwen4RunMeasurementsTest : public ::testing::Test {
protected:
    Machine machine;
    Clock::time_point start{};
    Qwen4RunMeasurements run{RunHandleID::random(), 2000, machine.probes(), start};

    Clock::time_point at(double seconds) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
};

TEST_F(Qwen4RunMeasurementsTest, TheFirstTokensTelemetry) {
    run.sentry = armedSentry(2000, 4000, 9000);
    run.bytesReadSinceStart = [] { return ByteAccounting{600, 200, 400}; };
    run.generated = {11};
    run.prefillSeconds = 0.5;
    const auto t = run.telemetry("prefill", at(2));
    EXPECT_EQ(t.phase, "prefill");
    EXPECT_EQ(t.generationStage, RunGenerationStage::prefill);
    EXPECT_FALSE(t.tokensPerSecond);
    EXPECT_FALSE(t.bytesPerToken);
    EXPECT_EQ(t.decodeTokensCompleted, 0);
    EXPECT_EQ(t.bytesPerSecond, 300.0);
    EXPECT_EQ(t.byteAccountingReported, true);
    EXPECT_EQ(t.footprintBytes, 5000u);
    EXPECT_EQ(t.peakFootprintBytes, 5000u);  // the whole process: the entry's 4000 are not subtracted
    EXPECT_EQ(t.entryFootprintBytes, 4000u);
    EXPECT_EQ(t.residentBytes, 4000u);
    EXPECT_EQ(t.availableBytes, 77u);
    EXPECT_EQ(t.mlxCacheBytes, 0u);  // negative reads as 0
    EXPECT_EQ(t.mlxPeakBytes, 30u);
    EXPECT_TRUE(t.lowPowerMode);
    ASSERT_TRUE(t.instrumentation && t.instrumentation->budgetSentry);
    EXPECT_EQ(t.instrumentation->budgetSentry->checks, 1u);
    EXPECT_FALSE(t.instrumentation->expert);
}

TEST_F(Qwen4RunMeasurementsTest, DecodeRatesAndBytesPerToken) {
    run.bytesReadSinceStart = [] { return ByteAccounting{1600, 600, 1000}; };
    run.prefillBytes = ByteAccounting{600, 200, 400};
    run.generated = {1, 2, 3};
    run.decodeSeconds = 0.5;
    const auto t = run.telemetry("decode", at(1));
    EXPECT_EQ(t.generationStage, RunGenerationStage::decode);
    EXPECT_EQ(t.tokensPerSecond, 4.0);
    EXPECT_EQ(t.bytesPerToken, 500u);
    EXPECT_EQ(t.decodeTokensCompleted, 2);
    EXPECT_FALSE(t.instrumentation);
    EXPECT_EQ(t.peakFootprintBytes, 9000u);  // no sentry: the process's peak
    EXPECT_FALSE(t.entryFootprintBytes);
}

TEST_F(Qwen4RunMeasurementsTest, AFailedFootprintSampleLeavesTheSentryAlone) {
    run.sentry = armedSentry(2000, 0, 9000);
    machine.footprint.reset();
    machine.usage.reset();
    const auto t = run.telemetry("decode", at(1));
    EXPECT_EQ(run.sentry->reading().sampleCount, 0u);
    EXPECT_EQ(t.footprintBytes, 0u);
    EXPECT_EQ(t.residentBytes, 0u);
    EXPECT_FALSE(t.availableBytes);
    EXPECT_FALSE(t.entryFootprintBytes);  // a floor of 0 reads as absent
}

TEST_F(Qwen4RunMeasurementsTest, ARunCancelledBeforeAdmission) {
    const auto s = run.summary(true, at(3));
    EXPECT_EQ(s.finalTelemetry.phase, "cancelled");
    EXPECT_EQ(s.finalTelemetry.generationStage, RunGenerationStage::terminal);
    EXPECT_EQ(s.finalTelemetry.bytes, (ByteAccounting{0, 0, 0}));
    EXPECT_EQ(s.finalTelemetry.byteAccountingReported, false);
    EXPECT_FALSE(s.finalTelemetry.entryFootprintBytes);
    EXPECT_EQ(s.peakFootprintBytes, 9000u);
    EXPECT_FALSE(s.budgetRespected);
    EXPECT_TRUE(s.lines.empty());
    EXPECT_EQ(s.headline, "Qwen4 stopped after 0 token(s)");
    EXPECT_EQ(s.wallSeconds, 3.0);
}

TEST_F(Qwen4RunMeasurementsTest, TheSummaryOfAFinishedRun) {
    Qwen4RunMeasurements finished{RunHandleID::random(), 6000, machine.probes(), start};
    finished.sentry = armedSentry(6000, 4000, 9000);
    finished.lines = {"plan: floor"};
    finished.generated = {42};
    finished.telemetry("prefill", at(1));
    const auto s = finished.summary(false, at(2));
    EXPECT_EQ(s.headline, "Qwen4 generated 1 token(s)");
    EXPECT_FALSE(s.tokensPerSecond);
    EXPECT_EQ(s.model.rawValue, "qwen4-35b-a3b");
    EXPECT_EQ(s.tokenIDs, std::vector<std::int64_t>{42});
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines.back(), "budget: peak 5000 B of 6000 B (entry footprint 4000 B), 2 checks");
    EXPECT_TRUE(s.budgetRespected);
    EXPECT_EQ(s.peakFootprintBytes, 5000u);
    EXPECT_EQ(s.gitRevision, "abc123");
    EXPECT_FALSE(s.text);
    EXPECT_FALSE(s.resultJSON);
}

TEST_F(Qwen4RunMeasurementsTest, TheThermalTrailRecordsChangesOnly) {
    run.telemetry("prefill", at(1));
    run.telemetry("decode", at(2));
    ASSERT_EQ(run.thermalTrail.size(), 1u);
    EXPECT_EQ(run.thermalTrail[0].phase, "prefill");
    EXPECT_EQ(run.thermalTrail[0].atSeconds, 1.0);
    machine.thermal = "no such state";
    run.telemetry("decode", at(3));
    ASSERT_EQ(run.thermalTrail.size(), 2u);
    EXPECT_EQ(run.thermalTrail[1].state, ThermalStateName::unknown);
}

// The machine's footprint probe reads what ProcessFootprint reads: the footprint, a peak at least
// as high, and the memory still available (kept for a moment between the per-token samples).
TEST(Qwen4RunProbes, TheMachinesFootprintProbeReadsTheProcess) {
    const auto probe = Qwen4RunProbes::machine().footprint;
    const auto first = probe();
    const auto reference = ProcessFootprint::current();
    ASSERT_TRUE(first && reference);
    EXPECT_GT(first->footprintBytes, 0u);
    EXPECT_GE(first->peakFootprintBytes, first->footprintBytes);
    EXPECT_EQ(first->availableBytes.has_value(), reference->availableBytes.has_value());
    EXPECT_LE(first->footprintBytes, reference->peakFootprintBytes);
}

// The flow meter gets what each record read since the one before, and the summary closes its last
// window: the samples' sums are the run's own byte counts.
TEST(Qwen4RunMeasurementsFlow, TheFlowWindowsAddUpToTheBytesTheRunRead) {
    Machine machine;
    Qwen4RunProbes probes = machine.probes();
    // A long interval: only the summary's final window is sent.
    probes.payloadFlow = std::make_shared<RunPayloadFlowMeter>(3600.0);
    auto samples = probes.payloadFlow->takeSamples();
    Qwen4RunMeasurements run{RunHandleID::random(), 2000, probes};
    const std::vector<ByteAccounting> counts{{600, 200, 400}, {900, 250, 650}, {1500, 300, 1200}};
    std::size_t read = 0;
    run.bytesReadSinceStart = [&] { return counts[std::min(read, counts.size() - 1)]; };
    for (read = 0; read < 2; ++read) run.telemetry(read == 0 ? "prefill" : "decode");
    const RunSummary summary = run.summary(false);
    ASSERT_TRUE(samples);
    std::uint64_t deterministic = 0;
    std::uint64_t expert = 0;
    std::size_t windows = 0;
    while (auto sample = samples->next()) {
        deterministic += sample->deterministicBytes;
        expert += sample->expertBytes;
        ++windows;
    }
    EXPECT_EQ(windows, 1u);
    EXPECT_EQ(summary.finalTelemetry.bytes.totalBytesRead, 1500u);
    EXPECT_EQ(deterministic, 300u);
    EXPECT_EQ(expert, 1200u);
    EXPECT_TRUE(probes.payloadFlow->isFinished());
}

}  // namespace
}  // namespace corvane
