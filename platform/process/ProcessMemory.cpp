/*
 * Turns the kernel's memory texts into byte figures. The parsing functions work on text alone, and
 * the reading ones fetch it from the paths in `roots` and pass it on. A line that is missing or
 * malformed gives an absent figure, not zero. The one shared state is the highest footprint
 * reported so far in this process.
 */
#include "platform/process/ProcessMemory.hpp"

#include "platform/device/CgroupMemory.hpp"
#include "platform/files/KernelText.hpp"

#include <algorithm>
#include <atomic>

namespace corvane {

namespace {

// "<value> kB" in bytes.
std::optional<std::uint64_t> kibibytes(std::string_view text) {
    // The value still has the blanks that followed the colon. For example "VmRSS:", a tab and
    // "2048 kB" ends as 2048 * 1024 = 2097152.
    text = trimmedWhiteSpace(text);
    if (text.size() < 3 || text.substr(text.size() - 2) != "kB") return std::nullopt;
    const auto value = unsignedFromText(text.substr(0, text.size() - 2));
    // Comparing with the limit divided by 1024 refuses a value whose product would wrap.
    if (!value || *value > UINT64_MAX / 1024) return std::nullopt;
    return *value * 1024;
}

// The value of "<key>:" in a procfs key-value text.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        // The key must start the line and be followed at once by the colon, so a longer name with
        // the same beginning does not match. The size test comes first and keeps the index in
        // range.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            return line.substr(key.size() + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> kibibyteField(std::string_view text, std::string_view key) {
    const auto value = field(text, key);
    return value ? kibibytes(*value) : std::nullopt;
}

std::atomic<std::uint64_t> highestFootprint{0};

}  // namespace

std::optional<std::uint64_t> ProcessStatus::footprintBytes() const {
    // The anonymous part is required; the other two count as zero when absent, and the sum sticks
    // at the maximum instead of wrapping.
    if (!anonymousBytes) return std::nullopt;
    std::uint64_t sum = *anonymousBytes;
    for (const auto& part : {sharedMemoryBytes, swappedBytes}) {
        const std::uint64_t add = part.value_or(0);
        sum = add > UINT64_MAX - sum ? UINT64_MAX : sum + add;
    }
    return sum;
}

ProcessStatus parseProcessStatus(std::string_view text) {
    ProcessStatus status;
    status.residentBytes = kibibyteField(text, "VmRSS");
    status.peakResidentBytes = kibibyteField(text, "VmHWM");
    status.anonymousBytes = kibibyteField(text, "RssAnon");
    status.sharedMemoryBytes = kibibyteField(text, "RssShmem");
    status.swappedBytes = kibibyteField(text, "VmSwap");
    return status;
}

std::optional<ProcessStatus> readProcessStatus(const ProcessMemoryRoots& roots) {
    const auto text = readTextIfPresent(roots.statusFile);
    if (!text) return std::nullopt;
    return parseProcessStatus(*text);
}

std::optional<std::uint64_t> availableMemoryBytes(const ProcessMemoryRoots& roots) {
    // A figure from the cgroup wins; the system-wide one is read only when there is none.
    if (const auto limited = cgroupMemoryAvailable({roots.cgroupFile, roots.cgroupMount})) return limited;
    const auto meminfo = readTextIfPresent(roots.meminfoFile);
    if (!meminfo) return std::nullopt;
    return meminfoAvailableBytes(*meminfo);
}

std::optional<std::uint64_t> meminfoAvailableBytes(std::string_view meminfo) {
    return kibibyteField(meminfo, "MemAvailable");
}

// Raises the process-wide peak and returns it: after 150, a report of 120 still gives 150. A
// failed exchange reloads `peak`, so the loop ends once another thread has stored a value at least
// as high. After a successful exchange `peak` still holds the old value, hence the final maximum.
// Relaxed order suffices because no other data is published through this number.
std::uint64_t observeFootprint(std::uint64_t footprintBytes) {
    std::uint64_t peak = highestFootprint.load(std::memory_order_relaxed);
    while (peak < footprintBytes &&
           !highestFootprint.compare_exchange_weak(peak, footprintBytes, std::memory_order_relaxed)) {}
    return std::max(peak, footprintBytes);
}

}  // namespace corvane
