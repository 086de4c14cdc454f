// The memory limits the kernel's control groups set on this process: read once here for every
// caller (available memory, physical memory as the process may use it, the tensor device's
// working set), from the unified (v2) hierarchy and the v1 memory controller alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Where the facts are read; tests point these at a prepared folder tree.
struct CgroupMemoryRoots {
    std::string cgroupFile = "/proc/self/cgroup";
    std::string cgroupMount = "/sys/fs/cgroup";
};

// One control group that limits the process: its limit and, when readable, what it uses now.
struct CgroupMemoryLimit {
    std::uint64_t limitBytes = 0;
    std::optional<std::uint64_t> usageBytes;
    bool operator==(const CgroupMemoryLimit&) const = default;
};

// Every limit set on the process's cgroup and its ancestors: v2 memory.max with memory.current
// (under the mount, and under "unified" on hybrid systems), v1 memory.limit_in_bytes with
// memory.usage_in_bytes. "max", v1's huge "no limit" figure and unreadable files are no limit.
std::vector<CgroupMemoryLimit> cgroupMemoryLimits(const CgroupMemoryRoots& roots = {});

// The tightest of those limits; absent when none is set.
std::optional<std::uint64_t> cgroupMemoryLimit(const CgroupMemoryRoots& roots = {});

// The least memory any of those cgroups leaves the process (limit minus usage, 0 when usage is at
// or above the limit); absent when none is set.
std::optional<std::uint64_t> cgroupMemoryAvailable(const CgroupMemoryRoots& roots = {});

}  // namespace corvane
