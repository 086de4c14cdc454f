// Reading kernel inputs of any supported element format as float32, and the byte size of
// each format.
#pragma once

#include <cstdint>
#include <cstring>

#include "tensor/quantized/QuantizedProduct.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"
#include "tensor/quantized/detail/HalfBits.hpp"

namespace tensor::detail {

constexpr int64_t kernelScalarSize(KernelScalar type) {
  return type == KernelScalar::float32 ? 4 : type == KernelScalar::uint8 ? 1 : 2;
}

// Element i of `data`; uint8 elements are E8M0 scales and read as their power of two.
inline float loadScalar(const void* data, KernelScalar type, int64_t i) {
  switch (type) {
    case KernelScalar::float32: return static_cast<const float*>(data)[i];
    case KernelScalar::float16:
      return float16BitsToFloat(static_cast<const uint16_t*>(data)[i]);
    case KernelScalar::bfloat16:
      return bfloat16BitsToFloat(static_cast<const uint16_t*>(data)[i]);
    case KernelScalar::uint8: return decodeE8M0(static_cast<const uint8_t*>(data)[i]);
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

}  // namespace tensor::detail
