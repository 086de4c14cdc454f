// The routed-expert backend that holds every tile of its container set in memory for its whole
// life and reads nothing during projections or while it lends its tiles: tests hold the streamed
// backends to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "experts/testing/ResidentTiles.hpp"
#include "experts/testing/RoutedExpertBackend.hpp"

namespace corvane {

class ResidentRoutedExpertBackend : public RoutedExpertBackend, public RoutedExpertTiles {
public:
    // Reads every container through its entry's file access (each descriptor closed after its
    // tiles are read, also on failure). tilesPerDispatch below 1 counts as 1. Refuses containers
    // that are not canonical MXFP4; open, read, truncation and conversion errors propagate and no
    // backend is made.
    ResidentRoutedExpertBackend(std::shared_ptr<const RoutedExpertContainers> containers,
                                std::int64_t tilesPerDispatch);

    // The batched gather over the container's resident stack, evaluated once: with every tile in
    // memory there is nothing to release between dispatch groups, so all the selected experts go
    // through one quantized gather whatever tilesPerDispatch is (which gives the same bits).
    tensor::array runProjection(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                                const ExpertSelection& selection) override;
    // Nothing to read ahead.
    void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                  const ExpertSelection& selection) override;

    // RoutedExpertTiles: canonical MXFP4, an expert's projection one tile in its resident stack
    // (where its container serves it from), every tile of a request in one group, nothing to read
    // ahead. TinyK3Error for a layer or projection without a container or an expert it lacks.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {}
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;

    std::int64_t tilesPerDispatch() const { return tilesPerDispatch_; }
    const RoutedExpertContainers& containers() const { return *containers_; }
    // Every expert of a layer's projection container in tile order, tile t's experts from
    // t x expertsPerTile on: the memory the projections read. TinyK3Error when there is none.
    const MXFP4Weights& residentStack(std::int64_t layer, ExpertProjection projection) const;

private:
    std::shared_ptr<const RoutedExpertContainers> containers_;
    std::int64_t tilesPerDispatch_;
    // Per container key. Not changed after construction.
    std::map<std::string, ResidentContainer> resident_;
};

}  // namespace corvane
