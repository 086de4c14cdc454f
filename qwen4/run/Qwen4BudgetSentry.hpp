// The memory high-water mark of one Qwen4 run: the highest process footprint seen above the
// footprint the process had before the run opened its container, and the bytes the run is charged
// for against its stated budget. With the turn's peak meter, the kernel's high-water mark since the
// turn began is charged too (as the footprint then plus the resident growth since), so that an
// allocation made and freed between two samples is not missed. Shared by reference; every field
// behind one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runners/peak/RunPeak.hpp"

namespace corvane {

class Qwen4BudgetSentry {
public:
    // Takes the process's peak footprint now as the lifetime baseline (absent when unreadable), and
    // the footprint and resident bytes now as where the kernel's mark of `peak` (when given) counts from.
    Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t floorBytes,
                      std::shared_ptr<RunPeakMeter> peak = nullptr);
    // The same with a given baseline (tests inject it).
    Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t floorBytes,
                      std::optional<std::uint64_t> lifetimeBaseline);

    // Records a footprint sample and returns the bytes charged to the run. A peak footprint counts
    // once the process's lifetime peak has risen above the baseline.
    std::uint64_t sample(std::uint64_t footprintBytes, std::uint64_t peakFootprintBytes);

    std::optional<std::uint64_t> lifetimeBaseline() const { return lifetimeBaseline_; }
    std::uint64_t declaredBudgetBytes() const { return declaredBudgetBytes_; }
    std::uint64_t floorBytes() const { return floorBytes_; }
    std::uint64_t absoluteBytes() const;
    // absoluteBytes above the floor, 0 when below.
    std::uint64_t chargedBytes() const;
    std::uint64_t sampleCount() const;
    std::uint64_t worstOvershootBytes() const;
    // The turn's peak meter; null without one.
    const std::shared_ptr<RunPeakMeter>& peakMeter() const { return peak_; }

private:
    mutable std::mutex lock_;
    const std::optional<std::uint64_t> lifetimeBaseline_;
    const std::uint64_t floorBytes_;
    const std::uint64_t declaredBudgetBytes_;
    std::uint64_t absoluteBytes_ = 0;
    std::uint64_t sampleCount_ = 0;
    std::uint64_t worstOvershootBytes_ = 0;
    std::shared_ptr<RunPeakMeter> peak_;
    std::optional<RunPeakFloor> peakFloor_;
};

}  // namespace corvane
