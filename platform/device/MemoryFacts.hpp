// Physical memory of the machine as the process may use it: physical pages times the page
// size, capped by the memory limit of the process's cgroup when one is set.
#pragma once

#include <cstdint>

namespace corvane {

std::uint64_t physicalMemoryBytes();

std::int64_t pageSizeBytes();

}  // namespace corvane
