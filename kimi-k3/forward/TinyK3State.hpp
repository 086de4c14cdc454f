// The carried state of one K3 generation: per attention layer (0-based index) the KDA windows and
// recurrent matrices or the MLA latent cache. A forward call inserts or replaces the entry of every
// layer it runs; a new generation starts from an empty state.
#pragma once

#include <cstdint>
#include <map>

#include "kimi-k3/forward/K3LatentCache.hpp"
#include "kimi-k3/operators/K3KDA.hpp"

namespace corvane {

struct TinyK3State {
    std::map<std::int64_t, K3KDA::State> kda;
    std::map<std::int64_t, K3LatentCache> mla;
};

}  // namespace corvane
