// Where a K3 artifact's routed-expert tiles lie in its published layer streams: each expert's
// projection is tilesPerExpert MXFP4 row bands in its slot, read as one read per expert (all its
// bands) or one read per band, keyed by the first tile the read holds.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/pipelined/ExpertTileLocator.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "model-weights/reads/PipelineFiles.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {

class FlagshipTileLocator final : public ExpertTileLocator {
public:
    // `layers` must be indexed by layer number (layers[i].layer == i). Refusals (TinyK3Error
    // configuration): layers out of order; no layer with expert containers.
    FlagshipTileLocator(std::vector<FlagshipLayerStreams> layers, ExpertFetchGranularity granularity);

    bool serves(std::int64_t layer) const override;
    // MXFP4 in groups of 32, rows per tile from the container's header.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    // The selection's distinct experts in first-use order, each expert's read or reads in band
    // order; positions are the experts' indices in that order.
    std::vector<TileRead> reads(std::int64_t layer, ExpertProjection projection, const ExpertSelection& selection,
                                ReadPipeline& pipeline) override;

    // TinyK3Error configuration "layer <L> is outside this artifact".
    const FlagshipLayerStreams& layerStreams(std::int64_t layer) const;
    const std::vector<FlagshipLayerStreams>& layers() const noexcept { return layers_; }
    // The largest single read made.
    std::int64_t readBytes() const noexcept { return readBytes_; }

    // The distinct experts of a selection in first-use order. Refuses tokens with differing choice
    // counts.
    static std::vector<std::int64_t> distinctExperts(const ExpertSelection& selection);

private:
    const std::vector<FlagshipLayerStreams> layers_;
    const ExpertFetchGranularity granularity_;
    std::int64_t readBytes_ = 0;
    PipelineFiles files_;
};

}  // namespace corvane
