/*
 * Folds footprint samples into one high-water mark and tracks how far that mark has passed the
 * declared budget. Callers feed sample, which takes its figures from the footprint, the lifetime
 * peak and the optional peak meter; the getters then read the results under the same lock. The
 * mark and the worst overshoot can rise but not fall.
 */
#include "qwen4/run/Qwen4BudgetSentry.hpp"

#include <algorithm>

#include "storage/core/MemorySnapshots.hpp"

namespace corvane {

namespace {

std::optional<std::uint64_t> currentPeakFootprint() {
    if (const auto footprint = ProcessFootprint::current()) return footprint->peakFootprintBytes;
    return std::nullopt;
}

}  // namespace

Qwen4BudgetSentry::Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t entryFootprintBytes,
                                     std::shared_ptr<RunPeakMeter> peak)
    : Qwen4BudgetSentry(declaredBudgetBytes, entryFootprintBytes, currentPeakFootprint()) {
    // A delegating constructor cannot also initialise members, so the meter is set in the body.
    peak_ = std::move(peak);
}

Qwen4BudgetSentry::Qwen4BudgetSentry(std::uint64_t declaredBudgetBytes, std::uint64_t entryFootprintBytes,
                                     std::optional<std::uint64_t> lifetimeBaseline)
    : lifetimeBaseline_(lifetimeBaseline),
      floorBytes_(entryFootprintBytes),
      declaredBudgetBytes_(declaredBudgetBytes) {}

std::uint64_t Qwen4BudgetSentry::sample(std::uint64_t footprintBytes, std::uint64_t peakFootprintBytes) {
    std::optional<RunPeak> kernel;
    // The meter is raised and read before lock_ is taken, so the getters do not wait on it.
    if (peak_) {
        peak_->raise(footprintBytes, peakFootprintBytes);
        kernel = peak_->peak();
    }
    std::lock_guard guard(lock_);
    absoluteBytes_ = std::max(absoluteBytes_, footprintBytes);
    if (sampleCount_ < UINT64_MAX) ++sampleCount_;
    // Only a strict rise counts: with a baseline of 10 GB, a peak of 10 GB is ignored and one of
    // 12 GB lifts the mark to 12 GB.
    if (lifetimeBaseline_ && peakFootprintBytes > *lifetimeBaseline_) {
        absoluteBytes_ = std::max(absoluteBytes_, peakFootprintBytes);
    }
    // The mark counts resident pages of every kind since the turn began: the process's peak as it
    // stands, even where no sample saw it.
    if (kernel && kernel->isKernelMark()) absoluteBytes_ = std::max(absoluteBytes_, kernel->bytes);
    // The test keeps the unsigned difference from wrapping when the mark is under the budget.
    if (absoluteBytes_ > declaredBudgetBytes_) {
        worstOvershootBytes_ = std::max(worstOvershootBytes_, absoluteBytes_ - declaredBudgetBytes_);
    }
    return absoluteBytes_;
}

std::uint64_t Qwen4BudgetSentry::absoluteBytes() const {
    std::lock_guard guard(lock_);
    return absoluteBytes_;
}

std::uint64_t Qwen4BudgetSentry::chargedBytes() const { return absoluteBytes(); }

std::uint64_t Qwen4BudgetSentry::sampleCount() const {
    std::lock_guard guard(lock_);
    return sampleCount_;
}

std::uint64_t Qwen4BudgetSentry::worstOvershootBytes() const {
    std::lock_guard guard(lock_);
    return worstOvershootBytes_;
}

}  // namespace corvane
