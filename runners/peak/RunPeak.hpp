// The one peak of a run, for every family: the larger of the largest footprint sampled while the
// run works and the kernel's high-water mark of resident memory since the run began (VmHWM +
// VmSwap, reset for the run by writing "5" to /proc/self/clear_refs). It is the whole process's
// peak, never a growth above some earlier figure: a run's price holds what the process already
// holds when the run is priced, and the budget is judged against this figure as it stands. An
// allocation made and freed between two samples is invisible to the samples but not to the mark, so
// a sentry that judges by this peak sees an overrun inside a pass at its next check. The sentries,
// the printed peaks and `budgetRespected` all read it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process/ProcessMemory.hpp"
#include "platform/process/ResidentPeak.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"

namespace corvane {

// The largest sampled footprint; raised by the process's observed lifetime peak once that rises above
// its value when the run began (the run reached it, even between two samples). The one rule by which
// a run's samples are charged: its peak meter and its budget sentry both apply it.
struct RunFootprintPeak {
    std::optional<std::uint64_t> lifetimeBaseline;
    std::uint64_t bytes = 0;

    // Returns the peak after the sample.
    std::uint64_t raise(std::uint64_t footprintBytes, std::uint64_t lifetimePeakBytes);
    bool operator==(const RunFootprintPeak&) const = default;
};

// The peak a run reports against its budget. Where the kernel's high-water mark was reset when the
// run began, it is that mark (resident pages of every kind: an upper bound of the footprint), never
// below the largest sample; otherwise the largest sample, marked "sampled", with the reason the
// mark could not be used.
struct RunPeak {
    static constexpr const char* kernelSource = "VmHWM";
    static constexpr const char* sampledSource = "sampled";

    std::uint64_t bytes = 0;
    std::string source = sampledSource;
    std::uint64_t sampledBytes = 0;
    std::optional<std::string> note;
    bool operator==(const RunPeak&) const = default;

    bool isKernelMark() const { return source == kernelSource; }
    // `kernelPeakBytes` absent: sampled, with `refusal` (or a sentence saying the mark could not be
    // read) as the note.
    static RunPeak of(std::optional<std::uint64_t> kernelPeakBytes, std::uint64_t sampledPeakBytes,
                      const std::string& refusal);
};

// What the process holds at one moment: the footprint, and the resident bytes (VmRSS + VmSwap) that
// the kernel's mark counts, both read at the same moment. A run's price starts from the resident
// bytes when it is priced.
struct RunPeakFloor {
    std::uint64_t footprintBytes = 0;
    std::optional<std::uint64_t> residentBytes;
    bool operator==(const RunPeakFloor&) const = default;
};

// One run's peak: opens the kernel's interval when created (see ResidentPeakInterval for when the
// mark cannot be reset: then the peak is the sampled one) and raises the sampled peak with every
// sample a family takes. Shared by reference between a run's engine and its sentry; every figure
// behind one lock, so any thread may sample or read.
class RunPeakMeter {
public:
    // The lifetime baseline is the process's observed peak footprint now.
    explicit RunPeakMeter(ResidentPeakFiles files = {});
    // With a given baseline (absent: every observed peak counts).
    RunPeakMeter(std::optional<std::uint64_t> lifetimeBaseline, ResidentPeakFiles files);
    RunPeakMeter(const RunPeakMeter&) = delete;
    RunPeakMeter& operator=(const RunPeakMeter&) = delete;

    // Raises the sampled peak with a sample's footprint and the process's observed peak footprint.
    void raise(std::uint64_t footprintBytes, std::uint64_t lifetimePeakBytes);
    // Reads the process status once, raises the sampled peak with it and returns the run's peak;
    // absent when the status cannot be read (nothing is raised then).
    std::optional<RunPeak> sampleNow();

    // The peak now: reads the kernel's mark while the interval is open, else its last reading.
    RunPeak peak() const;
    // The peak with the kernel's mark taken from `status`, a reading of this meter's status file
    // made just now by someone else (a telemetry sample), so that one read serves both; absent: as
    // peak().
    RunPeak peak(const std::optional<ProcessStatus>& status) const;
    // The status file the kernel's mark is read from.
    const std::string& statusFile() const { return files_.statusFile; }
    std::uint64_t bytes() const { return peak().bytes; }
    // The footprint and resident bytes now, read from this meter's files; absent when unreadable.
    std::optional<RunPeakFloor> floor() const { return floorNow(files_); }
    // What a run's price starts from, read from this meter's files (see pricedHoldingsAfterTrim).
    std::optional<std::uint64_t> pricedHoldings(PricedProcessHoldings& holdings) const {
        return pricedHoldingsAfterTrim(holdings, files_);
    }
    // Whether the kernel's mark was reset for this run.
    bool measured() const;
    std::optional<std::uint64_t> openingResidentBytes() const;
    // What a run's price starts from when it is priced from the resident bytes at the meter's
    // opening: those bytes priced by `holdings` (as pricedHoldingsNow), or as they stand under
    // other files than the process's own; absent when they could not be read.
    std::optional<std::uint64_t> pricedOpeningHoldings(PricedProcessHoldings& holdings) const;

    // Closes the interval and opens a new one now, so that the mark counts from here (a run that
    // starts its work after the meter was made); the sampled peak is kept.
    void reopen();
    // Takes a last reading of the mark and closes the interval, so that the next run can reset it;
    // idempotent. The figures stay readable.
    void close();
    ~RunPeakMeter();

    // Files under which the mark is never reset or read, so that the peak is the samples alone: for
    // runs whose samples are supplied rather than read from the process.
    static ResidentPeakFiles samplesOnly();
    // The footprint and resident bytes now; absent when the status cannot be read.
    static std::optional<RunPeakFloor> floorNow(const ResidentPeakFiles& files = {});
    // What a run's price starts from: what the process holds now (resident with swap, else the
    // footprint) and `expectedGrowthBytes`, priced by the process's `holdings`, so that reruns of a
    // turn are priced alike. Files other than the process's own (a test's prepared status) give
    // their figure and the growth as they stand. Absent when the status cannot be read.
    static std::optional<std::uint64_t> pricedHoldingsNow(PricedProcessHoldings& holdings,
                                                          const ResidentPeakFiles& files = {},
                                                          std::uint64_t expectedGrowthBytes = 0);
    // pricedHoldingsNow once the heap the process left free went back (what admission's documents
    // and headers freed), so that a run's price does not carry it.
    static std::optional<std::uint64_t> pricedHoldingsAfterTrim(PricedProcessHoldings& holdings,
                                                                const ResidentPeakFiles& files = {});

private:
    std::optional<std::uint64_t> kernelBytesLocked(const std::optional<ProcessStatus>& status) const;

    const ResidentPeakFiles files_;
    mutable std::mutex lock_;
    RunFootprintPeak sampled_;
    std::unique_ptr<ResidentPeakInterval> interval_;
    std::string refusal_;
    std::optional<std::uint64_t> openingResident_;
    // The largest reading of the kernel's mark so far (it only grows while the interval is open).
    mutable std::optional<std::uint64_t> kernelBytes_;
};

}  // namespace corvane
