/*
 * Maps each layer to the container set that holds it and plans the file reads that bring selected
 * experts in. The constructor checks the format and builds the map, so later calls can rely on
 * fixed MXFP4 sizes. reads takes the tiles a selection touches from scheduleTiles, then makes one
 * whole-tile read for each, with the byte positions of the selected experts inside it. Containers
 * are found by layer and projection, and an unknown layer throws.
 */
#include "experts/pipelined/ContainerTileLocator.hpp"

#include <algorithm>
#include <string>

#include "experts/backend/CanonicalMXFP4.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {

ContainerTileLocator::ContainerTileLocator(std::vector<std::shared_ptr<const RoutedExpertContainers>> containers,
                                           FileOf fileOf)
    : fileOf_(std::move(fileOf)) {
    if (containers.empty()) throw TinyK3Error::configuration("a pipelined expert backend needs containers");
    std::int64_t widestTile = 0;
    for (const auto& set : containers) {
        if (!set) throw TinyK3Error::configuration("a pipelined expert backend needs containers");
        requireCanonicalMXFP4(*set);
        for (const auto& [key, entry] : set->entries()) {
            widestTile = std::max(widestTile, entry.layout().tileStride);
            const auto found = containers_.find(entry.layer());
            // One set may list a layer under several entries; a second, different set for that
            // layer would be ambiguous and is refused.
            if (found != containers_.end() && found->second != set) {
                throw TinyK3Error::configuration("layer " + std::to_string(entry.layer()) +
                                                 " has two expert container sets");
            }
            containers_.emplace(entry.layer(), set);
        }
    }
    // The width is still 0 when the sets hold no entries, so that case is refused here too.
    if (widestTile < 1) throw TinyK3Error::configuration("expert containers describe a zero-byte tile");
}

const RoutedExpertContainers& ContainerTileLocator::containers(std::int64_t layer) const {
    const auto found = containers_.find(layer);
    if (found == containers_.end()) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " has no expert containers here");
    }
    return *found->second;
}

ExpertTileFormat ContainerTileLocator::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    const RoutedExpertContainers::Entry& entry = containers(layer).container(layer, projection);
    ExpertTileFormat format;
    // Fixed values, not read from the entry, since the constructor admits canonical MXFP4 alone;
    // reads depends on the same 4 bits and groups of 32.
    format.mode = tensor::QuantizationMode::mxfp4;
    format.bits = 4;
    format.groupSize = 32;
    format.rowsPerTile = entry.rowsPerExpert();
    format.tilesPerExpert = 1;
    format.inFeatures = entry.inFeatures();
    return format;
}

std::vector<ExpertTileLocator::TileRead> ContainerTileLocator::reads(std::int64_t layer, ExpertProjection projection,
                                                                     const ExpertSelection& selection,
                                                                     ReadPipeline& pipeline) {
    const RoutedExpertContainers::Entry& entry = containers(layer).container(layer, projection);
    const TileSchedule schedule = scheduleTiles(entry, selection);
    const ReadFileId file =
        fileOf_ ? fileOf_(entry)
                : files_.file(pipeline, entry.path(), [&entry] { return entry.fileAccess().open(entry.path()); });
    // Canonical MXFP4 (checked at construction): an expert's codes are rows x inFeatures / 2 bytes
    // and its scales rows x inFeatures / 32, the tile's experts one after another in each part.
    const auto codeBytes = static_cast<std::size_t>(entry.rowsPerExpert() * (entry.inFeatures() / 2));
    const auto scaleBytes = static_cast<std::size_t>(entry.rowsPerExpert() * (entry.inFeatures() / 32));
    const auto scaleOffset = static_cast<std::size_t>(entry.layout().scaleOffsetInTile);
    std::vector<TileRead> reads;
    reads.reserve(schedule.tiles.size());
    for (std::size_t slot = 0; slot < schedule.tiles.size(); ++slot) {
        const std::int64_t tile = schedule.tiles[slot];
        TileRead read{
            tile, file, entry.layout().tileOffset(tile), static_cast<std::uint64_t>(entry.layout().tileStride), {}};
        for (std::size_t p = 0; p < schedule.masks[slot].size(); ++p) {
            // p is a place in the selection, and the mask tells whether that expert lies in this
            // tile; the band below is 0 because tileFormat gives one tile per expert.
            if (!schedule.masks[slot][p]) continue;
            const auto local = static_cast<std::size_t>(schedule.localIndices[slot][p]);
            read.tiles.push_back({p, 0, local * codeBytes, scaleOffset + local * scaleBytes});
        }
        reads.push_back(std::move(read));
    }
    return reads;
}

}  // namespace corvane
