// The kernel's high-water mark of this process's resident memory over one measured interval: the
// mark (VmHWM of /proc/self/status) is reset when the interval opens, by writing "5" to
// /proc/self/clear_refs (Linux 4.0 and later), and read when the interval's figure is asked for.
// VmHWM counts every resident page, file-backed ones (program code, mapped files) included, so
// the figure is an upper bound of the process's own footprint (RssAnon + RssShmem + VmSwap) over
// the interval; the swapped-out bytes at the reading are added so that swapping cannot hide any.
//
// The mark is one figure for the whole process. Open intervals are counted in a process-wide
// registry: the mark is reset only while no other interval is open, and an interval that opens
// beside another (two runs sharing the process's memory) is not measured by it and says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// Where the interval writes and reads; tests point these at prepared files.
struct ResidentPeakFiles {
    std::string statusFile = "/proc/self/status";
    std::string clearRefsFile = "/proc/self/clear_refs";
};

class ResidentPeakInterval {
public:
    // Opens the interval now: resets the mark unless another interval is open or the kernel refuses.
    explicit ResidentPeakInterval(ResidentPeakFiles files = {});
    ~ResidentPeakInterval();
    ResidentPeakInterval(const ResidentPeakInterval&) = delete;
    ResidentPeakInterval& operator=(const ResidentPeakInterval&) = delete;

    // Whether the mark was reset for this interval, so that peakBytes() is this interval's own.
    bool measured() const { return refusal_.empty(); }
    // Empty when measured; otherwise why not, as a sentence.
    const std::string& refusal() const { return refusal_; }
    // The resident bytes when the interval opened (VmRSS); absent when the status could not be read.
    std::optional<std::uint64_t> openingResidentBytes() const { return openingResident_; }
    // VmHWM + VmSwap read now; absent when not measured or when the status cannot be read.
    std::optional<std::uint64_t> peakBytes() const;

    // How many intervals are open in this process.
    static int openCount();

private:
    ResidentPeakFiles files_;
    std::string refusal_;
    std::optional<std::uint64_t> openingResident_;
};

}  // namespace corvane
