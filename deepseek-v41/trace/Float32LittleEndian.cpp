// Float packing, independent of the host's byte order.
#include "deepseek-v41/trace/Float32LittleEndian.hpp"

#include <bit>

namespace corvane {

std::vector<std::uint8_t> float32LittleEndianData(std::span<const float> values) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size() * 4);
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // The loop takes the low byte first, and the cast drops the higher bits. 1.0f has the bits
        // 0x3F800000 and becomes 00 00 80 3F on a host of either byte order.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

}  // namespace corvane
