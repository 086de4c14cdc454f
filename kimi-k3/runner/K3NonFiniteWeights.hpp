// Finding the weight that made a K3 pass produce no finite logit: every dense weight the source
// serves (the embedding rows, each layer's attention and feed-forward halves, the final norm, its
// residual score and the output head) is read again and tested for NaN and infinity, in the order
// a pass reads them. Used only after such a failure, so its cost does not matter.
#pragma once

#include <optional>
#include <string>

#include "kimi-k3/model/K3WeightSource.hpp"

namespace corvane {

struct K3NonFiniteWeight {
    // The layer whose weights hold the value; absent for the globals.
    std::optional<std::int64_t> layer;
    // "embedding rows", "attention weights", "feed-forward weights", "final norm weight",
    // "final residual score" or "output head".
    std::string part;
};

// The first weight part holding a NaN or infinite value; absent when every dense weight is finite
// (the routed experts, served elsewhere, are not read).
std::optional<K3NonFiniteWeight> findNonFiniteWeight(K3WeightSource& source);

}  // namespace corvane
