// The process's memory facts from procfs and the memory cgroup: resident and peak resident size,
// the footprint (what the process itself holds: anonymous and shared-memory resident pages plus
// swapped-out pages), the highest footprint observed so far, and the memory still available to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Sizes from /proc/<pid>/status, in bytes; a line the kernel did not write stays absent.
struct ProcessStatus {
    std::optional<std::uint64_t> residentBytes;      // VmRSS
    std::optional<std::uint64_t> peakResidentBytes;  // VmHWM
    std::optional<std::uint64_t> anonymousBytes;     // RssAnon
    std::optional<std::uint64_t> sharedMemoryBytes;  // RssShmem
    std::optional<std::uint64_t> swappedBytes;       // VmSwap
    bool operator==(const ProcessStatus&) const = default;

    // RssAnon + RssShmem + VmSwap; absent unless RssAnon is known (missing others count as 0).
    std::optional<std::uint64_t> footprintBytes() const;
};

// Parses the "Name:   <n> kB" lines of a status text. Values that overflow 64 bits are left absent.
ProcessStatus parseProcessStatus(std::string_view text);

// Where the facts are read; tests point these at a prepared folder tree.
struct ProcessMemoryRoots {
    std::string statusFile = "/proc/self/status";
    std::string cgroupFile = "/proc/self/cgroup";
    std::string meminfoFile = "/proc/meminfo";
    std::string cgroupMount = "/sys/fs/cgroup";
};

// Absent when the status file cannot be read.
std::optional<ProcessStatus> readProcessStatus(const ProcessMemoryRoots& roots = {});

// The memory the process may still use: the tightest cgroup limit minus that cgroup's usage
// (v2 memory.max / memory.current, v1 memory.limit_in_bytes / memory.usage_in_bytes, looking at the
// process's cgroup and its ancestors) where a limit is set, else MemAvailable of /proc/meminfo.
std::optional<std::uint64_t> availableMemoryBytes(const ProcessMemoryRoots& roots = {});

// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfoAvailableBytes(std::string_view meminfo);

// The highest footprint this process has observed: a process-wide record, raised by every
// observation, never lowered. Returns the peak including `footprintBytes`.
std::uint64_t observeFootprint(std::uint64_t footprintBytes);

}  // namespace corvane
