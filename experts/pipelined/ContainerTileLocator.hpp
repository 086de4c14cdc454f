// The tiles of routed-expert containers (canonical MXFP4, each tile holding several experts'
// whole projection) as the pipelined tile source reads them: one read per tile serving the
// selection, keyed by the tile's index, each selected expert's codes and scales at its place in
// the tile. One locator serves every layer of the container sets it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/pipelined/ExpertTileLocator.hpp"
#include "model-weights/reads/PipelineFiles.hpp"

namespace corvane {

class ContainerTileLocator final : public ExpertTileLocator {
public:
    // The pipeline's file for a container; absent: each container file is registered at its first
    // read, opened through the entry's file access.
    using FileOf = std::function<ReadFileId(const RoutedExpertContainers::Entry& entry)>;

    // Throws TinyK3Error (configuration) for no containers, a layer given twice, a zero-byte tile or
    // a container that is not canonical MXFP4.
    ContainerTileLocator(std::vector<std::shared_ptr<const RoutedExpertContainers>> containers, FileOf fileOf = {});

    bool serves(std::int64_t layer) const override { return containers_.contains(layer); }
    // Canonical MXFP4, one tile per expert's projection.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    std::vector<TileRead> reads(std::int64_t layer, ExpertProjection projection, const ExpertSelection& selection,
                                ReadPipeline& pipeline) override;

    // The containers serving `layer`; TinyK3Error (configuration) when none does.
    const RoutedExpertContainers& containers(std::int64_t layer) const;

private:
    std::map<std::int64_t, std::shared_ptr<const RoutedExpertContainers>> containers_;
    const FileOf fileOf_;
    PipelineFiles files_;
};

}  // namespace corvane
