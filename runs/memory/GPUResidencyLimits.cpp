/*
 * Turns what a probe reads of the compute device into optional limits. current() runs the probe
 * and keeps the usable figures, and workingSetCeilingBytes() folds two of them into one ceiling
 * that a plan can be held to.
 */
#include "runs/memory/GPUResidencyLimits.hpp"

#include <algorithm>
#include <limits>

#include "tensor/core/Device.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {
namespace {

// Clamps because a plain cast could turn a size above the int64 maximum negative, and positive()
// would then report a huge limit as absent. A size of 2^63 becomes 2^63 - 1.
std::int64_t signedFigure(std::size_t value) {
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(value, largest));
}

std::optional<std::uint64_t> positive(std::int64_t value) {
    if (value <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

GPUResidencyLimits GPUResidencyLimits::current() { return current(&GPUResidencyLimits::defaultDeviceFigures); }

GPUResidencyLimits GPUResidencyLimits::current(const Probe& probe) {
    const std::optional<DeviceFigures> figures = probe();
    // Present zeros make workingSetCeilingBytes() return 0; empty fields would make it return no
    // ceiling at all.
    if (!figures) return allZero();
    GPUResidencyLimits limits;
    if (figures->recommendedWorkingSetBytes != 0)
        limits.recommendedWorkingSetBytes = figures->recommendedWorkingSetBytes;
    limits.mlxMemoryLimitBytes = positive(figures->memoryLimitBytes);
    limits.maximumBufferBytes = positive(figures->maximumBufferBytes);
    return limits;
}

std::optional<GPUResidencyLimits::DeviceFigures> GPUResidencyLimits::defaultDeviceFigures() {
    const tensor::Device device = tensor::default_device();
    if (!tensor::is_available(device)) return std::nullopt;
    const tensor::DeviceInfo& info = tensor::device_info(device);
    DeviceFigures figures;
    figures.recommendedWorkingSetBytes = info.recommendedMaxWorkingSetSize;
    figures.maximumBufferBytes = signedFigure(info.maxBufferLength);
    figures.memoryLimitBytes = signedFigure(tensor::get_memory_limit());
    return figures;
}

std::optional<std::uint64_t> GPUResidencyLimits::workingSetCeilingBytes() const {
    if (recommendedWorkingSetBytes && mlxMemoryLimitBytes) {
        return std::min(*recommendedWorkingSetBytes, *mlxMemoryLimitBytes);
    }
    // Reached with at most one figure present; if both are absent, the second operand is itself
    // empty.
    return recommendedWorkingSetBytes ? recommendedWorkingSetBytes : mlxMemoryLimitBytes;
}

}  // namespace corvane
