#include "runners/StatedDeviceCeiling.hpp"

namespace corvane {

std::optional<std::uint64_t> StatedDeviceCeiling::processLimitBytes() {
    static const std::optional<std::uint64_t> ceiling = of(DeviceProfile::current());
    return ceiling;
}

}  // namespace corvane
