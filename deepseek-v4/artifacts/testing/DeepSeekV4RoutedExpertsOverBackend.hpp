// V4's routed-expert feed-forward as an array expression over a backend's projections (gate and up
// gathered per route, the clipped SwiGLU weighted by the routes, the down projection summed over
// the routes): the expression the tiled step's bits are held to in tests.
#pragma once

#include <cstdint>

#include "experts/testing/RoutedExpertBackend.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4RoutedExperts {

// input [tokens, hidden], one row of expert ids per token, routingWeights [tokens, routes] →
// [tokens, hidden], lazy. A limit of 0 switches the clipping off. Refusals are DeepSeekV4Error
// (experts): checkedRoutes's before the first backend call, then the checks of the backend's outputs.
tensor::array apply(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                    const tensor::array& routingWeights, RoutedExpertBackend& backend, float swiGLULimit);

}  // namespace corvane::DeepSeekV4RoutedExperts
