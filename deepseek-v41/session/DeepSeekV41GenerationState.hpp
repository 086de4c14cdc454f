// One V4.1 sequence's generation state: the blocks' caches, the shared attention runtime, the
// Engram index state, the ids fed and the prompt-block layout. Passes advance it; the session-state
// file stores it and reads it back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionFormat.hpp"

namespace corvane {

// One sequence's state. `shared` and `engramIndices` are shared references, as the passes write
// them in place.
struct DeepSeekV41GenerationState {
    std::vector<DeepSeekV41AttentionCaches> caches;
    std::shared_ptr<DeepSeekV41SharedAttentionRuntime> shared;
    std::shared_ptr<DeepSeekV41EngramIndexSource> engramIndices;
    std::int64_t nextPosition = 0;
    std::int64_t positionLimit = 0;
    std::vector<std::int64_t> consumedTokenIDs;
    std::int64_t firstBlockTokenCount = 0;
    std::int64_t prefillPassTokenCount = 0;
    std::vector<DeepSeekV41LaterBlock> laterBlockSpans;
    // False once a pass failed after it began changing the state (the hasher consumed the pass's
    // ids, some blocks' caches were replaced): the state no longer matches its position, so no
    // further pass or session write takes it.
    bool usable = true;

    // Empties the caches, ids and spans and zeroes the counters; shared, engramIndices,
    // positionLimit and usable remain. A cleared state is not prefilled.
    void clear();
    // At least one id fed and one cache per block of `layers`.
    bool isPrefilled(std::int64_t layers) const;
};

}  // namespace corvane
