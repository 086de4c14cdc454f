// The bound priced for the one-token step's arena of a V4.1 run: every intermediate of a block's
// recorded stages at once (the stream expansion's [M, M, H] products, then rows as wide as the
// widest of the flattened stream, the shared expert, the router and the routed experts' width).
#pragma once

#include <cstdint>

#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane {

// Saturates at UInt64.max (the plan's checked sum then refuses it by name).
std::uint64_t deepSeekV41StepArenaBytes(const DeepSeekV41Config& config);

}  // namespace corvane
