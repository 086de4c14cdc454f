// The experts routing chose for a block of tokens, as the routed-expert tile sources and layers
// name them.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

// One inner list per token with the ids of the experts routing chose for it; every inner list has
// the same length k (the first row's).
using ExpertSelection = std::vector<std::vector<std::int64_t>>;

}  // namespace corvane
