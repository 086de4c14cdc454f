// The routed-expert source of one V4.1 block over the run's read pipeline: a fetch plans the reads
// of every asked expert (DeepSeekV41ExpertReadPlan) and submits them at once; its arrivals hand out
// each matrix as soon as all its reads landed (a whole tile's digest checked first), as arrays over
// the landed bytes that hold their reads. Projections the block keeps resident come from its
// resident stacks instead and are there at once. Routed sets are counted on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertReadPlan.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4ReadAccounting;

class DeepSeekV41StreamedExpertSource final : public DeepSeekV41RoutedExpertSource {
public:
    struct Options {
        // Whole tiles, each checked against its digest as it lands.
        bool verifiesTileDigests = false;
        // The priority of the block's expert reads.
        std::int64_t priority = 0;
        // Resident projections: a stack of every expert of the block.
        std::map<DeepSeekV41ExpertProjection, MXFP4Weights> resident;
        // Run before a fetch submits; whatever it throws ends it.
        std::function<void()> cancellationCheck;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting;
    };

    DeepSeekV41StreamedExpertSource(std::shared_ptr<DeepSeekV41BlockArtifact> block, Options options);

    const DeepSeekV41BlockArtifact& block() const { return *block_; }
    // The plan a fetch of `experts` reads by.
    DeepSeekV41ExpertReadPlan plan(const Experts& experts) const;

    std::unique_ptr<MatrixArrivals> fetchMatrices(const Experts& experts, bool ahead) override;
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;

private:
    std::shared_ptr<DeepSeekV41BlockArtifact> block_;
    Options options_;
    std::map<DeepSeekV41ExpertProjection, std::uint64_t> containerBytes_;
};

}  // namespace corvane
