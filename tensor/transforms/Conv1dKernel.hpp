// Raw one-dimensional convolution, channels last: x (N, L, C_in), w (C_out, K, C_in/groups),
// out (N, L_out, C_out). Cross-correlation with zero padding, float32 accumulation and one
// rounding to the element format (x, w and out share it).
#pragma once

#include <cstdint>

#include "tensor/quantized/KernelScalar.hpp"

namespace tensor {

struct Conv1dLayout {
    int64_t batch = 1;
    int64_t length = 0;
    int64_t inChannels = 0;
    int64_t outChannels = 0;
    int64_t kernel = 1;
    int64_t stride = 1;
    int64_t padding = 0;
    int64_t dilation = 1;
    int64_t groups = 1;

    int64_t outLength() const { return (length + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1; }
};

void conv1dRows(const Conv1dLayout& layout, const void* x, const void* w, KernelScalar type, void* out);

}  // namespace tensor
