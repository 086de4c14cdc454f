#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qwen4/run/Qwen4RunMeasurements.hpp"

namespace corvane {
namespace {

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
    Qwen4RunMeasurements run{RunHandleID::random(), 2000, machine.probes()};
};

TEST_F(Qwen4RunMeasurementsTest, TheProcessSampleAndTheAllocatorFiguresReadTheProbes) {
    const HarnessTelemetry sample = run.sampleProcess();
    EXPECT_EQ(sample.declaredBudgetBytes, 2000u);
    EXPECT_EQ(sample.footprintBytes, 5000u);
    EXPECT_EQ(sample.peakFootprintBytes, 9000u);
    EXPECT_EQ(sample.availableBytes, 77u);
    EXPECT_EQ(sample.residentBytes, 4000u);
    EXPECT_EQ(sample.thermalState, "nominal");
    EXPECT_TRUE(sample.lowPowerModeEnabled);
    const TensorMemoryFigures tensor = run.tensorMemory();
    EXPECT_EQ(tensor.activeBytes, 10u);
    EXPECT_EQ(tensor.cacheBytes, 0u);  // negative reads as 0
    EXPECT_EQ(tensor.peakBytes, 30u);
    // No sentry: the process's peak.
    EXPECT_EQ(run.chargePeak(), 9000u);
    RunTelemetry t;
    run.completeTelemetry(t);
    EXPECT_FALSE(t.instrumentation);
    EXPECT_FALSE(t.entryFootprintBytes);
}

TEST_F(Qwen4RunMeasurementsTest, TheSentryChargesTheSampleAndGivesTheEntryAndItsChecks) {
    run.sentry = armedSentry(2000, 4000, 9000);
    (void)run.sampleProcess();
    EXPECT_EQ(run.chargePeak(), 5000u);  // the whole process: the entry's 4000 are not subtracted
    RunTelemetry t;
    t.elapsed = 2;
    t.bytes = ByteAccounting{600, 200, 400};
    t.byteAccountingReported = true;
    run.completeTelemetry(t);
    EXPECT_EQ(t.bytesPerSecond, 300.0);
    EXPECT_EQ(t.completedTokenBytes, (ByteAccounting{600, 200, 400}));
    EXPECT_EQ(t.entryFootprintBytes, 4000u);
    ASSERT_TRUE(t.instrumentation && t.instrumentation->budgetSentry);
    EXPECT_EQ(t.instrumentation->budgetSentry->checks, 1u);
    EXPECT_FALSE(t.instrumentation->expert);
}

TEST_F(Qwen4RunMeasurementsTest, AFailedFootprintSampleLeavesTheSentryAlone) {
    run.sentry = armedSentry(2000, 0, 9000);
    machine.footprint.reset();
    machine.usage.reset();
    const HarnessTelemetry sample = run.sampleProcess();
    (void)run.chargePeak();
    EXPECT_EQ(run.sentry->reading().sampleCount, 0u);
    EXPECT_EQ(sample.footprintBytes, 0u);
    EXPECT_EQ(sample.residentBytes, 0u);
    EXPECT_FALSE(sample.availableBytes);
    RunTelemetry t;
    run.completeTelemetry(t);
    EXPECT_FALSE(t.entryFootprintBytes);  // a floor of 0 reads as absent
}

TEST_F(Qwen4RunMeasurementsTest, ARunCancelledBeforeAdmission) {
    (void)run.sampleProcess();
    RunTelemetry t;
    t.phase = "cancelled";
    t.generationStage = RunGenerationStage::terminal;
    t.declaredBudgetBytes = 2000;
    t.peakFootprintBytes = run.chargePeak();
    t.byteAccountingReported = false;  // as the shared ledger gives it before any read
    run.completeTelemetry(t);
    // Nothing read yet: zero bytes, not reported, and no prefill yet.
    EXPECT_EQ(t.bytes, (ByteAccounting{0, 0, 0}));
    EXPECT_EQ(t.completedTokenBytes, (ByteAccounting{0, 0, 0}));
    EXPECT_EQ(t.byteAccountingReported, false);
    EXPECT_EQ(t.prefillSeconds, 0.0);
    const auto s = run.summary(true, t, {}, {}, 3.0);
    EXPECT_EQ(s.finalTelemetry.phase, "cancelled");
    EXPECT_FALSE(s.finalTelemetry.entryFootprintBytes);
    EXPECT_EQ(s.peakFootprintBytes, 9000u);
    EXPECT_FALSE(s.budgetRespected);
    EXPECT_TRUE(s.lines.empty());
    EXPECT_EQ(s.headline, "Qwen4 stopped after 0 token(s)");
    EXPECT_EQ(s.wallSeconds, 3.0);
}

TEST_F(Qwen4RunMeasurementsTest, TheSummaryOfAFinishedRun) {
    Qwen4RunMeasurements finished{RunHandleID::random(), 6000, machine.probes()};
    finished.sentry = armedSentry(6000, 4000, 9000);
    finished.lines = {"plan: floor"};
    // The first token's telemetry, then the final one.
    (void)finished.sampleProcess();
    (void)finished.chargePeak();
    RunTelemetry t;
    t.declaredBudgetBytes = 6000;
    (void)finished.sampleProcess();
    t.peakFootprintBytes = finished.chargePeak();
    const std::vector<ThermalTransition> trail{{ThermalStateName::nominal, 1.0, "prefill"}};
    const auto s = finished.summary(false, t, {42}, trail, 2.0);
    EXPECT_EQ(s.headline, "Qwen4 generated 1 token(s)");
    EXPECT_FALSE(s.tokensPerSecond);
    EXPECT_EQ(s.model.rawValue, "qwen4-35b-a3b");
    EXPECT_EQ(s.tokenIDs, std::vector<std::int64_t>{42});
    EXPECT_EQ(s.thermalTrail, trail);
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines.back(), "budget: peak 5000 B of 6000 B (entry footprint 4000 B), 2 checks");
    EXPECT_TRUE(s.budgetRespected);
    EXPECT_EQ(s.peakFootprintBytes, 5000u);
    EXPECT_EQ(s.gitRevision, "abc123");
    EXPECT_FALSE(s.text);
    EXPECT_FALSE(s.resultJSON);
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

// The flow meter gets what was read since the call before, and the summary closes its last
// window: the samples' sums are the run's own byte counts.
TEST(Qwen4RunMeasurementsFlow, TheFlowWindowsAddUpToTheBytesTheRunRead) {
    Machine machine;
    Qwen4RunProbes probes = machine.probes();
    // A long interval: only the summary's final window is sent.
    probes.payloadFlow = std::make_shared<RunPayloadFlowMeter>(3600.0);
    auto samples = probes.payloadFlow->takeSamples();
    Qwen4RunMeasurements run{RunHandleID::random(), 2000, probes};
    const std::vector<ByteAccounting> counts{{600, 200, 400}, {900, 250, 650}, {1500, 300, 1200}, {1500, 300, 1200}};
    for (const ByteAccounting& count : counts) run.meterFlow(count);
    RunTelemetry final;
    final.bytes = counts.back();
    (void)run.summary(false, final, {1, 2}, {}, 1.0);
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
    EXPECT_EQ(deterministic, 300u);
    EXPECT_EQ(expert, 1200u);
    EXPECT_TRUE(probes.payloadFlow->isFinished());
}

}  // namespace
}  // namespace corvane
