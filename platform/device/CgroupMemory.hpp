// The memory limits the kernel's control groups set on this process: read once here for every
// caller (available memory, physical memory as the process may use it, the tensor device's
// working set), from the unified (v2) hierarchy and the v1 memory controller alike; and a set of
// those control files kept open for callers that read them often.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/KernelTextFile.hpp"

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

// The tightest limit and the least memory left among `limits`, as the two functions above.
std::optional<std::uint64_t> tightestCgroupLimit(const std::vector<CgroupMemoryLimit>& limits);
std::optional<std::uint64_t> leastCgroupAvailable(const std::vector<CgroupMemoryLimit>& limits);

// The same limits from control files found once and kept open: a reading re-reads the membership
// file and each kept limit (and the usage behind a limit), so the figures are live, while files
// that do not exist are not looked for again. When the membership changes or a kept file fails or
// is removed, the files are found again. One owner uses it at a time.
class CgroupMemoryFiles {
public:
    explicit CgroupMemoryFiles(CgroupMemoryRoots roots = {});

    std::vector<CgroupMemoryLimit> limits();
    std::optional<std::uint64_t> available() { return leastCgroupAvailable(limits()); }

    // How many times the control files were looked for.
    std::int64_t walkCount() const noexcept { return walks_; }

private:
    struct Control {
        KernelTextFile limit;
        std::string usagePath;
        KernelTextFile usage;  // opened behind the first limit found
    };
    void walk(const std::string& membership);
    // False when a kept file failed (the readings so far are then incomplete).
    bool readControls(std::vector<CgroupMemoryLimit>& limits);

    CgroupMemoryRoots roots_;
    KernelTextFile membershipFile_;
    std::optional<std::string> membership_;  // as last walked
    std::vector<Control> controls_;
    std::int64_t walks_ = 0;
};

}  // namespace corvane
