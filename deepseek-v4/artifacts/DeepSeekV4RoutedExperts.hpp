// The routed-expert feed-forward of a V4 layer: gate and up projections gathered through an expert
// backend, the clipped SwiGLU weighted by the routes, the down projection summed over the routes.
#pragma once

#include <cstdint>

#include "experts/backend/RoutedExpertBackend.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4RoutedExperts {

// input [tokens, hidden], one row of expert ids per token, routingWeights [tokens, routes] →
// [tokens, hidden], lazy. A limit of 0 switches the clipping off. Refusals are DeepSeekV4Error
// (experts), all before the first backend call except the checks of the backend's outputs.
tensor::array apply(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                    const tensor::array& routingWeights, RoutedExpertBackend& backend, float swiGLULimit);

}  // namespace corvane::DeepSeekV4RoutedExperts
