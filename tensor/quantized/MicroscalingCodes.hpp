// Element and scale codes of the microscaling formats: E2M1 (4-bit) and E4M3 (8-bit)
// values, E8M0 power-of-two scales, and the encoders used when quantizing.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace tensor {

// E2M1: bit 3 sign, bits 0-2 index the magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6.
inline constexpr std::array<float, 16> e2m1Values{0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                                  -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// E4M3 with exponent bias 7; no NaN code: 0x7F and 0xFF decode to +-480.
constexpr float decodeE4M3(uint8_t code) {
    const int exponent = (code >> 3) & 0xF;
    const int mantissa = code & 0x7;
    float magnitude = 0.0f;
    if (exponent == 0) {
        magnitude = static_cast<float>(mantissa) / 512.0f;  // (M/8) * 2^-6
    } else {
        magnitude = 1.0f + static_cast<float>(mantissa) / 8.0f;
        for (int e = exponent - 7; e > 0; --e) magnitude *= 2.0f;
        for (int e = exponent - 7; e < 0; ++e) magnitude /= 2.0f;
    }
    return (code & 0x80) ? -magnitude : magnitude;
}

inline constexpr std::array<float, 256> e4m3Values = [] {
    std::array<float, 256> table{};
    for (int code = 0; code < 256; ++code) table[code] = decodeE4M3(static_cast<uint8_t>(code));
    return table;
}();

// E8M0 scale byte s: 2^(s-127); s = 0 is the subnormal 2^-127 and s = 255 is +infinity.
constexpr float decodeE8M0(uint8_t s) {
    if (s == 255) return std::bit_cast<float>(0x7F800000u);
    if (s == 0) return std::bit_cast<float>(0x00400000u);
    return std::bit_cast<float>(static_cast<uint32_t>(s) << 23);
}

// Scale byte for a group whose largest magnitude is `amax` and whose code format tops out
// at `formatMax` (6 for E2M1, 448 for E4M3): the exponent of amax/formatMax rounded half
// away from zero and clamped to [-127, 127]; an infinite or NaN ratio gives 255.
uint8_t encodeE8M0(float amax, float formatMax);

// Nearest E2M1 code (ties to the even code, saturating at 6); NaN gives code 7.
uint8_t encodeE2M1(float value);

// Nearest E4M3 code (ties to even, saturating at 448); NaN gives 0x7E with its sign bit.
uint8_t encodeE4M3(float value);

}  // namespace tensor
