// What every routed-expert source of a V4.1 block serves the routed-experts operator: the block's
// experts as the routed step's tiles (one MXFP4 tile per expert and projection: w1 and w3
// [inner, hidden], w2 [hidden, inner]; every projection of a set of experts handed over at once,
// each tile lent where its bytes are as soon as they are there), the reads of a later set ahead,
// and the routed sets cut into expert-major runs. Experts are indices within the block; the tiles
// are asked for under the source's layer.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"
#include "experts/step/ExpertTiles.hpp"

namespace corvane {

class DeepSeekV41RoutedExpertSource : public RoutedExpertTiles {
public:
    using Experts = std::vector<std::int64_t>;
    using RoutedSets = std::vector<Experts>;
    using Runs = DeepSeekV41ExpertStaging::Runs;

    // The layer the tiles are served as (the block's index where the source reads a model's block).
    virtual std::int64_t layer() const { return 0; }
    // As prefetchTiles of every projection, the reads as read-ahead: a later set's, which may wait
    // for room the read-ahead holds until they are asked for. Refuses an expert the block cannot
    // place before anything is read.
    virtual void readAhead(std::int64_t layer, const Experts& experts) = 0;
    // The routed sets (one per token) flattened and cut into runs of at most `width` distinct
    // experts, the experts of one tile together; counts each set's tile collisions where the source
    // keeps phase accounting.
    virtual Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) = 0;
};

}  // namespace corvane
