/*
 * Judges a run's peak memory against its declared budget. checkBudget probes the footprint,
 * sampleFootprint folds it into a running maximum, and a maximum above the budget goes to
 * `exceeded`. Samples can be recorded before arm, but checkBudget judges nothing until then. The
 * figures sit behind one lock, which is not held while the probe, the peak meter or the callbacks
 * run.
 */
#include "runners/engine/RunBudgetSentry.hpp"

#include <algorithm>
#include <utility>

#include "platform/process/ProcessMemory.hpp"

namespace corvane {

namespace {

std::optional<std::uint64_t> baselineFrom(const RunBudgetSentry::FootprintProbe& probe) {
    if (!probe) return std::nullopt;
    const auto footprint = probe();
    if (!footprint) return std::nullopt;
    return footprint->peakFootprintBytes;
}

}  // namespace

// The baseline is read from `probe` before the last initializers move it away; members initialize
// in declaration order, so `lifetimeBaseline_` must stay declared ahead of `sampled_` and
// `probe_`.
RunBudgetSentry::RunBudgetSentry(std::uint64_t declaredBudgetBytes, CancellationCheck cancellationCheck,
                                 Exceeded exceeded, FootprintProbe probe, std::shared_ptr<RunPeakMeter> peak)
    : lifetimeBaseline_(baselineFrom(probe)),
      sampled_{lifetimeBaseline_.value_or(0), 0},
      declaredBudgetBytes_(declaredBudgetBytes),
      cancellationCheck_(std::move(cancellationCheck)),
      exceeded_(std::move(exceeded)),
      probe_(std::move(probe)),
      peak_(std::move(peak)) {}

RunBudgetSentry::FootprintProbe RunBudgetSentry::processFootprintProbe() {
    return []() -> std::optional<Footprint> {
        const auto status = readProcessStatus();
        if (!status) return std::nullopt;
        const auto footprint = status->footprintBytes();
        if (!footprint) return std::nullopt;
        return Footprint{*footprint, observeFootprint(*footprint)};
    };
}

void RunBudgetSentry::arm(std::uint64_t entryFootprintBytes, MarkFrom markFrom) {
    {
        const std::lock_guard guard(lock_);
        if (armed_) return;
    }
    // The meter is reopened outside the lock, so the armed flag is tested again afterwards: of two
    // threads arming at once, the first to take the lock sets the floor.
    if (peak_ && markFrom == MarkFrom::arming) peak_->reopen();
    const std::lock_guard guard(lock_);
    if (armed_) return;
    floorBytes_ = entryFootprintBytes;
    armed_ = true;
}

std::uint64_t RunBudgetSentry::sampleFootprint(std::uint64_t footprintBytes, std::uint64_t peakFootprintBytes) {
    std::optional<RunPeak> kernel;
    if (peak_) {
        peak_->raise(footprintBytes, peakFootprintBytes);
        kernel = peak_->peak();
    }
    const std::lock_guard guard(lock_);
    sampleCount_ += 1;
    // A peak the process reached before the sentry existed is not the run's.
    absoluteBytes_ = std::max(absoluteBytes_, sampled_.raise(footprintBytes, peakFootprintBytes));
    // The mark counts resident pages of every kind since arming: the process's peak as it stands.
    if (kernel && kernel->isKernelMark() && armed_) absoluteBytes_ = std::max(absoluteBytes_, kernel->bytes);
    // Being exactly at the budget is no overshoot. With a budget of 100, peaks of 130 and then 140
    // leave a worst overshoot of 40.
    if (absoluteBytes_ > declaredBudgetBytes_) {
        worstOvershootBytes_ = std::max(worstOvershootBytes_, absoluteBytes_ - declaredBudgetBytes_);
    }
    return absoluteBytes_;
}

void RunBudgetSentry::checkBudget() {
    if (cancellationCheck_) cancellationCheck_();
    {
        const std::lock_guard guard(lock_);
        if (!armed_) return;
    }
    const auto footprint = probe_ ? probe_() : std::nullopt;
    std::uint64_t charged = 0;
    if (footprint) {
        charged = sampleFootprint(footprint->footprintBytes, footprint->peakFootprintBytes);
    } else {
        // Without a fresh footprint the last charged peak stands, so an overshoot already seen is
        // still reported.
        charged = reading().chargedBytes();
    }
    // Called without the lock, so the callback may take a reading itself.
    if (charged > declaredBudgetBytes_ && exceeded_) exceeded_(charged);
    if (cancellationCheck_) cancellationCheck_();
}

RunBudgetSentry::Reading RunBudgetSentry::reading() const {
    const std::lock_guard guard(lock_);
    return Reading{floorBytes_, absoluteBytes_, sampleCount_, worstOvershootBytes_, armed_};
}

}  // namespace corvane
