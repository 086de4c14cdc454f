// The routed-expert source of one V4.1 block unit whose experts stream through the artifact's shared
// expert tile pool. A request leases the experts' pool entries in tile order and gathers their packed
// and scale runs into one host buffer, which becomes the stack either copied (the pool's reusable
// scratch, copied again into arrays the tensor library owns) or adopted (a page-aligned buffer the
// arrays wrap without a copy, returned to the pool when both arrays are freed). It also schedules
// background reads, cuts routed sets into expert-major runs and counts tile collisions of routed sets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"

namespace corvane {

class DeepSeekV41PooledExpertSource final : public DeepSeekV41ProjectionScopedSource {
public:
    using Placement = std::function<DeepSeekV41ExpertPlacement(std::int64_t expert, DeepSeekV41ExpertProjection)>;
    using PairOf = std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t expert)>;
    // Run before every stack; whatever it throws fails the request.
    using OperandGuard = std::function<void()>;

    // Keeps an adopted buffer alive while either array over it lives: each array's release lowers
    // `holds`; the last one hands the buffer back to the pool (or frees it when the pool is gone).
    class AdoptedStack {
    public:
        explicit AdoptedStack(std::unique_ptr<AlignedBuffer> buffer);
        // Where the buffer goes once both arrays are freed; none: it is freed.
        void returnTo(std::weak_ptr<DeepSeekV41ExpertTilePool> pool);
        void release();

    private:
        std::mutex lock_;
        std::unique_ptr<AlignedBuffer> buffer_;
        std::int64_t holds_ = 2;
        std::weak_ptr<DeepSeekV41ExpertTilePool> pool_;
    };

    // The adopted buffer's layout: the packed region (n x packed bytes up to whole pages) followed by
    // the scale region (likewise).
    struct OperandLayout {
        std::int64_t packedRegionBytes = 0;
        std::int64_t scaleRegionBytes = 0;
        std::int64_t totalBytes = 0;
    };
    static OperandLayout operandLayout(std::int64_t experts, std::int64_t packedBytes, std::int64_t scaleBytes,
                                       std::int64_t pageSize);

    // Over a block unit: its name, placements and pairs.
    DeepSeekV41PooledExpertSource(std::shared_ptr<const DeepSeekV41BlockArtifact> block,
                                  std::shared_ptr<DeepSeekV41ExpertTilePool> pool, bool adoptsOperands,
                                  OperandGuard operandGuard = {});
    DeepSeekV41PooledExpertSource(std::string unitID, Placement placement, PairOf pairOf,
                                  std::shared_ptr<DeepSeekV41ExpertTilePool> pool, bool adoptsOperands,
                                  OperandGuard operandGuard = {});

    const std::string& unitID() const { return unitID_; }
    bool adoptsOperands() const { return adoptsOperands_; }
    const std::shared_ptr<DeepSeekV41ExpertTilePool>& pool() const { return pool_; }
    // The pool request of one expert's projection.
    DeepSeekV41ExpertTilePool::Request request(std::int64_t expert, DeepSeekV41ExpertProjection projection) const;

    MXFP4Weights makeStack(const Experts& experts, DeepSeekV41ExpertProjection projection, bool records);

    MXFP4Weights routedSetExpertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    void prefetch(const Experts& experts) override;
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;
    MXFP4Weights expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand routedSetGatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand gatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Projections scopedProjections() const override { return prefetchProjections_; }
    void setScopedProjections(Projections projections) override { prefetchProjections_ = std::move(projections); }

private:
    DeepSeekV41ExpertTilePool::Request requestFor(const DeepSeekV41ExpertPlacement& placement) const;
    MXFP4Weights adoptedStack(const Experts& experts, const std::vector<DeepSeekV41ExpertPlacement>& placements,
                              const std::vector<std::size_t>& order);
    MXFP4Weights copiedStack(const Experts& experts, const std::vector<DeepSeekV41ExpertPlacement>& placements,
                             const std::vector<std::size_t>& order);

    std::string unitID_;
    Placement placement_;
    PairOf pairOf_;
    std::shared_ptr<DeepSeekV41ExpertTilePool> pool_;
    bool adoptsOperands_ = false;
    OperandGuard operandGuard_;
    Projections prefetchProjections_{allDeepSeekV41ExpertProjections.begin(), allDeepSeekV41ExpertProjections.end()};
};

}  // namespace corvane
