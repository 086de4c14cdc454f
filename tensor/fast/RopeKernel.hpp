// Raw rotary position embedding. x is viewed as (batch, heads, positions, width); row t of
// batch entry b sits at position p = scale * (t + offset[b]) and its first `dims` entries
// are rotated in pairs by angles p * invFreq[i]; the rest pass through. float32 arithmetic,
// one rounding per output.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/quantized/KernelScalar.hpp"

namespace tensor {

struct RopeLayout {
    int64_t batch = 1;
    int64_t heads = 1;
    int64_t positions = 1;
    int64_t width = 0;
    int dims = 0;
    bool traditional = false;  // pairs (2i, 2i+1) instead of (i, i + dims/2)
    float scale = 1.0f;
};

// inv_freq_i = base^(-i / (dims/2)).
std::vector<float> ropeInverseFrequencies(float base, int dims);

// offsets: one per batch entry (or a single one for all when offsetCount is 1).
void ropeRows(const RopeLayout& layout, const void* x, KernelScalar type, const int64_t* offsets, int64_t offsetCount,
              const float* inverseFrequencies, void* out);

}  // namespace tensor
