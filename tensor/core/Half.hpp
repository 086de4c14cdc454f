// Half-precision storage types (IEEE binary16 and bfloat16) and their conversions
// to and from float32: widening is exact, narrowing rounds to nearest even.
#pragma once

#include <bit>
#include <cstdint>

namespace tensor {

// float32 -> float16: round to nearest even, overflow to infinity, subnormals rounded,
// every NaN becomes sign | 0x7E00.
inline uint16_t float_to_half_bits(float value) {
    constexpr uint32_t f32Infinity = 255u << 23;
    constexpr uint32_t f16Overflow = (127u + 16u) << 23;
    constexpr uint32_t denormMagic = ((127u - 15u) + (23u - 10u) + 1u) << 23;
    uint32_t x = std::bit_cast<uint32_t>(value);
    const uint32_t sign = x & 0x80000000u;
    x ^= sign;
    uint32_t out;
    if (x >= f16Overflow) {
        out = x > f32Infinity ? 0x7E00u : 0x7C00u;
    } else if (x < (113u << 23)) {
        // Subnormal or zero: let the float adder do the rounding at the right position.
        const float shifted = std::bit_cast<float>(x) + std::bit_cast<float>(denormMagic);
        out = std::bit_cast<uint32_t>(shifted) - denormMagic;
    } else {
        const uint32_t mantissaOdd = (x >> 13) & 1u;
        x += (static_cast<uint32_t>(15 - 127) << 23) + 0xFFFu;
        x += mantissaOdd;
        out = x >> 13;
    }
    return static_cast<uint16_t>(out | (sign >> 16));
}

inline float half_bits_to_float(uint16_t bits) {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1Fu;
    const uint32_t mantissa = bits & 0x3FFu;
    if (exponent == 0) {
        const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;  // 2^-24
        return std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) | sign);
    }
    if (exponent == 31) {
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    }
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

// float32 -> bfloat16: round to nearest even on the dropped 16 bits, overflow to
// infinity, subnormals kept, every NaN becomes 0x7FC0.
inline uint16_t float_to_bfloat_bits(float value) {
    const uint32_t x = std::bit_cast<uint32_t>(value);
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) {
        return 0x7FC0u;
    }
    return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

inline float bfloat_bits_to_float(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

struct float16_t {
    uint16_t bits = 0;
    float16_t() = default;
    explicit float16_t(float value) : bits(float_to_half_bits(value)) {}
    explicit operator float() const { return half_bits_to_float(bits); }
    static float16_t from_bits(uint16_t b) {
        float16_t h;
        h.bits = b;
        return h;
    }
};

struct bfloat16_t {
    uint16_t bits = 0;
    bfloat16_t() = default;
    explicit bfloat16_t(float value) : bits(float_to_bfloat_bits(value)) {}
    explicit operator float() const { return bfloat_bits_to_float(bits); }
    static bfloat16_t from_bits(uint16_t b) {
        bfloat16_t h;
        h.bits = b;
        return h;
    }
};

}  // namespace tensor
