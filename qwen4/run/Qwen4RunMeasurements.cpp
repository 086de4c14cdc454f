/*
 * Turns readings from replaceable probe functions into the telemetry and the closing summary of a
 * run. A process sample keeps its footprint in `lastFootprint_`, and the peak charge that follows
 * hands that footprint to the budget sentry, so the two calls belong together in that order.
 * Without a sentry the peak is the sample's own, and the budget figures are left out. Byte counts
 * reach the flow meter as differences from the previous call, and the summary closes that meter's
 * last window.
 */
#include "qwen4/run/Qwen4RunMeasurements.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/device/PowerState.hpp"
#include "platform/process/ProcessMemory.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ThermalState.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

namespace {

// The memory still available to the process, read again only once `refreshEvery` has passed:
// the cgroup and meminfo reads cost several times the footprint's own, which the per-token checks
// sample on every step.
class AvailableMemorySample {
public:
    static constexpr std::chrono::milliseconds refreshEvery{250};

    // The clock is read before the lock, so a caller that waited can hold a `now` older than
    // `readAt_`; the difference is then negative and the cached value is returned. The lock stays
    // held during the read, so waiting callers share one result.
    std::optional<std::uint64_t> bytes() {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard lock(lock_);
        if (!readAt_ || now - *readAt_ >= refreshEvery) {
            bytes_ = availableMemoryBytes();
            // Set even when the read gave nothing, so an absent value is also kept for 250 ms. A
            // read at 0 ms serves a call at 249 ms, and a call at 250 ms reads again.
            readAt_ = now;
        }
        return bytes_;
    }

private:
    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> readAt_;
    std::optional<std::uint64_t> bytes_;
};

}  // namespace

// The footprint probe holds its cache by shared pointer because `std::function` needs a copyable
// target and a mutex cannot be copied. Copies of the returned probes therefore share one cache and
// one refresh interval.
Qwen4RunProbes Qwen4RunProbes::machine() {
    Qwen4RunProbes probes;
    // ProcessFootprint::current() with the available memory refreshed at most four times a second;
    // the footprint and its observed peak are read on every call.
    probes.footprint = [available = std::make_shared<AvailableMemorySample>()]() -> std::optional<ProcessFootprint> {
        const auto status = readProcessStatus();
        const auto footprint = status ? status->footprintBytes() : std::nullopt;
        // Without a footprint the whole sample is absent, the available memory included, and no
        // peak is observed for this call.
        if (!footprint) return std::nullopt;
        ProcessFootprint sample;
        sample.footprintBytes = *footprint;
        sample.peakFootprintBytes = observeFootprint(*footprint);
        sample.availableBytes = available->bytes();
        return sample;
    };
    probes.memoryUsage = [] { return MemoryUsage::current(); };
    probes.thermalStateName = [] { return std::string(ThermalState::currentName()); };
    probes.lowPowerMode = [] { return lowPowerModeEnabled(); };
    probes.tensorMemory = [] {
        return TensorMemory{static_cast<std::int64_t>(tensor::get_active_memory()),
                            static_cast<std::int64_t>(tensor::get_cache_memory()),
                            static_cast<std::int64_t>(tensor::get_peak_memory())};
    };
    probes.gitRevision = [] { return std::string(BuildInfo::gitRevision()); };
    return probes;
}

Qwen4RunMeasurements::Qwen4RunMeasurements(RunHandleID handle, std::uint64_t memoryBudgetBytes, Qwen4RunProbes probes)
    : handle(handle), memoryBudgetBytes(memoryBudgetBytes), probes_(std::move(probes)) {}

HarnessTelemetry Qwen4RunMeasurements::sampleProcess() {
    // Overwritten even by an absent reading, so that `chargePeak` cannot charge an older footprint
    // as if it were new.
    lastFootprint_ = probes_.footprint();
    const auto usage = probes_.memoryUsage();
    HarnessTelemetry sample;
    sample.declaredBudgetBytes = memoryBudgetBytes;
    if (lastFootprint_) {
        sample.footprintBytes = lastFootprint_->footprintBytes;
        sample.peakFootprintBytes = lastFootprint_->peakFootprintBytes;
        sample.availableBytes = lastFootprint_->availableBytes;
    }
    sample.residentBytes = usage ? usage->residentBytes : 0;
    sample.thermalState = probes_.thermalStateName();
    sample.lowPowerModeEnabled = probes_.lowPowerMode();
    return sample;
}

// Call after `sampleProcess`. When the last footprint was unreadable, the sentry gets no new
// sample and its existing charge is returned.
std::uint64_t Qwen4RunMeasurements::chargePeak() {
    if (!sentry) return lastFootprint_ ? lastFootprint_->peakFootprintBytes : 0;
    if (lastFootprint_) sentry->sampleFootprint(lastFootprint_->footprintBytes, lastFootprint_->peakFootprintBytes);
    return sentry->reading().chargedBytes();
}

TensorMemoryFigures Qwen4RunMeasurements::tensorMemory() const {
    const Qwen4RunProbes::TensorMemory memory = probes_.tensorMemory();
    return TensorMemoryFigures{bytes::nonNegative(memory.active), bytes::nonNegative(memory.cache),
                               bytes::nonNegative(memory.peak)};
}

