// The memory high-water mark of one Qwen4 run and the bytes the run is charged for against its
// stated budget: the whole process's peak footprint since the run began, for the budget holds the
// process and the plan priced what it already held at entry. With the turn's peak meter, the
// kernel's high-water mark of resident memory since the turn began is that peak (it is never below
// a sample), so that an allocation made and freed between two samples is not missed. The entry
// footprint is kept for the figures, not subtracted. Shared by reference; every field behind one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runners/peak/RunPeak.hpp"

namespace corvane {

class Qwen4BudgetSentry {
public:
    // Takes the process's peak footprint now as the lifetime baseline (absent when unreadable).
    // `entryFootprintBytes` is the footprint before the run opened its container.
    Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t entryFootprintBytes,
                      std::shared_ptr<RunPeakMeter> peak = nullptr);
    // The same with a given baseline (tests inject it).
    Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t entryFootprintBytes,
                      std::optional<std::uint64_t> lifetimeBaseline);

    // Records a footprint sample and returns the bytes charged to the run: the process's peak so
    // far. A peak footprint counts once the process's lifetime peak has risen above the baseline.
    std::uint64_t sample(std::uint64_t footprintBytes, std::uint64_t peakFootprintBytes);

    std::optional<std::uint64_t> lifetimeBaseline() const { return lifetimeBaseline_; }
    std::uint64_t declaredBudgetBytes() const { return declaredBudgetBytes_; }
    // The footprint before the run opened its container (reported, not subtracted).
    std::uint64_t floorBytes() const { return floorBytes_; }
    std::uint64_t absoluteBytes() const;
    // The bytes judged against the budget: absoluteBytes.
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
};

}  // namespace corvane
