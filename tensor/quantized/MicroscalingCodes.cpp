/*
 * Turns float32 values into microscaling codes: a group's largest magnitude becomes a power-of-two
 * scale byte, and single values become sign-and-magnitude codes. Each encoder stands alone and
 * keeps no state.
 */
#include "tensor/quantized/MicroscalingCodes.hpp"

#include <cmath>

namespace tensor {

uint8_t encodeE8M0(float amax, float formatMax) {
    const float ratio = amax / formatMax;
    if (!std::isfinite(ratio)) return 255;
    float exponent = std::round(std::log2(ratio));  // half away from zero; log2(0) = -inf
    // An all-zero group arrives here as -inf, so the clamp must precede the integer cast; it
    // yields byte 0. With amax 12 and formatMax 6, the ratio 2 gives exponent 1 and byte 128.
    if (exponent < -127.0f) exponent = -127.0f;
    if (exponent > 127.0f) exponent = 127.0f;
    return static_cast<uint8_t>(static_cast<int>(exponent) + 127);
}

uint8_t encodeE2M1(float value) {
    if (std::isnan(value)) return 7;
    const uint8_t sign = std::signbit(value) ? 8 : 0;
    const float e = std::fabs(value);
    uint8_t magnitude = 7;
    // The mix of <= and < sends each midpoint to the even code: 0.25 gives 0, while 0.75 gives 2.
    if (e <= 0.25f)
        magnitude = 0;
    else if (e < 0.75f)
        magnitude = 1;
    else if (e <= 1.25f)
        magnitude = 2;
    else if (e < 1.75f)
        magnitude = 3;
    else if (e <= 2.5f)
        magnitude = 4;
    else if (e < 3.5f)
        magnitude = 5;
    else if (e <= 5.0f)
        magnitude = 6;
    return static_cast<uint8_t>(sign | magnitude);
}

uint8_t encodeE4M3(float value) {
    const uint8_t sign = std::signbit(value) ? 0x80 : 0;
    if (std::isnan(value)) return static_cast<uint8_t>(sign | 0x7E);
    const float magnitude = std::fabs(value);
    if (magnitude >= 448.0f) return static_cast<uint8_t>(sign | 0x7E);
    if (magnitude < 0.015625f) {
        // Subnormal range: multiples of 2^-9; 8 * 2^-9 is the smallest normal 0x08.
        const float steps = std::nearbyint(magnitude * 512.0f);
        return static_cast<uint8_t>(sign | static_cast<uint8_t>(steps));
    }
    // Round the float32 mantissa to 3 bits, ties to even, letting a carry bump the exponent.
    const uint32_t bits = std::bit_cast<uint32_t>(magnitude);
    // Bit 20 is the lowest kept bit, so a tie carries only when it is odd: 1.0625 falls to 1.0
    // (0x38), 1.1875 rises to 1.25 (0x3A).
    const uint32_t rounded = (bits + 0x7FFFFu + ((bits >> 20) & 1u)) >> 20;
    const uint32_t code = rounded - ((127u - 7u) << 3);
    return static_cast<uint8_t>(sign | (code > 0x7E ? 0x7E : code));
}

}  // namespace tensor
