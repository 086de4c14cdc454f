// What a workload does to the process's memory around its passes: before the first, the array
// library's buffer cache bounded at the run's cache allowance; then, and at release, the cache
// cleared and malloc's free memory given back.
#pragma once

#include <cstdint>

namespace corvane {

// Clears the array library's buffer cache and gives malloc's free memory back.
void relieveRunMemory() noexcept;
// Bounds the buffer cache at `cacheLimitBytes` (a negative allowance as 0), then relieves memory.
void beginRunMemory(std::int64_t cacheLimitBytes);

}  // namespace corvane
