// The bound priced for the one-token step's arena of a V4.1 run: every intermediate of a block's
// recorded stages at once (four of the stream expansion's [M, M, H] products, and 64 float32 rows
// as wide as the widest of the flattened stream, the shared expert, the router and the routed
// experts' width: the bench preset lays out 1.0 MiB of the 1.3 MiB this prices).
#pragma once

#include <cstdint>

#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane {

// Saturates at UInt64.max (the plan's checked sum then refuses it by name).
std::uint64_t deepSeekV41StepArenaBytes(const DeepSeekV41Config& config);

}  // namespace corvane
