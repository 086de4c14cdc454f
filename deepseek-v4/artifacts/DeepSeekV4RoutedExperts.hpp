// The routed-expert feed-forward of a V4 layer: gate and up projections gathered through an expert
// backend, the clipped SwiGLU weighted by the routes, the down projection summed over the routes;
// the same from expert tiles in place through the routed step, for one token or a block.
#pragma once

#include <cstdint>

#include "experts/backend/RoutedExpertBackend.hpp"
#include "experts/step/RoutedExpertStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4RoutedExperts {

// input [tokens, hidden], one row of expert ids per token, routingWeights [tokens, routes] →
// [tokens, hidden], lazy. A limit of 0 switches the clipping off. Refusals are DeepSeekV4Error
// (experts), all before the first backend call except the checks of the backend's outputs.
tensor::array apply(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                    const tensor::array& routingWeights, RoutedExpertBackend& backend, float swiGLULimit);

// The same value for one token or a prompt's block of tokens (input bfloat16 or float32),
// evaluated, computed by `step` from `tiles` in place: grouped w1 and w3 over every route, the
// clipped SwiGLU times the route's weight (rounded to the input's type, as the array expression's
// cast does), grouped w2, and the sum over the routes in the library's reduction order, so the bits
// equal apply's. The step's scratch holds the block's products after the call (a step made for the
// call gives them back). Refusals as apply's, another input type, and tiles whose projections do not
// chain over the input's rows, all before the first read; the tiles' and the kernels' errors pass
// through.
tensor::array applyStep(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                        const tensor::array& routingWeights, RoutedExpertTiles& tiles, RoutedExpertStep& step,
                        float swiGLULimit);

// out[i] = min(max(u, -limit), limit) · (g · sigmoid(g)) · weight with g = min(gate, limit) (no
// clipping for a limit of 0), in the array expression's order of operations.
void clippedSwiGLUValues(const float* gate, const float* up, float* out, std::size_t count, float weight,
                         float swiGLULimit);

}  // namespace corvane::DeepSeekV4RoutedExperts
