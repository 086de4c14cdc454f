/*
 * Applies one scaling rule to a stated process limit and falls back to physical memory, or to the
 * profile's own budget, when there is none.
 */
#include "runners/StatedDeviceCeiling.hpp"

#include <algorithm>

#include "platform/device/MemoryFacts.hpp"

namespace corvane {

// Ties the published constants to the formula, so changing one of them alone stops the build.
static_assert(StatedDeviceCeiling::statedBytes(StatedDeviceCeiling::sixGiBBytes) ==
              StatedDeviceCeiling::statedBytesAtSixGiB);
static_assert(StatedDeviceCeiling::statedBytes(StatedDeviceCeiling::twelveGiBBytes) ==
              StatedDeviceCeiling::statedBytesAtTwelveGiB);

std::optional<std::uint64_t> StatedDeviceCeiling::processLimitBytes() {
    static const std::optional<std::uint64_t> ceiling = of(DeviceProfile::current());
    return ceiling;
}

std::uint64_t StatedDeviceCeiling::currentBytes() { return ceilingBytes(processLimitBytes()); }

// For example, a limit of 8 GiB (8,589,934,592 bytes) gives 7,733,333,333 bytes, the fraction
// dropped.
std::uint64_t StatedDeviceCeiling::ceilingBytes(const std::optional<std::uint64_t>& processLimit) {
    return processLimit ? statedBytes(*processLimit) : physicalMemoryBytes();
}

std::uint64_t StatedDeviceCeiling::ceilingBytes(std::uint64_t processLimit, const std::optional<std::uint64_t>& cap) {
    const std::uint64_t stated = statedBytes(processLimit);
    // The cap can only lower the result; one above the stated ceiling has no effect.
    return cap ? std::min(*cap, stated) : stated;
}

std::uint64_t StatedDeviceCeiling::ceilingBytes(const DeviceProfile& profile) {
    if (!profile.processLimitBytes) return profile.processMemoryBudgetBytes;
    return std::min(profile.processMemoryBudgetBytes, statedBytes(*profile.processLimitBytes));
}

}  // namespace corvane
