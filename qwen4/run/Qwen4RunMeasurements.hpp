// What a Qwen4 run measures while it works and how it reports it: the run's figures (start, ids
// generated, prefill and decode seconds, budget sentry, bytes read, thermal trail, summary lines),
// the telemetry record that follows every token and the summary that ends a finished or cancelled
// run. The machine's figures come through probes so tests can state them. Used on the decode thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runners/RunPayloadFlowMeter.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "storage/core/MemorySnapshots.hpp"

namespace corvane {

// The machine's figures a run's telemetry samples; each may fail (absent).
struct Qwen4RunProbes {
    struct TensorMemory {
        std::int64_t active = 0;
        std::int64_t cache = 0;
        std::int64_t peak = 0;
    };
    std::function<std::optional<ProcessFootprint>()> footprint;
    std::function<std::optional<MemoryUsage>()> memoryUsage;
    std::function<std::string()> thermalStateName;
    std::function<bool()> lowPowerMode;
    std::function<TensorMemory()> tensorMemory;
    std::function<std::string()> gitRevision;
    // Where each turn's kernel high-water mark is reset and read; probes standing in for the process
    // point these elsewhere (RunPeakMeter::samplesOnly).
    ResidentPeakFiles peakFiles;
    // The turn's payload-flow meter, which the bytes read are added to at every token and whose
    // last window the summary closes (none: the run sends no flow samples).
    std::shared_ptr<RunPayloadFlowMeter> payloadFlow;

    // This process and machine.
    static Qwen4RunProbes machine();
};

class Qwen4RunMeasurements {
public:
    using Clock = std::chrono::steady_clock;
    // The bytes read since the run was admitted.
    using BytesRead = std::function<ByteAccounting()>;

    Qwen4RunMeasurements(RunHandleID handle, std::uint64_t memoryBudgetBytes, Qwen4RunProbes probes,
                         Clock::time_point started = Clock::now());

    RunHandleID handle;
    std::uint64_t memoryBudgetBytes = 0;
    Clock::time_point started;
    std::vector<std::int64_t> generated;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    std::shared_ptr<RunBudgetSentry> sentry;
    BytesRead bytesReadSinceStart;
    std::optional<ByteAccounting> prefillBytes;
    std::vector<ThermalTransition> thermalTrail;
    std::vector<std::string> lines;

    // The record that follows a token (and ends the run); samples the sentry when there is one and
    // the footprint could be read, extends the thermal trail when the state changed, and adds the
    // bytes read since the last record to the payload-flow meter.
    RunTelemetry telemetry(const std::string& phase, Clock::time_point now = Clock::now());
    // The final telemetry ("cancelled" or "finished") and the payload flow's last window, then the budget line when there is a sentry;
    // with the turn's peak meter, a small record (`runRecordFilename`) saying where the peak came
    // from ("peakFootprintSource": "VmHWM" or "sampled", with "peakFootprintNote" when sampled).
    RunSummary summary(bool cancelled, Clock::time_point now = Clock::now());
    // The summary of a run with `finalTelemetry`, the ids it generated, its thermal trail and its
    // wall seconds: the payload flow's last window, the budget line when there is a sentry, and the
    // peak's record with the turn's peak meter.
    RunSummary summary(bool cancelled, const RunTelemetry& finalTelemetry, const std::vector<std::int64_t>& tokenIDs,
                       const std::vector<ThermalTransition>& trail, double wallSeconds);
    // Adds what was read since the last call to the payload-flow meter.
    void meterFlow(const ByteAccounting& bytes);

    static constexpr const char* runRecordFilename = "qwen4-decode-run.json";

private:
    Qwen4RunProbes probes_;
    ByteAccounting metered_{0, 0, 0};
};

}  // namespace corvane
