// Test support: the kernel's high-water mark of this process's resident memory (VmHWM + VmSwap of
// /proc/self/status), reset by writing "5" to /proc/self/clear_refs, for tests that run one case
// in a process of its own and hold what it reached to a budget; and whether the program runs under
// a sanitizer that maps shadow memory for every page it touches (a touched page then costs more
// than its own size, so such a comparison means nothing there).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>

#include "platform/process/ProcessMemory.hpp"

namespace corvane::testing_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif
#else
inline constexpr bool sanitizedBuild = false;
#endif

// Resets the mark to the resident bytes now; false when the kernel refuses.
inline bool resetResidentMark() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// VmHWM + VmSwap now; absent when the status cannot be read.
inline std::optional<std::uint64_t> residentMarkBytes() {
    const auto status = readProcessStatus();
    if (!status || !status->peakResidentBytes) return std::nullopt;
    return *status->peakResidentBytes + status->swappedBytes.value_or(0);
}

}  // namespace corvane::testing_support