// The order matters: the bytes are zeroed first when no accounting was reported, then copied and
// divided. For example, 600 bytes over 2 seconds give 300 per second; with an elapsed time of 0
// the rate keeps its earlier value.
void Qwen4RunMeasurements::completeTelemetry(RunTelemetry& t) const {
    if (!t.byteAccountingReported.value_or(false)) t.bytes = ByteAccounting{0, 0, 0};
    t.completedTokenBytes = t.bytes;
    if (t.elapsed > 0) t.bytesPerSecond = static_cast<double>(t.bytes.totalBytesRead) / t.elapsed;
    if (!t.prefillSeconds) t.prefillSeconds = 0.0;
    if (!sentry) return;
    const RunBudgetSentry::Reading reading = sentry->reading();
    t.setEntryFootprintBytes(reading.floorBytes);
    RunInstrumentationTelemetry instrumentation;
    instrumentation.budgetSentry = RunBudgetSentryTelemetry{reading.sampleCount, reading.worstOvershootBytes, 0};
    // Replaces the whole instrumentation value, so anything set there beforehand is lost.
    t.instrumentation = instrumentation;
}

namespace {

// ", the kernel's high-water mark counted" where the turn's meter read it, the reason it could not
// where it did not, nothing without a meter.
std::string peakSourceText(const RunBudgetSentry& sentry) {
    if (!sentry.peakMeter()) return {};
    const RunPeak peak = sentry.peakMeter()->peak();
    if (peak.isKernelMark()) return ", the kernel's high-water mark (VmHWM) counted";
    return ", sampled only: " + peak.note.value_or("the kernel's high-water mark could not be read");
}

}  // namespace

void Qwen4RunMeasurements::meterFlow(const ByteAccounting& bytes) {
    if (!probes_.payloadFlow) return;
    // A count that went backwards (a new model's counters) starts the metering again from it.
    const std::optional<ByteAccounting> read = bytes.delta(metered_);
    // Moved forward before the early return, because otherwise a restarted counter would be
    // compared with the old total again. After 500, a count of 40 records nothing and becomes the
    // baseline; a following 100 then records 60.
    metered_ = bytes;
    if (!read) return;
    probes_.payloadFlow->record(RunPayloadFlowMeter::Flow::deterministic, read->deterministicBytesRead.value_or(0));
    probes_.payloadFlow->record(RunPayloadFlowMeter::Flow::expert, read->expertBytesRead.value_or(0));
}

// Meant to be called once per run: with a sentry, each call appends another budget line to
// `lines`.
RunSummary Qwen4RunMeasurements::summary(bool cancelled, const RunTelemetry& finalTelemetry,
                                         const std::vector<std::int64_t>& tokenIDs,
                                         const std::vector<ThermalTransition>& trail, double wallSeconds) {
    RunSummary s;
    s.finalTelemetry = finalTelemetry;
    if (probes_.payloadFlow) probes_.payloadFlow->emitSample(true);
    s.wallSeconds = wallSeconds;
    if (sentry) {
        const RunBudgetSentry::Reading reading = sentry->reading();
        lines.push_back("budget: peak " + std::to_string(reading.chargedBytes()) + " B of " +
                        std::to_string(sentry->declaredBudgetBytes()) + " B (entry footprint " +
                        std::to_string(reading.floorBytes) + " B), " + std::to_string(reading.sampleCount) + " checks" +
                        peakSourceText(*sentry));
    }
    s.handle = handle;
    s.model = ModelID::qwen4_35bA3b;
    s.tokenIDs = tokenIDs;
    s.tokensPerSecond = finalTelemetry.tokensPerSecond;
    s.peakFootprintBytes = s.finalTelemetry.peakFootprintBytes;
    // The limit is inclusive: with a budget of 1000 bytes, a peak of 1000 respects it and 1001
    // does not. Both figures come from the final telemetry, not from the sentry reading used in
    // the budget line.
    s.budgetRespected = s.finalTelemetry.declaredBudgetBytes >= s.finalTelemetry.peakFootprintBytes;
    s.thermalTrail = trail;
    s.headline =
        (cancelled ? "Qwen4 stopped after " : "Qwen4 generated ") + std::to_string(tokenIDs.size()) + " token(s)";
    // Copied after the budget line is appended, so that the summary includes it.
    s.lines = lines;
    s.gitRevision = probes_.gitRevision();
    if (sentry && sentry->peakMeter()) {
        // Where the peak came from, for the figures: the kernel's mark where it was reset for the
        // turn, else the samples alone with the reason.
        const RunPeak peak = sentry->peakMeter()->peak();
        // The braces make a JSON object only while every element is a pair starting with a string;
        // one other element would turn the record into an array.
        nlohmann::json record{{"peakFootprintSource", peak.source},
                              {"peakFootprintBytes", s.peakFootprintBytes},
                              {"declaredBudgetBytes", s.finalTelemetry.declaredBudgetBytes}};
        if (peak.note) record["peakFootprintNote"] = *peak.note;
        const std::string text = record.dump();
        s.resultJSON = std::vector<std::uint8_t>(text.begin(), text.end());
        s.resultJSONFilename = runRecordFilename;
    }
    return s;
}

}  // namespace corvane
