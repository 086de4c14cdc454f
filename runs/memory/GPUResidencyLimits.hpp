// What the compute device allows a resident plan: its recommended working set, the largest
// single buffer, and the array library's current memory limit. Runners compare their memory plans
// with these figures; an absent figure was not reported, a present 0 means there is no device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace corvane {

struct GPUResidencyLimits {
    std::optional<std::uint64_t> recommendedWorkingSetBytes;
    std::optional<std::uint64_t> mlxMemoryLimitBytes;
    std::optional<std::uint64_t> maximumBufferBytes;

    // The raw figures a probe reads of the default device, as the device and the array library
    // report them (a memory limit or buffer length may be reported as 0 or negative).
    struct DeviceFigures {
        std::uint64_t recommendedWorkingSetBytes = 0;
        std::int64_t maximumBufferBytes = 0;
        std::int64_t memoryLimitBytes = 0;
    };
    // Reads the default device's figures now; absent when there is no default device.
    using Probe = std::function<std::optional<DeviceFigures>()>;

    // The limits now, through the array library's default device.
    static GPUResidencyLimits current();
    // The limits now, through `probe`: no device gives allZero(); a working set of 0 is absent, a
    // memory limit or buffer length of 0 or below is absent. Nothing is cached.
    static GPUResidencyLimits current(const Probe& probe);
    // The array library's default device: on this platform the CPU device, whose working set is the
    // memory available to the process and whose buffer limit is the allocator's.
    static std::optional<DeviceFigures> defaultDeviceFigures();

    // All three present and 0: what a machine without a device reports.
    static GPUResidencyLimits allZero() { return {0, 0, 0}; }

    // The smaller of the working set and the memory limit among those present; absent when both are.
    std::optional<std::uint64_t> workingSetCeilingBytes() const;

    friend bool operator==(const GPUResidencyLimits&, const GPUResidencyLimits&) = default;
};

}  // namespace corvane
