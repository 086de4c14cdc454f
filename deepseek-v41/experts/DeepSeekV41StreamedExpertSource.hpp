// The routed-expert source of one V4.1 block over the run's read pipeline: the pipelined tile
// source over the block's tile locator (DeepSeekV41TileLocator), one submission a set of experts
// (every projection's reads, gate and up before down, at the block's priority), each tile lent as
// soon as its reads landed (a whole tile's digest checked first) and each read given back once its
// tiles' products ran; projections the block keeps resident come from its resident stacks, no
// read. The waits go to the phase accounting (expertIOWait), the landed bytes to the read
// accounting; routed sets are counted on the way.
#pragma once

#include <cstdint>
#include <memory>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertReadPlan.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41TileLocator.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4ReadAccounting;

class DeepSeekV41StreamedExpertSource final : public DeepSeekV41RoutedExpertSource {
public:
    // Where the tiles are (the locator's options), and how they are read and accounted.
    struct Options : DeepSeekV41TileLocator::Options {
        // The priority of the block's expert reads.
        std::int64_t priority = 0;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting;
    };

    // The block's experts served as layer `layer` (the block's index in its model).
    DeepSeekV41StreamedExpertSource(std::shared_ptr<DeepSeekV41BlockArtifact> block, Options options,
                                    std::int64_t layer = 0);

    // The plan the streamed projections of `experts` are read by.
    DeepSeekV41ExpertReadPlan plan(const Experts& experts) const { return locator_->plan(experts); }

    std::int64_t layer() const override { return layer_; }
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const Experts& experts) override;
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const Experts& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;
    void readAhead(std::int64_t layer, const Experts& experts) override;
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;

private:
    // The pipelined tile source the tiles are read through.
    PipelinedRoutedExpertBackend& backend();

    std::shared_ptr<DeepSeekV41BlockArtifact> block_;
    std::int64_t layer_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    std::shared_ptr<DeepSeekV41TileLocator> locator_;
    std::int64_t priority_ = 0;
    std::shared_ptr<PipelinedTileAccount> account_;
    std::unique_ptr<PipelinedRoutedExpertBackend> backend_;
};

}  // namespace corvane
