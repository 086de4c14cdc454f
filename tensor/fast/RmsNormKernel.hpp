// Raw RMS normalisation over the last axis: y = w * round(x / sqrt(mean(x^2) + eps)), with
// float32 arithmetic, the normalised value rounded to the element format before the weight
// multiplies it (and rounded again after).
#pragma once

#include <cstdint>

#include "tensor/quantized/KernelScalar.hpp"

namespace tensor {

// x, weight (optional, `columns` values) and out share one element format.
void rmsNormRows(const void* x, const void* weight, KernelScalar type, int64_t rows, int64_t columns, float eps,
                 void* out);

}  // namespace tensor
