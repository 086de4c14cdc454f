// The routed experts' activation between their w1/w3 and w2 products, as a float loop over the
// products' float32 rows: the products rounded to the expert input's type, the clamped SwiGLU times
// the choice's routing weight, rounded again, then (under the reference switch) the FP8 round trip
// in blocks of 32. Element by element the same operations as the array expression of the ordinary
// forward, so the same values, without its intermediate arrays.
#pragma once

#include <cstddef>

namespace corvane::DeepSeekV41RoutedActivation {

struct Rows {
    const float* gate = nullptr;     // [rows, width] w1 products
    const float* up = nullptr;       // [rows, width] w3 products
    const float* weights = nullptr;  // [rows] routing weights
    float* out = nullptr;            // [rows, width] w2's input
    std::size_t width = 0;           // a multiple of 32
    float swiGLULimit = 0;           // no clamp when 0
    bool bfloat16 = true;            // the expert input's type: bfloat16, else float32
    bool referenceFP8 = true;        // the FP8 round trip before w2
};

// Writes out[i] for every i in [begin, end) of the flat rows. Each FP8 block is computed whole
// whatever part of it the range covers, so any split of the rows gives the same values. False when
// a block the FP8 round trip took held a value that was not finite (never without the round trip).
bool activate(const Rows& rows, std::size_t begin, std::size_t end);

// v rounded to bfloat16 (to nearest, ties to even) and widened back.
float roundedToBFloat16(float v);

}  // namespace corvane::DeepSeekV41RoutedActivation
