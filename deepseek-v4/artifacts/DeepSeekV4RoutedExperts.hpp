// The routed-expert feed-forward of a V4 layer, computed from expert tiles in place through the
// routed step for one token or a block: gate and up projections, the clipped SwiGLU weighted by
// the routes, the down projection summed over the routes.
#pragma once

#include <cstdint>

#include "experts/backend/ExpertSelection.hpp"
#include "experts/step/RoutedExpertStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4RoutedExperts {

// The refusals of the routed experts' arguments, DeepSeekV4Error (experts): input [tokens, hidden]
// with tokens >= 1, one equally long row of expert ids per token, routingWeights [tokens, routes],
// a finite nonnegative SwiGLU limit, a work count an int holds. Returns the routes per token.
std::int64_t checkedRoutes(const tensor::array& input, const ExpertSelection& expertIDs,
                           const tensor::array& routingWeights, float swiGLULimit);

// input [tokens, hidden] (bfloat16 or float32), one row of expert ids per token, routingWeights
// [tokens, routes] → [tokens, hidden] float32, evaluated, computed by `step` from `tiles` in
// place: grouped w1 and w3 over every route, the clipped SwiGLU times the route's weight (rounded
// to the input's type, as an array expression's cast does), grouped w2, and the sum over the
// routes in the library's reduction order. A limit of 0 switches the clipping off. The step's
// scratch holds the block's products after the call (a step made for the call gives them back).
// Refusals (DeepSeekV4Error, experts) as checkedRoutes's, another input type, and tiles whose
// projections do not chain over the input's rows, all before the first read; the tiles' and the
// kernels' errors pass through.
tensor::array applyStep(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                        const tensor::array& routingWeights, RoutedExpertTiles& tiles, RoutedExpertStep& step,
                        float swiGLULimit);

}  // namespace corvane::DeepSeekV4RoutedExperts
