// The per-process memory limit the device states, read once per process from the device profile,
// and the ceiling a run's stated budget may reach. Runners choose their device-class memory policy
// from the limit: no stated limit (every desktop, and Linux, which states none even under a cgroup)
// selects the desktop policy; a stated limit selects the other one. A stated limit L allows
// floor(L x 5,800,000,000 / 6,442,450,944) bytes: 6 GiB allows 5.8 GB, 12 GiB 11.6 GB.
#pragma once

#include <cstdint>
#include <optional>

#include "catalog/fitness/DeviceProfile.hpp"

namespace corvane {

class StatedDeviceCeiling {
public:
    static constexpr std::uint64_t sixGiBBytes = 6'442'450'944;
    static constexpr std::uint64_t twelveGiBBytes = 12'884'901'888;
    static constexpr std::uint64_t statedBytesAtSixGiB = 5'800'000'000;
    static constexpr std::uint64_t statedBytesAtTwelveGiB = 11'600'000'000;

    // The profile's stated per-process limit; absent when the device states none.
    static std::optional<std::uint64_t> of(const DeviceProfile& profile) { return profile.processLimitBytes; }

    // This process's limit: made from DeviceProfile::current() on first use (thread-safe) and the
    // same value for the rest of the process.
    static std::optional<std::uint64_t> processLimitBytes();

    // Whether the device states no per-process limit, the test the memory policies make.
    static bool hasNoProcessLimit(const std::optional<std::uint64_t>& ceiling) { return !ceiling.has_value(); }
    static bool hasNoProcessLimit() { return hasNoProcessLimit(processLimitBytes()); }

    // The stated ceiling of a limit, exact for every 64-bit limit and never above it.
    static constexpr std::uint64_t statedBytes(std::uint64_t processLimit) {
        const unsigned __int128 product = static_cast<unsigned __int128>(processLimit) * statedBytesAtSixGiB;
        return static_cast<std::uint64_t>(product / sixGiBBytes);
    }

    // The running device's ceiling: physical memory (read now) without a stated limit, else the
    // stated ceiling of the limit.
    static std::uint64_t currentBytes();
    // The same rule for a given limit.
    static std::uint64_t ceilingBytes(const std::optional<std::uint64_t>& processLimit);
    // The stated ceiling of the limit, or the smaller of it and the cap when one is given.
    static std::uint64_t ceilingBytes(std::uint64_t processLimit, const std::optional<std::uint64_t>& cap);
    // A profile's budget, lowered to the stated ceiling of its limit when it states one.
    static std::uint64_t ceilingBytes(const DeviceProfile& profile);
};

}  // namespace corvane
