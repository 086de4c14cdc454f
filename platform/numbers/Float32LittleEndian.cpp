// Float packing, independent of the host's byte order.
#include "platform/numbers/Float32LittleEndian.hpp"

#include <bit>
#include <cstdint>
#include <stdexcept>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

// Checks the byte count before allocating, then writes each float's bit pattern out by shifts,
// lowest byte first, so 1.0f (0x3F800000) becomes 00 00 80 3F and NaN payloads and the sign of
// zero are kept.
std::vector<std::byte> float32LittleEndianData(std::span<const float> values) {
    const auto count = checkedMultiply(values.size(), std::size_t{4});
    if (!count) throw std::length_error("the logits do not fit in memory as bytes");
    std::vector<std::byte> bytes(*count);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
        for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xFFu);
    }
    return bytes;
}

}  // namespace corvane
