// The per-process memory limit the device states, read once per process from the device profile.
// Runners choose their device-class memory policy from it: no stated limit (every desktop, and
// Linux, which states none) selects the desktop policy; a stated limit selects the other one.
#pragma once

#include <cstdint>
#include <optional>

#include "catalog/fitness/DeviceProfile.hpp"

namespace corvane {

class StatedDeviceCeiling {
public:
    // The profile's stated per-process limit; absent when the device states none.
    static std::optional<std::uint64_t> of(const DeviceProfile& profile) { return profile.processLimitBytes; }

    // This process's ceiling: made from DeviceProfile::current() on first use (thread-safe) and the
    // same value for the rest of the process.
    static std::optional<std::uint64_t> processLimitBytes();

    // Whether the device states no per-process limit, the test the memory policies make.
    static bool hasNoProcessLimit(const std::optional<std::uint64_t>& ceiling) { return !ceiling.has_value(); }
    static bool hasNoProcessLimit() { return hasNoProcessLimit(processLimitBytes()); }
};

}  // namespace corvane
