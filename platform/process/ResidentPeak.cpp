/*
 * Turns the kernel's process-wide peak into a per-interval figure. The constructor checks the open
 * count, writes the reset and records the opening size under one lock; peakBytes() later reads the
 * status file again without that lock. A failed reset does not throw but leaves a refusal text,
 * which makes peakBytes() return nothing.
 */
#include "platform/process/ResidentPeak.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"

namespace corvane {

namespace {

// The registry of open intervals: the only state shared between runs in one process.
struct OpenIntervals {
    std::mutex lock;
    int count = 0;
};

OpenIntervals& openIntervals() {
    static OpenIntervals registry;
    return registry;
}

// Writes "5" to the clear_refs file; empty on success, else the system's reason.
std::string resetHighWaterMark(const std::string& clearRefsFile) {
    const int fd = ::open(clearRefsFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const ssize_t written = ::write(fd, "5", 1);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // A write of 0 bytes sets no errno, so it is reported as EIO.
    if (written != 1) return std::strerror(written < 0 ? error : EIO);
    return {};
}

}  // namespace

ResidentPeakInterval::ResidentPeakInterval(ResidentPeakFiles files) : files_(std::move(files)) {
    OpenIntervals& registry = openIntervals();
    // Held through the increment, so two intervals opening at once cannot both see 0 and both
    // reset the mark.
    std::lock_guard guard(registry.lock);
    if (registry.count > 0) {
        refusal_ = "another run shares this process's memory, so the kernel's high-water mark was not reset";
    } else if (const std::string error = resetHighWaterMark(files_.clearRefsFile); !error.empty()) {
        refusal_ = "resetting the kernel's high-water mark (" + files_.clearRefsFile + ") was refused: " + error;
    }
    if (const auto status = readProcessStatus({files_.statusFile})) openingResident_ = status->residentBytes;
    // Refused intervals count too, matching the destructor's unconditional decrement: if A opens,
    // B is refused and A closes, the count is 1 and a third is still refused.
    ++registry.count;
}

ResidentPeakInterval::~ResidentPeakInterval() {
    OpenIntervals& registry = openIntervals();
    std::lock_guard guard(registry.lock);
    --registry.count;
}

std::optional<std::uint64_t> ResidentPeakInterval::peakBytes() const {
    if (!measured()) return std::nullopt;
    const auto status = readProcessStatus({files_.statusFile});
    if (!status || !status->peakResidentBytes) return std::nullopt;
    // A missing VmSwap adds 0; an overflowing sum becomes the maximum, keeping the figure an upper
    // bound.
    return checkedAdd(*status->peakResidentBytes, status->swappedBytes.value_or(0)).value_or(UINT64_MAX);
}

int ResidentPeakInterval::openCount() {
    OpenIntervals& registry = openIntervals();
    std::lock_guard guard(registry.lock);
    return registry.count;
}

}  // namespace corvane
