// What every routed-expert source of a V4.1 block serves the routed-experts operator: expert stacks
// and gather operands per projection (with or without counting the routed set), background reads
// ahead of use, and expert-major runs; and the refinement whose served projections its owner can
// narrow. Experts are indices within the block; duplicates are allowed and each gets its own row.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"
#include "deepseek-v41/experts/DeepSeekV41GatherOperand.hpp"

namespace corvane {

class DeepSeekV41RoutedExpertSource {
public:
    using Experts = std::vector<std::int64_t>;
    using RoutedSets = std::vector<Experts>;
    using Runs = DeepSeekV41ExpertStaging::Runs;
    using Operand = std::shared_ptr<const DeepSeekV41GatherOperand>;

    virtual ~DeepSeekV41RoutedExpertSource() = default;

    // A stack whose row block i is experts[i] (a single matrix may answer one expert); counts the
    // routed set on a gate request where the source keeps phase accounting.
    virtual MXFP4Weights routedSetExpertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) = 0;
    // Starts background reads of the experts' tiles for the projections the source prefetches.
    virtual void prefetch(const Experts& experts) = 0;
    // The routed sets (one per token) flattened and cut into runs of at most `width` distinct
    // experts, the experts of one tile together; whether each set is counted is the source's choice.
    virtual Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) = 0;
    // As routedSetExpertStacks, never counting.
    virtual MXFP4Weights expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) = 0;
    // An operand of experts.size() positions, position i = experts[i]; counts as slot 1 does.
    virtual Operand routedSetGatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) = 0;
    // As routedSetGatherOperand, never counting.
    virtual Operand gatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) = 0;
};

// A source whose owner chooses the projections it serves and prefetches.
class DeepSeekV41ProjectionScopedSource : public DeepSeekV41RoutedExpertSource {
public:
    using Projections = std::vector<DeepSeekV41ExpertProjection>;

    virtual Projections scopedProjections() const = 0;
    virtual void setScopedProjections(Projections projections) = 0;
};

}  // namespace corvane
