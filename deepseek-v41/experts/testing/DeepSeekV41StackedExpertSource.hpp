// A routed-expert source over stacks of every expert of a block held in memory, one per
// projection: a fetch is there at once, each expert a row block of its stacks. For experts kept
// whole in memory (benchmarks and tests of the products); runs are cut by expert id.
#pragma once

#include <map>

#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"

namespace corvane {

class DeepSeekV41StackedExpertSource final : public DeepSeekV41RoutedExpertSource {
public:
    // Refuses a map without all three projections or stacks of different expert counts.
    explicit DeepSeekV41StackedExpertSource(std::map<DeepSeekV41ExpertProjection, MXFP4Weights> stacks);

    std::int64_t expertCount() const { return experts_; }
    // Fetches so far, and the experts they asked for, in order.
    const std::vector<Experts>& fetches() const { return fetches_; }

    std::unique_ptr<MatrixArrivals> fetchMatrices(const Experts& experts, bool ahead) override;
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;

private:
    std::map<DeepSeekV41ExpertProjection, MXFP4Weights> stacks_;
    std::int64_t experts_ = 0;
    std::vector<Experts> fetches_;
};

}  // namespace corvane
