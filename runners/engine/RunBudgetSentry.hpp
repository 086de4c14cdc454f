// Watches one run's memory while it works: the process's peak footprint since the run was
// armed, how many samples were taken, the worst overshoot over the declared budget, and a stop
// (through `exceeded`) every time a check finds that peak above the budget. The budget holds the
// whole process and the run's price holds what the process held when it was priced, so the peak is
// judged as it stands; the entry footprint is kept for the figures, not subtracted. The footprint
// comes from an injectable probe; by default RssAnon + RssShmem + VmSwap of /proc/self/status with
// the highest footprint this process has observed as its peak. With the run's peak meter, the
// kernel's high-water mark since arming is that peak too, so that an allocation made and freed
// between two samples is still charged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runners/peak/RunPeak.hpp"

namespace corvane {

class RunBudgetSentry {
public:
    struct Footprint {
        std::uint64_t footprintBytes = 0;
        std::uint64_t peakFootprintBytes = 0;
        bool operator==(const Footprint&) const = default;
    };
    // Reads the footprint now; absent when it cannot be read.
    using FootprintProbe = std::function<std::optional<Footprint>()>;
    using CancellationCheck = std::function<void()>;
    using Exceeded = std::function<void(std::uint64_t peakBytes)>;

    // The figures the telemetry and the run report read.
    struct Reading {
        std::uint64_t floorBytes = 0;
        std::uint64_t absoluteBytes = 0;
        std::uint64_t sampleCount = 0;
        std::uint64_t worstOvershootBytes = 0;
        bool armed = false;
        // The bytes judged against the budget: the process's peak as it stands.
        std::uint64_t chargedBytes() const { return absoluteBytes; }
        bool operator==(const Reading&) const = default;
    };

    // Where the kernel's mark that an armed sentry charges counts from.
    enum class MarkFrom {
        // The mark restarts when the sentry is armed, where the run's work begins.
        arming,
        // The mark counts from the peak meter's opening: a run that opened its model before it
        // made its sentry has that opening in its peak.
        meterOpening,
    };

    // Takes the process's lifetime peak from the probe now (absent when the read fails).
    RunBudgetSentry(std::uint64_t declaredBudgetBytes, CancellationCheck cancellationCheck, Exceeded exceeded,
                    FootprintProbe probe = processFootprintProbe(), std::shared_ptr<RunPeakMeter> peak = nullptr);

    // The default probe: one read of /proc/self/status.
    static FootprintProbe processFootprintProbe();

    // Records the entry footprint (reported with the run), restarts the kernel's mark unless it
    // counts from the meter's opening, and starts measuring. Arming twice keeps the first floor: a
    // sentry is never re-armed.
    void arm(std::uint64_t entryFootprintBytes, MarkFrom markFrom = MarkFrom::arming);
    // Charges a sample to the run and gives the bytes charged: the process's peak so far. The
    // samples are charged by the run's one footprint rule (RunFootprintPeak), with a lifetime
    // baseline that could not be read taken as 0, so that every peak is charged then; the kernel's
    // mark is charged once armed, where the run has a peak meter.
    std::uint64_t sampleFootprint(std::uint64_t footprintBytes, std::uint64_t peakFootprintBytes);
    // The cancellation check; then, when armed, a footprint sample, `exceeded` when the charged
    // bytes are above the budget, and the cancellation check again. Throws what the check throws.
    void checkBudget();

    Reading reading() const;
    // The run's peak meter; null without one.
    const std::shared_ptr<RunPeakMeter>& peakMeter() const { return peak_; }
    std::uint64_t declaredBudgetBytes() const { return declaredBudgetBytes_; }
    const std::optional<std::uint64_t>& lifetimeBaseline() const { return lifetimeBaseline_; }

private:
    mutable std::mutex lock_;
    const std::optional<std::uint64_t> lifetimeBaseline_;
    std::uint64_t floorBytes_ = 0;
    RunFootprintPeak sampled_;
    std::uint64_t absoluteBytes_ = 0;
    bool armed_ = false;
    std::uint64_t sampleCount_ = 0;
    std::uint64_t worstOvershootBytes_ = 0;
    const std::uint64_t declaredBudgetBytes_;
    const CancellationCheck cancellationCheck_;
    const Exceeded exceeded_;
    const FootprintProbe probe_;
    const std::shared_ptr<RunPeakMeter> peak_;
};

}  // namespace corvane
