#include "model-weights/units/UnitPayloadFiles.hpp"

#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

std::optional<std::string> UnitPayloadFiles::nameRefusal(const std::string& name) {
    if (!isSafePathComponent(name) || !names_.insert(name).second) {
        return "manifest contains an unsafe or repeated file name '" + name + "'";
    }
    return std::nullopt;
}

std::optional<std::string> UnitPayloadFiles::bytesRefusal(const std::string& name, std::uint64_t bytes) {
    if (bytes == 0) return name + " has a zero byte length";
    if (bytes > UINT64_MAX - total_) return "manifest payload byte total exceeds UInt64.max";
    total_ += bytes;
    return std::nullopt;
}

}  // namespace corvane
