// The activation DeepSeek's V4 and V4.1 routed experts apply between their w1/w3 and w2 products,
// as a float loop over the products' float32 rows: the products (rounded to bfloat16 where the
// family's expressions round them), the clipped SwiGLU times the choice's routing weight, rounded
// again, then (under V4.1's reference switch) the FP8 round trip in blocks of 32. Element by
// element the same operations as the families' array expressions, so the same values, without
// their intermediate arrays; and the routed step's activation that runs it over a block's rows.
#pragma once

#include <atomic>
#include <cstddef>

#include "experts/step/RoutedExpertStep.hpp"

namespace corvane::RoutedSwiGLURows {

struct Rows {
    const float* gate = nullptr;     // [rows, width] w1 products
    const float* up = nullptr;       // [rows, width] w3 products
    const float* weights = nullptr;  // [rows] routing weights
    float* out = nullptr;            // [rows, width] w2's input
    std::size_t width = 0;           // a multiple of 32
    float swiGLULimit = 0;           // no clamp when 0
    bool bfloat16 = true;            // the result (and the FP8 round trip's) rounded to bfloat16
    bool bfloat16Products = true;    // the products rounded to bfloat16 before the activation
    bool referenceFP8 = true;        // the FP8 round trip before w2
};

// Writes out[i] for every i in [begin, end) of the flat rows. Each FP8 block is computed whole
// whatever part of it the range covers, so any split of the rows gives the same values. False when
// a block the FP8 round trip took held a value that was not finite (never without the round trip).
bool activate(const Rows& rows, std::size_t begin, std::size_t end);

// v rounded to bfloat16 (to nearest, ties to even) and widened back.
float roundedToBFloat16(float v);

// The routed step's activation of `shape`'s rows (its gate, up, weights and out are the step's):
// each row weighted by routeWeights[its place]; a non-finite FP8 round-trip input clears `finite`
// when given. routeWeights (and finite) must outlive the step's call.
RoutedExpertStep::Activation stepActivation(const float* routeWeights, const Rows& shape,
                                            std::atomic<bool>* finite = nullptr);

}  // namespace corvane::RoutedSwiGLURows
