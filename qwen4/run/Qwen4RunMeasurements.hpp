// What a Qwen4 run measures beside the shared engine's ledger and how it reports it: the process
// sample and allocator figures from its probes, the peak charged to its budget sentry, its own fields
// of every telemetry value, the bytes read added to the payload flow, the summary lines and the
// summary that ends a finished or cancelled run. The machine's figures come through probes so tests
// can state them. Used on the decode thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runners/RunPayloadFlowMeter.hpp"
#include "runners/engine/DecodeRunEngine.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"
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
    Qwen4RunMeasurements(RunHandleID handle, std::uint64_t memoryBudgetBytes, Qwen4RunProbes probes);

    RunHandleID handle;
    std::uint64_t memoryBudgetBytes = 0;
    std::shared_ptr<RunBudgetSentry> sentry;
    std::vector<std::string> lines;

    // The process sample behind a telemetry value, from the probes: the footprint, its peak and the
    // available bytes (0, 0 and absent when the footprint could not be read, which is kept for
    // chargePeak), the resident bytes, the thermal state and low power.
    HarnessTelemetry sampleProcess();
    // The run's peak after the last sample: the sentry's charge, the sample's footprint charged when
    // it could be read; without a sentry, the sample's peak.
    std::uint64_t chargePeak();
    // The allocator's counters from the probes, a negative reading as 0.
    TensorMemoryFigures tensorMemory() const;
    // Qwen4's fields of a telemetry value after the shared ones: the bytes read as zero before
    // admission, the completed token's bytes as the bytes read, their rate since the start, the
    // prefill seconds as zero before the prefill; with a sentry, the entry footprint and its checks.
    void completeTelemetry(RunTelemetry& telemetry) const;
    // Adds what was read since the last call to the payload-flow meter.
    void meterFlow(const ByteAccounting& bytes);
    // The summary of a run with `finalTelemetry`, the ids it generated, its thermal trail and its
    // wall seconds: the payload flow's last window, then the budget line when there is a sentry;
    // with the turn's peak meter, a small record (`runRecordFilename`) saying where the peak came
    // from ("peakFootprintSource": "VmHWM" or "sampled", with "peakFootprintNote" when sampled).
    RunSummary summary(bool cancelled, const RunTelemetry& finalTelemetry, const std::vector<std::int64_t>& tokenIDs,
                       const std::vector<ThermalTransition>& trail, double wallSeconds);

    static constexpr const char* runRecordFilename = "qwen4-decode-run.json";

private:
    Qwen4RunProbes probes_;
    ByteAccounting metered_{0, 0, 0};
    std::optional<ProcessFootprint> lastFootprint_;
};

}  // namespace corvane
