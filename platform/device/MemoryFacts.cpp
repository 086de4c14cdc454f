/*
 * Multiplies two sysconf figures for the machine's memory, then lets a smaller cgroup limit
 * replace the result.
 */
#include "platform/device/MemoryFacts.hpp"

#include "platform/device/CgroupMemory.hpp"
#include "platform/numbers/CheckedMath.hpp"

#include <unistd.h>

namespace corvane {
namespace {

std::uint64_t rawPhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Zero stands for unknown; no limit is below it, so physicalMemoryBytes then returns 0 too.
    if (pages <= 0 || page <= 0) return 0;
    // An overflowing product becomes the largest value, which any real limit still undercuts.
    return checkedMultiply(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page)).value_or(UINT64_MAX);
}

}  // namespace

std::uint64_t physicalMemoryBytes() {
    const std::uint64_t physical = rawPhysicalMemory();
    const auto limit = cgroupMemoryLimit();
    return limit && *limit < physical ? *limit : physical;
}

std::int64_t pageSizeBytes() { return static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace corvane
