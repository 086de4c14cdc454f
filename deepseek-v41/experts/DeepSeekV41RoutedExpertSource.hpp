// What every routed-expert source of a V4.1 block serves the routed-experts operator: the reads of
// a set of experts handed over at once, and each expert's projection matrices handed out as soon as
// each is there, in the order they arrive, as one-expert MXFP4 weights the products read in place;
// and the routed sets cut into expert-major runs. Experts are indices within the block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"

namespace corvane {

class DeepSeekV41RoutedExpertSource {
public:
    using Experts = std::vector<std::int64_t>;
    using RoutedSets = std::vector<Experts>;
    using Runs = DeepSeekV41ExpertStaging::Runs;

    // One matrix of a fetch, [rows, columns]. Where the source streams, the arrays lie over the
    // bytes where their reads landed and hold those reads while they live.
    struct ArrivedMatrix {
        std::size_t position = 0;  // into the experts asked
        DeepSeekV41ExpertProjection projection = DeepSeekV41ExpertProjection::gate;
        MXFP4Weights weights;
    };
    class MatrixArrivals {
    public:
        virtual ~MatrixArrivals() = default;
        // Every matrix of the fetch whose reads landed and that was not handed out yet: at least
        // one, waiting for it; none once all were handed out. A failed read's error passes through.
        virtual std::vector<ArrivedMatrix> next() = 0;
    };

    virtual ~DeepSeekV41RoutedExpertSource() = default;

    // Hands over the reads of `experts` (distinct, in the order they are needed) at once, the gate
    // and up matrices' before any down matrix's, and hands each matrix out as soon as its own reads
    // landed. `ahead`: a later set's reads, which may wait for room the read-ahead holds until they
    // are asked for. Refuses an expert the block cannot place before anything is read.
    virtual std::unique_ptr<MatrixArrivals> fetchMatrices(const Experts& experts, bool ahead) = 0;
    // The routed sets (one per token) flattened and cut into runs of at most `width` distinct
    // experts, the experts of one tile together; counts each set's tile collisions where the source
    // keeps phase accounting.
    virtual Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) = 0;
};

}  // namespace corvane
