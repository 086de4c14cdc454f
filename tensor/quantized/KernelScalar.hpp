// Element formats read and written by the raw kernels (float32, the two 16-bit floats and
// uint8 E8M0 scales), with conversions to and from float32 that round to nearest even.
#pragma once

#include <cstdint>
#include <cstring>

#include "tensor/core/Half.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"

namespace tensor {

enum class KernelScalar : uint8_t { float32, float16, bfloat16, uint8 };

constexpr int64_t kernelScalarSize(KernelScalar type) {
    return type == KernelScalar::float32 ? 4 : type == KernelScalar::uint8 ? 1 : 2;
}

// Element i of `data`; uint8 elements are E8M0 scales and read as their power of two.
inline float loadScalar(const void* data, KernelScalar type, int64_t i) {
    switch (type) {
        case KernelScalar::float32:
            return static_cast<const float*>(data)[i];
        case KernelScalar::float16:
            return half_bits_to_float(static_cast<const uint16_t*>(data)[i]);
        case KernelScalar::bfloat16:
            return bfloat_bits_to_float(static_cast<const uint16_t*>(data)[i]);
        case KernelScalar::uint8:
            return decodeE8M0(static_cast<const uint8_t*>(data)[i]);
    }
    return 0.0f;
}

inline void loadScalars(const void* data, KernelScalar type, int64_t offset, int64_t n, float* out) {
    if (type == KernelScalar::float32) {
        std::memcpy(out, static_cast<const float*>(data) + offset, static_cast<size_t>(n) * 4);
        return;
    }
    for (int64_t i = 0; i < n; ++i) out[i] = loadScalar(data, type, offset + i);
}

// Stores a float32 value rounded to a floating format (uint8 stores the integer value).
inline void storeScalar(void* data, KernelScalar type, int64_t i, float value) {
    switch (type) {
        case KernelScalar::float32:
            static_cast<float*>(data)[i] = value;
            break;
        case KernelScalar::float16:
            static_cast<uint16_t*>(data)[i] = float_to_half_bits(value);
            break;
        case KernelScalar::bfloat16:
            static_cast<uint16_t*>(data)[i] = float_to_bfloat_bits(value);
            break;
        case KernelScalar::uint8:
            static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(value);
            break;
    }
}

inline void storeScalars(const float* values, int64_t n, KernelScalar type, void* data, int64_t offset) {
    for (int64_t i = 0; i < n; ++i) storeScalar(data, type, offset + i, values[i]);
}

// float32 rounded to a floating format and read back.
inline float roundTo(float value, KernelScalar type) {
    switch (type) {
        case KernelScalar::float16:
            return half_bits_to_float(float_to_half_bits(value));
        case KernelScalar::bfloat16:
            return bfloat_bits_to_float(float_to_bfloat_bits(value));
        default:
            return value;
    }
}

}  // namespace tensor
