#include "qwen4/run/Qwen4BudgetSentry.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MemorySnapshots.hpp"

namespace corvane {

namespace {

std::optional<std::uint64_t> currentPeakFootprint() {
    if (const auto footprint = ProcessFootprint::current()) return footprint->peakFootprintBytes;
    return std::nullopt;
}

}  // namespace

Qwen4BudgetSentry::Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t floorBytes,
                                     std::shared_ptr<RunPeakMeter> peak)
    : Qwen4BudgetSentry(declaredBudgetBytes, floorBytes, currentPeakFootprint()) {
    peak_ = std::move(peak);
    if (peak_) peakFloor_ = peak_->floor();
}

Qwen4BudgetSentry::Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t floorBytes,
                                     std::optional<std::uint64_t> lifetimeBaseline)
    : lifetimeBaseline_(lifetimeBaseline), floorBytes_(floorBytes), declaredBudgetBytes_(declaredBudgetBytes) {}

std::uint64_t Qwen4BudgetSentry::sample(std::uint64_t footprintBytes, std::uint64_t peakFootprintBytes) {
    std::optional<RunPeak> kernel;
    if (peak_) {
        peak_->raise(footprintBytes, peakFootprintBytes);
        kernel = peak_->peak();
    }
    std::lock_guard guard(lock_);
    absoluteBytes_ = std::max(absoluteBytes_, footprintBytes);
    if (sampleCount_ < UINT64_MAX) ++sampleCount_;
    if (lifetimeBaseline_ && peakFootprintBytes > *lifetimeBaseline_) {
        absoluteBytes_ = std::max(absoluteBytes_, peakFootprintBytes);
    }
    // The mark counts resident pages of every kind: its rise above the resident bytes when the turn
    // began is footprint the turn added, even where no sample saw it.
    if (kernel && kernel->isKernelMark() && peakFloor_ && peakFloor_->residentBytes &&
        kernel->bytes > *peakFloor_->residentBytes) {
        const std::uint64_t added = kernel->bytes - *peakFloor_->residentBytes;
        absoluteBytes_ = std::max(absoluteBytes_, checkedAdd(peakFloor_->footprintBytes, added).value_or(UINT64_MAX));
    }
    const std::uint64_t charged = absoluteBytes_ > floorBytes_ ? absoluteBytes_ - floorBytes_ : 0;
    if (charged > declaredBudgetBytes_) {
        worstOvershootBytes_ = std::max(worstOvershootBytes_, charged - declaredBudgetBytes_);
    }
    return charged;
}

std::uint64_t Qwen4BudgetSentry::absoluteBytes() const {
    std::lock_guard guard(lock_);
    return absoluteBytes_;
}

std::uint64_t Qwen4BudgetSentry::chargedBytes() const {
    std::lock_guard guard(lock_);
    return absoluteBytes_ > floorBytes_ ? absoluteBytes_ - floorBytes_ : 0;
}

std::uint64_t Qwen4BudgetSentry::sampleCount() const {
    std::lock_guard guard(lock_);
    return sampleCount_;
}

std::uint64_t Qwen4BudgetSentry::worstOvershootBytes() const {
    std::lock_guard guard(lock_);
    return worstOvershootBytes_;
}

}  // namespace corvane
