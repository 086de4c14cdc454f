// The routed-expert source of one V4.1 block unit over an expert slab pool: gather operands read
// the pool's slab in place through slab rows, plain stacks are copied out of it, prefetches fill
// slots ahead on the pool's queue, and routed sets are counted on gate requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"

namespace corvane {

class DeepSeekV41SlabExpertSource final : public DeepSeekV41ProjectionScopedSource {
public:
    // The block's placement of an expert's matrix of a projection; may throw.
    using Placement = std::function<DeepSeekV41ExpertPlacement(std::int64_t expert, DeepSeekV41ExpertProjection)>;
    // Called before every gather operand is built (the run's cancellation check); may throw.
    using OperandGuard = std::function<void()>;

    DeepSeekV41SlabExpertSource(std::string unitID, std::shared_ptr<DeepSeekV41ExpertSlabPool> pool,
                                OperandGuard operandGuard, Placement placement);

    const std::string& unitID() const { return unitID_; }
    const std::shared_ptr<DeepSeekV41ExpertSlabPool>& pool() const { return pool_; }

    MXFP4Weights routedSetExpertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    void prefetch(const Experts& experts) override;
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;
    MXFP4Weights expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand routedSetGatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand gatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;

    Projections scopedProjections() const override { return prefetchProjections_; }
    void setScopedProjections(Projections projections) override { prefetchProjections_ = std::move(projections); }

private:
    DeepSeekV41ExpertSlabPool::Request request(std::int64_t expert, DeepSeekV41ExpertProjection projection) const;
    Operand makeOperand(const Experts& experts, DeepSeekV41ExpertProjection projection, bool recording);
    MXFP4Weights makeStack(const Experts& experts, DeepSeekV41ExpertProjection projection);

    std::string unitID_;
    std::shared_ptr<DeepSeekV41ExpertSlabPool> pool_;
    Placement placement_;
    OperandGuard operandGuard_;
    Projections prefetchProjections_;
};

}  // namespace corvane
