// Physical memory of the machine as the process may use it: physical pages times the page
// size, capped by the memory limit of the process's cgroup when one is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The byte limit of this process's cgroup (v2 memory.max, else v1 memory.limit_in_bytes);
// absent when none is set ("max" or a value beyond physical memory counts as none).
std::optional<std::uint64_t> cgroupMemoryLimit(const std::string& procRoot = "/proc",
                                               const std::string& cgroupRoot = "/sys/fs/cgroup");

std::uint64_t physicalMemoryBytes();

std::int64_t pageSizeBytes();

}  // namespace corvane
