// A routed-expert source over stacks of every expert of a block held in memory, one per
// projection: each expert a row block of its stacks, there at once. For experts kept whole in
// memory (benchmarks and tests of the products); runs are cut by expert id.
#pragma once

#include <map>

#include "deepseek-v41/experts/testing/DeepSeekV41InMemoryExpertSource.hpp"

namespace corvane {

class DeepSeekV41StackedExpertSource final : public DeepSeekV41InMemoryExpertSource {
public:
    // Refuses a map without all three projections or stacks of different expert counts.
    explicit DeepSeekV41StackedExpertSource(std::map<DeepSeekV41ExpertProjection, MXFP4Weights> stacks);

protected:
    std::optional<std::int64_t> expertCount() const override { return experts_; }
    MXFP4Weights matrix(std::int64_t expert, Projection projection) const override {
        return stacks_.at(projection).expert(expert);
    }

private:
    std::map<DeepSeekV41ExpertProjection, MXFP4Weights> stacks_;
    std::int64_t experts_ = 0;
};

}  // namespace corvane
