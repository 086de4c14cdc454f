// Routed-expert tiles a test seeds: each layer's projections as float matrices MXFP4 holds exactly
// (snappedToMXFP4), lent to the routed step as canonical MXFP4 tiles in memory, with a hook that
// sees (and may fail) every projection lent and a count of the reads asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "experts/step/ExpertTiles.hpp"
#include "experts/testing/MXFP4ExpertStack.hpp"

namespace corvane::testing {

class MatrixExpertTiles : public RoutedExpertTiles {
public:
    // Expert e's `projection` in `layer` is experts[e], rows x columns values row-major; throws as
    // MXFP4ExpertStack does.
    void set(std::int64_t layer, ExpertProjection projection, std::int64_t rows, std::int64_t columns,
             const std::vector<std::vector<float>>& experts);
    // The same for every layer that has none of its own.
    void setEveryLayer(ExpertProjection projection, std::int64_t rows, std::int64_t columns,
                       const std::vector<std::vector<float>>& experts);

    // Called with the layer, the projection and the experts before their tiles are lent; what it
    // throws ends the lending.
    std::function<void(std::int64_t, ExpertProjection, const std::vector<std::int64_t>&)> onLend;
    // prefetchTiles calls so far.
    int prefetches = 0;

    // std::out_of_range for a layer and projection that were never set.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {
        ++prefetches;
    }
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;

private:
    static constexpr std::int64_t everyLayer = -1;
    const MXFP4ExpertStack& stack(std::int64_t layer, ExpertProjection projection) const;

    std::map<std::pair<std::int64_t, ExpertProjection>, MXFP4ExpertStack> stacks_;
};

}  // namespace corvane::testing
