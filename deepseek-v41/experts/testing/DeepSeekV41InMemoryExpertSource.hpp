// A routed-expert source over expert matrices held in memory (benchmarks and tests of the
// products): every asked expert's matrix of a projection lent where it lies, w1's in the groups of
// positions `lendingOrder` cuts a request into (as a streamed source's reads land; all at once by
// default), w3's and w2's at once (by then every read is there); what was asked is logged, and
// runs are cut by expert id.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"

namespace corvane {

class DeepSeekV41InMemoryExpertSource : public DeepSeekV41RoutedExpertSource {
public:
    using Projection = DeepSeekV41ExpertProjection;
    using LendingOrder = std::function<std::vector<std::vector<std::size_t>>(std::size_t count)>;

    // The sets handed over so far (prefetchTiles and readAhead), in order, and whether each was
    // read ahead.
    std::vector<Experts> fetches;
    std::vector<bool> aheadFlags;
    // The groups of positions a request's w1 tiles are lent in; absent: one group.
    LendingOrder lendingOrder;

    // Expert 0's shape of the projection.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    // Logged, and the experts checked (expertCount).
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const Experts& experts) override;
    void readAhead(std::int64_t layer, const Experts& experts) override;
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const Experts& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;

    static Projection v41Projection(ExpertProjection projection);

protected:
    // The experts held: 0..<expertCount. Absent: not checked.
    virtual std::optional<std::int64_t> expertCount() const { return std::nullopt; }
    // Expert `expert`'s matrix of `projection`.
    virtual MXFP4Weights matrix(std::int64_t expert, Projection projection) const = 0;
    // The matrix lent at `position` of a request: its own expert's by default.
    virtual MXFP4Weights lentMatrix(const Experts& experts, std::size_t position, Projection projection) const {
        return matrix(experts.at(position), projection);
    }

private:
    void handOver(const Experts& experts, bool ahead);
};

}  // namespace corvane
