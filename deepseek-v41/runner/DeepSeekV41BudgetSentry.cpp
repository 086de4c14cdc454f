/*
 * Measures how far a run's memory has grown above its entry footprint and reports growth beyond
 * the declared budget through a callback. Arming fixes the floor; until then a check only polls
 * for cancellation. Each later check probes the process, folds the sample into a running maximum
 * and compares the growth with the budget. The recorded figures are guarded by one lock, while the
 * probe, the peak meter and the callbacks are called outside it.
 */
#include "deepseek-v41/runner/DeepSeekV41BudgetSentry.hpp"

#include <algorithm>
#include <utility>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"

namespace corvane {

namespace {

std::optional<std::uint64_t> baselineFrom(const DeepSeekV41BudgetSentry::FootprintProbe& probe) {
    if (!probe) return std::nullopt;
    const auto footprint = probe();
    if (!footprint) return std::nullopt;
    return footprint->peakFootprintBytes;
}

}  // namespace

// The baseline is read from the probe parameter, so lifetimeBaseline_ must be initialized before
// probe_ moves from it; member declaration order decides that.
DeepSeekV41BudgetSentry::DeepSeekV41BudgetSentry(std::uint64_t declaredBudgetBytes, CancellationCheck cancellationCheck,
                                                 Exceeded exceeded, FootprintProbe probe,
                                                 std::shared_ptr<RunPeakMeter> peak)
    : lifetimeBaseline_(baselineFrom(probe)),
      declaredBudgetBytes_(declaredBudgetBytes),
      cancellationCheck_(std::move(cancellationCheck)),
      exceeded_(std::move(exceeded)),
      probe_(std::move(probe)),
      peak_(std::move(peak)) {}

DeepSeekV41BudgetSentry::FootprintProbe DeepSeekV41BudgetSentry::processFootprintProbe() {
    return []() -> std::optional<Footprint> {
        const auto status = readProcessStatus();
        if (!status) return std::nullopt;
        const auto footprint = status->footprintBytes();
        if (!footprint) return std::nullopt;
        return Footprint{*footprint, observeFootprint(*footprint)};
    };
}

void DeepSeekV41BudgetSentry::arm(std::uint64_t entryFootprintBytes) {
    {
        const std::lock_guard guard(lock_);
        if (armed_) return;
    }
    // The mark restarts here, where growth is measured from.
    if (peak_) peak_->reopen();
    const std::optional<RunPeakFloor> resident = peak_ ? peak_->floor() : std::nullopt;
    const std::lock_guard guard(lock_);
    // Checked again because the lock was dropped around the meter calls and another thread may
    // have armed meanwhile; the floor already set stays.
    if (armed_) return;
    floorBytes_ = entryFootprintBytes;
    if (resident) peakFloor_ = RunPeakFloor{entryFootprintBytes, resident->residentBytes};
    armed_ = true;
}

// Returns growth from the highest footprint recorded, not the current one, so memory freed between
// samples does not lower the result.
std::uint64_t DeepSeekV41BudgetSentry::sampleFootprint(std::uint64_t footprintBytes, std::uint64_t peakFootprintBytes) {
    std::optional<RunPeak> kernel;
    if (peak_) {
        peak_->raise(footprintBytes, peakFootprintBytes);
        kernel = peak_->peak();
    }
    const std::lock_guard guard(lock_);
    sampleCount_ += 1;
    absoluteBytes_ = std::max(absoluteBytes_, footprintBytes);
    // A peak the process reached before the sentry existed is not the run's; without a baseline
    // every peak counts.
    if (!lifetimeBaseline_ || peakFootprintBytes > *lifetimeBaseline_) {
        absoluteBytes_ = std::max(absoluteBytes_, peakFootprintBytes);
    }
    // The mark counts resident pages of every kind, so it is measured from the resident bytes at
    // arming and charged as that much growth above the entry footprint.
    if (kernel && kernel->isKernelMark() && peakFloor_ && peakFloor_->residentBytes &&
        kernel->bytes > *peakFloor_->residentBytes) {
        // With 10 GB at entry, 8 GB resident at arming and a mark of 11 GB, growth is 3 GB and the
        // charged footprint 13 GB. A sum that overflows saturates, so it reads as over budget
        // instead of wrapping to a small value.
        const std::uint64_t kernelGrowth = kernel->bytes - *peakFloor_->residentBytes;
        absoluteBytes_ = std::max(absoluteBytes_, checkedAdd(floorBytes_, kernelGrowth).value_or(UINT64_MAX));
    }
    const std::uint64_t growth = absoluteBytes_ > floorBytes_ ? absoluteBytes_ - floorBytes_ : 0;
    if (growth > declaredBudgetBytes_) {
        worstOvershootBytes_ = std::max(worstOvershootBytes_, growth - declaredBudgetBytes_);
    }
    return growth;
}

void DeepSeekV41BudgetSentry::checkBudget() {
    if (cancellationCheck_) cancellationCheck_();
    {
        const std::lock_guard guard(lock_);
        if (!armed_) return;
    }
    const auto footprint = probe_ ? probe_() : std::nullopt;
    std::uint64_t growth = 0;
    if (footprint) {
        growth = sampleFootprint(footprint->footprintBytes, footprint->peakFootprintBytes);
    } else {
        // A missing sample is not zero growth: the figures recorded so far decide.
        growth = reading().growthBytes();
    }
    // Growth equal to the budget passes. The lock is free here, so the callback can call
    // reading().
    if (growth > declaredBudgetBytes_ && exceeded_) exceeded_(growth);
    if (cancellationCheck_) cancellationCheck_();
}

DeepSeekV41BudgetSentry::Reading DeepSeekV41BudgetSentry::reading() const {
    const std::lock_guard guard(lock_);
    return Reading{floorBytes_, absoluteBytes_, sampleCount_, worstOvershootBytes_, armed_};
}

}  // namespace corvane
