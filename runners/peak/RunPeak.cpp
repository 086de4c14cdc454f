/*
 * Joins two measurements of a run's memory into one peak: footprints sampled while it works, and
 * the kernel's mark plus swap. Samples raise sampled_, readings of the mark raise kernelBytes_,
 * and RunPeak::of chooses between them. A mark is accepted only while a measured interval is open,
 * so an interval's last reading must come before it is dropped. The meter's methods read the
 * status file before taking lock_, so file access does not hold up other threads. The pricing
 * functions stand apart from the peak: they turn present or opening holdings into a price's
 * starting figure.
 */
#include "runners/peak/RunPeak.hpp"

#include <malloc.h>

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

std::optional<std::uint64_t> residentWithSwap(const ProcessStatus& status) {
    if (!status.residentBytes) return std::nullopt;
    // Missing swap counts as 0, while missing resident bytes leave the whole figure absent: 300
    // MiB resident and 20 MiB swapped give 320 MiB.
    return checkedAdd(*status.residentBytes, status.swappedBytes.value_or(0)).value_or(UINT64_MAX);
}

}  // namespace

std::uint64_t RunFootprintPeak::raise(std::uint64_t footprintBytes, std::uint64_t lifetimePeakBytes) {
    bytes = std::max(bytes, footprintBytes);
    // A lifetime peak at or below the baseline belongs to earlier work and is not charged. With a
    // baseline of 900 and samples up to 500, a lifetime peak of 900 leaves 500, but 950 raises the
    // result to 950.
    if (lifetimeBaseline && lifetimePeakBytes > *lifetimeBaseline) bytes = std::max(bytes, lifetimePeakBytes);
    return bytes;
}

RunPeak RunPeak::of(std::optional<std::uint64_t> kernelPeakBytes, std::uint64_t sampledPeakBytes,
                    const std::string& refusal) {
    RunPeak peak;
    peak.sampledBytes = sampledPeakBytes;
    if (kernelPeakBytes) {
        // The source names the kernel's mark even when a sample wins: a mark of 700 with a sample
        // of 720 reports 720 as VmHWM.
        peak.bytes = std::max(*kernelPeakBytes, sampledPeakBytes);
        peak.source = kernelSource;
        return peak;
    }
    peak.bytes = sampledPeakBytes;
    peak.source = sampledSource;
    peak.note = refusal.empty() ? "the kernel's high-water mark could not be read" : refusal;
    return peak;
}

// Observing 0 bytes cannot raise the process's peak, so this call only reads it as the baseline.
RunPeakMeter::RunPeakMeter(ResidentPeakFiles files) : RunPeakMeter(observeFootprint(0), std::move(files)) {}

RunPeakMeter::RunPeakMeter(std::optional<std::uint64_t> lifetimeBaseline, ResidentPeakFiles files)
    : files_(std::move(files)) {
    sampled_.lifetimeBaseline = lifetimeBaseline;
    interval_ = std::make_unique<ResidentPeakInterval>(files_);
    // The refusal and opening bytes are copied out because close() destroys the interval while
    // both must stay readable.
    refusal_ = interval_->refusal();
    openingResident_ = interval_->openingResidentBytes();
}

RunPeakMeter::~RunPeakMeter() = default;

// The caller must hold lock_. Without an open, measured interval or a readable mark, the previous
// largest reading is returned unchanged.
std::optional<std::uint64_t> RunPeakMeter::kernelBytesLocked(const std::optional<ProcessStatus>& status) const {
    if (interval_ && interval_->measured() && status && status->peakResidentBytes) {
        const std::uint64_t mark =
            checkedAdd(*status->peakResidentBytes, status->swappedBytes.value_or(0)).value_or(UINT64_MAX);
        // The sum can fall when swapped pages return, so the maximum is kept: 500 + 40 gives 540,
        // and a later 500 + 10 still reports 540.
        kernelBytes_ = std::max(kernelBytes_.value_or(0), mark);
    }
    return kernelBytes_;
}

void RunPeakMeter::raise(std::uint64_t footprintBytes, std::uint64_t lifetimePeakBytes) {
    const std::lock_guard guard(lock_);
    sampled_.raise(footprintBytes, lifetimePeakBytes);
}

