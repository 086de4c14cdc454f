// The routed-expert source of a block some of whose projections are resident: requests for a
// resident projection go to a slab source over the block's resident slab pool, all others to the
// artifact's streaming source; each delegate prefetches only the projections routed to it.
#pragma once

#include <memory>
#include <set>

#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41SlabExpertSource.hpp"

namespace corvane {

class DeepSeekV41SplitExpertSource final : public DeepSeekV41RoutedExpertSource {
public:
    // Narrows the resident source's prefetches to `residentProjections` and the streamed source's to
    // the others (gate, down, up order). Refuses an empty resident set.
    DeepSeekV41SplitExpertSource(std::shared_ptr<DeepSeekV41SlabExpertSource> resident,
                                 std::set<DeepSeekV41ExpertProjection> residentProjections,
                                 std::shared_ptr<DeepSeekV41ProjectionScopedSource> streamed);

    const std::set<DeepSeekV41ExpertProjection>& residentProjections() const { return residentProjections_; }

    MXFP4Weights routedSetExpertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    // The resident source first (its error stops here), then the streamed one when it has projections.
    void prefetch(const Experts& experts) override;
    // Through the resident source when gate is resident, else the streamed one.
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;
    MXFP4Weights expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand routedSetGatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand gatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;

private:
    DeepSeekV41RoutedExpertSource& route(DeepSeekV41ExpertProjection projection) const;

    std::shared_ptr<DeepSeekV41SlabExpertSource> resident_;
    std::shared_ptr<DeepSeekV41ProjectionScopedSource> streamed_;
    std::set<DeepSeekV41ExpertProjection> residentProjections_;
};

}  // namespace corvane
