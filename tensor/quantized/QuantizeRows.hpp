// Raw quantize and dequantize over caller memory: rows of values become packed codes plus
// per-group scales (and biases in affine mode), and back.
#pragma once

#include <cstdint>

#include "tensor/quantized/QuantizationMode.hpp"
#include "tensor/quantized/QuantizedProduct.hpp"

namespace tensor {

struct QuantizeLayout {
    QuantizationMode mode = QuantizationMode::affine;
    int groupSize = 64;
    int bits = 4;
    int64_t rows = 0;
    int64_t columns = 0;  // a multiple of groupSize
};

// Quantizes `rows` rows of `columns` values of format `valueType` (float32/float16/bfloat16).
// Affine scales and biases are written in valueType; microscaling scales as uint8 E8M0.
void quantizeRows(const QuantizeLayout& layout, const void* values, KernelScalar valueType, uint32_t* codes,
                  void* scales, void* biases);

// Dequantizes into `out` of format outType. Affine: scale*q + bias in scaleType, the product
// and the sum each rounded to it, then converted to outType. Microscaling: code value times
// the power-of-two scale in float32, rounded once to outType.
void dequantizeRows(const QuantizeLayout& layout, const uint32_t* codes, const void* scales, const void* biases,
                    KernelScalar scaleType, void* out, KernelScalar outType);

}  // namespace tensor
