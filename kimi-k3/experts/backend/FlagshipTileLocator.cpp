/*
 * Turns a layer, a projection and a selection of experts into the reads that bring in those
 * experts' tiles. The constructor checks the layer list and works out the largest read once. After
 * that, reads() looks up the layer, reduces the selection to distinct experts, resolves their
 * slots, gets the container's file id and builds the list. The position stored in each tile is an
 * index into the order distinctExperts gives, so whoever matches tiles to experts must use that
 * same order.
 */
#include "kimi-k3/experts/backend/FlagshipTileLocator.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {

using std::to_string;

// The first token sets the count that all the others must match. {{5, 2}, {2, 7}} gives {5, 2, 7},
// while {{5, 2}, {7}} is refused at token 1. An empty selection gives an empty list.
std::vector<std::int64_t> FlagshipTileLocator::distinctExperts(const ExpertSelection& selection) {
    const std::size_t perToken = selection.empty() ? 0 : selection.front().size();
    std::vector<std::int64_t> experts;
    std::set<std::int64_t> seen;
    for (std::size_t t = 0; t < selection.size(); ++t) {
        if (selection[t].size() != perToken) {
            throw TinyK3Error::configuration("token " + to_string(t) + " selects " + to_string(selection[t].size()) +
                                             " experts where the first token selects " + to_string(perToken));
        }
        for (const std::int64_t expert : selection[t]) {
            // The set only answers whether the expert was seen before; the vector keeps the order,
            // which the set would lose by sorting.
            if (seen.insert(expert).second) experts.push_back(expert);
        }
    }
    return experts;
}

FlagshipTileLocator::FlagshipTileLocator(std::vector<FlagshipLayerStreams> layers, ExpertFetchGranularity granularity)
    : layers_(std::move(layers)), granularity_(granularity) {
    // Every later lookup indexes the list by layer number: a gap or a repeat would serve one layer
    // another layer's experts.
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        if (layers_[i].layer != static_cast<std::int64_t>(i)) {
            throw TinyK3Error::configuration("the layers must be listed by layer number, 0 to " +
                                             to_string(layers_.size() - 1) + " each once; position " + to_string(i) +
                                             " holds layer " + to_string(layers_[i].layer));
        }
    }
    // Found once here, since the layers and the granularity are const and the answer cannot change
    // later. Layers without expert containers are legal and add nothing, but at least one layer
    // must have them; an empty layer list is refused by that same test.
    std::uint64_t largestRead = 0;
    bool anyContainers = false;
    for (const auto& layer : layers_) {
        if (layer.containers.empty()) continue;
        anyContainers = true;
        largestRead = std::max(largestRead, layer.maximumReadBytes(granularity_));
    }
    if (!anyContainers) throw TinyK3Error::configuration("no layer in this artifact has expert containers");
    // Compared while still unsigned: after the cast, a value past the signed maximum would come
    // out negative.
    if (largestRead > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw TinyK3Error::configuration("the largest expert read of " + to_string(largestRead) +
                                         " does not fit a signed count");
    }
    readBytes_ = static_cast<std::int64_t>(largestRead);
}

// Negative numbers are refused before the cast to an unsigned index, which would turn -1 into a
// huge position.
const FlagshipLayerStreams& FlagshipTileLocator::layerStreams(std::int64_t layer) const {
    if (layer < 0 || layer >= static_cast<std::int64_t>(layers_.size())) {
        throw TinyK3Error::configuration("layer " + to_string(layer) + " is outside this artifact");
    }
    return layers_[static_cast<std::size_t>(layer)];
}

// Answers false for an unknown layer where layerStreams throws. The range tests must stay first,
// because the last operand indexes the list.
bool FlagshipTileLocator::serves(std::int64_t layer) const {
    return layer >= 0 && layer < static_cast<std::int64_t>(layers_.size()) &&
           !layers_[static_cast<std::size_t>(layer)].containers.empty();
}

// Mode, bits and group size are fixed for all containers; the other fields come from the
// container. containerTileFormat in LandedTiles.cpp fills in the same values, so the two must
// change together.
ExpertTileFormat FlagshipTileLocator::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    const FlagshipLayerStreams::ExpertContainer& container = layerStreams(layer).container(projection);
    ExpertTileFormat format;
    format.mode = tensor::QuantizationMode::mxfp4;
    format.bits = 4;
    format.groupSize = 32;
    format.rowsPerTile = container.layout.geometry.rows;
    format.tilesPerExpert = container.tilesPerExpert;
    format.inFeatures = container.inFeatures;
    return format;
}

// With 2 distinct experts of 3 bands each, perExpert gives 2 reads holding 3 tiles each and
// perTile gives 6 reads holding one each.
std::vector<ExpertTileLocator::TileRead> FlagshipTileLocator::reads(std::int64_t layer, ExpertProjection projection,
                                                                    const ExpertSelection& selection,
                                                                    ReadPipeline& pipeline) {
    const FlagshipLayerStreams& streams = layerStreams(layer);
    const FlagshipLayerStreams::ExpertContainer& container = streams.container(projection);
    const std::vector<std::int64_t> experts = distinctExperts(selection);
    // The slots first: an expert the layer lacks refuses the call before anything is queued.
    std::vector<std::int64_t> slots;
    slots.reserve(experts.size());
    for (const std::int64_t expert : experts) slots.push_back(streams.slot(expert));
    // Rechecked at its first read of every pass, as the access that opened it checks.
    const ReadFileId file = files_.file(
        pipeline, container.path, [&container] { return container.fileAccess.open(container.path); },
        container.codedReader, container.fileAccess.checkOf(container.path));
    // Both are byte distances: stride from one band to the next inside an expert's region, scales
    // from a tile's codes to its scales.
    const auto stride = static_cast<std::size_t>(container.layout.tileStride);
    const auto scales = static_cast<std::size_t>(container.layout.scaleOffsetInTile);
    std::vector<TileRead> reads;
    for (std::size_t e = 0; e < experts.size(); ++e) {
        // The first tile's number is the read's key. If it is 12 and there are 3 bands, perExpert
        // makes one read keyed 12 and perTile makes reads keyed 12, 13 and 14.
        const std::int64_t firstTile = container.firstTile(slots[e]);
        if (granularity_ == ExpertFetchGranularity::perExpert) {
            const RegionDescriptor region = container.expertRegion(slots[e]);
            TileRead read{firstTile, file, region.offset, static_cast<std::uint64_t>(region.length), {}};
            // Offsets count from the start of the expert's region. With a stride of 4096 and
            // scales at 3840, band 2 has its codes at 8192 and its scales at 12032.
            for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                const std::size_t at = static_cast<std::size_t>(band) * stride;
                read.tiles.push_back({e, band, at, at + scales});
            }
            reads.push_back(std::move(read));
        } else {
            // Each read starts at its own tile, so the codes are at 0 and the stride plays no
            // part.
            for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                const RegionDescriptor region = container.tileRegion(slots[e], band);
                reads.push_back({firstTile + band,
                                 file,
                                 region.offset,
                                 static_cast<std::uint64_t>(region.length),
                                 {{e, band, 0, scales}}});
            }
        }
    }
    return reads;
}

}  // namespace corvane
