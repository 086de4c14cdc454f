// The routed-expert half of a DeepSeek V4 feed-forward: the gate and up gathers through a
// routed-expert backend, the clipped SwiGLU weighted by the routing weights, the down gather and
// the sum over each token's routes. Three backend calls per pass whatever the batch.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/backend/RoutedExpertBackend.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4RoutedExpertCompute {

// input [T, H], one row of R expert ids per token, routingWeights [T, R] → [T, H] in the down
// projection's dtype. A limit above 0 clamps the gate from above and up on both sides; 0 (either
// sign) clamps nothing. Throws DeepSeekV4Error (experts) for shape and limit violations before any
// backend call; the backend's errors pass through. Evaluates nothing.
tensor::array apply(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                    const tensor::array& routingWeights, RoutedExpertBackend& backend, float swiGLULimit);

}  // namespace corvane::DeepSeekV4RoutedExpertCompute