std::optional<RunPeak> RunPeakMeter::sampleNow() {
    const auto status = readProcessStatus({files_.statusFile});
    if (!status) return std::nullopt;
    const std::lock_guard guard(lock_);
    // A status without a footprint raises nothing, yet the peak is still returned with whatever
    // mark that status holds.
    if (const auto footprint = status->footprintBytes()) sampled_.raise(*footprint, observeFootprint(*footprint));
    return RunPeak::of(kernelBytesLocked(status), sampled_.bytes, refusal_);
}

RunPeak RunPeakMeter::peak() const {
    const bool open = [&] {
        const std::lock_guard guard(lock_);
        return interval_ && interval_->measured();
    }();
    // The lock is free during this read, so close() may run meanwhile; kernelBytesLocked checks
    // the interval again and then falls back on the reading close() stored.
    const auto status = open ? readProcessStatus({files_.statusFile}) : std::nullopt;
    const std::lock_guard guard(lock_);
    return RunPeak::of(kernelBytesLocked(status), sampled_.bytes, refusal_);
}

RunPeak RunPeakMeter::peak(const std::optional<ProcessStatus>& status) const {
    if (!status) return peak();
    const std::lock_guard guard(lock_);
    return RunPeak::of(kernelBytesLocked(status), sampled_.bytes, refusal_);
}

bool RunPeakMeter::measured() const {
    const std::lock_guard guard(lock_);
    // Judged by the refusal rather than by interval_, so the answer stays the same after close().
    return refusal_.empty();
}

std::optional<std::uint64_t> RunPeakMeter::openingResidentBytes() const {
    const std::lock_guard guard(lock_);
    return openingResident_;
}

std::optional<std::uint64_t> RunPeakMeter::pricedOpeningHoldings(PricedProcessHoldings& holdings) const {
    const auto opening = openingResidentBytes();
    // Only a figure from the process's own status file reaches `holdings`; a prepared file's
    // number must not enter the process's pricing.
    if (!opening || files_.statusFile != ResidentPeakFiles{}.statusFile) return opening;
    return holdings.price(*opening);
}

void RunPeakMeter::reopen() {
    const std::lock_guard guard(lock_);
    // The old interval must end before the next is constructed; a plain assignment would build the
    // new one while the old was still open. The stored mark goes too, since as a maximum it would
    // carry over into the new interval.
    interval_.reset();
    kernelBytes_.reset();
    interval_ = std::make_unique<ResidentPeakInterval>(files_);
    refusal_ = interval_->refusal();
    openingResident_ = interval_->openingResidentBytes();
}

void RunPeakMeter::close() {
    const auto status = readProcessStatus({files_.statusFile});
    const std::lock_guard guard(lock_);
    if (!interval_) return;
    // Called for its effect on kernelBytes_; after the reset below it would no longer accept this
    // status.
    kernelBytesLocked(status);
    interval_.reset();
}

// No status can be read at these paths, so sampleNow() returns nothing and samples have to arrive
// through raise().
ResidentPeakFiles RunPeakMeter::samplesOnly() {
    return {"/nonexistent/corvane-samples-only/status", "/nonexistent/corvane-samples-only/clear_refs"};
}

std::optional<RunPeakFloor> RunPeakMeter::floorNow(const ResidentPeakFiles& files) {
    const auto status = readProcessStatus({files.statusFile});
    if (!status) return std::nullopt;
    const auto footprint = status->footprintBytes();
    if (!footprint) return std::nullopt;
    return RunPeakFloor{*footprint, residentWithSwap(*status)};
}

std::optional<std::uint64_t> RunPeakMeter::pricedHoldingsNow(PricedProcessHoldings& holdings,
                                                             const ResidentPeakFiles& files,
                                                             std::uint64_t expectedGrowthBytes) {
    const auto now = floorNow(files);
    if (!now) return std::nullopt;
    const std::uint64_t held = now->residentBytes.value_or(now->footprintBytes);
    if (files.statusFile != ResidentPeakFiles{}.statusFile) {
        return checkedAdd(held, expectedGrowthBytes).value_or(UINT64_MAX);
    }
    return holdings.price(held, expectedGrowthBytes);
}

// The trim has to precede the status read, or free heap pages that could go back to the kernel
// would still be counted as held.
std::optional<std::uint64_t> RunPeakMeter::pricedHoldingsAfterTrim(PricedProcessHoldings& holdings,
                                                                   const ResidentPeakFiles& files) {
    ::malloc_trim(0);
    return pricedHoldingsNow(holdings, files);
}

}  // namespace corvane
