/*
 * Loads every container into memory at construction and serves all later requests from there.
 * runProjection hands the resident tiles to gatherExperts, while forEachLandedGroup lends raw
 * pointers into the same stacks. Both find a container through its entry's key, which the
 * constructor uses to fill the map.
 */
#include "experts/testing/ResidentRoutedExpertBackend.hpp"

#include <algorithm>
#include <string>

#include "experts/backend/CanonicalMXFP4.hpp"
#include "experts/testing/ExpertGather.hpp"
#include "experts/testing/ResidentTiles.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

// A tilesPerDispatch below 1 is raised to 1, a value gatherExperts accepts. The format check
// covers all containers before the first file is opened.
ResidentRoutedExpertBackend::ResidentRoutedExpertBackend(std::shared_ptr<const RoutedExpertContainers> containers,
                                                         std::int64_t tilesPerDispatch)
    : containers_(std::move(containers)), tilesPerDispatch_(std::max<std::int64_t>(tilesPerDispatch, 1)) {
    requireCanonicalMXFP4(*containers_);
    for (const auto& [key, entry] : containers_->entries()) {
        const sequence_file_io::FileDescriptor descriptor(entry.fileAccess().open(entry.path()));
        resident_.emplace(key, loadResidentContainer(descriptor.get(), entry));
    }
}

tensor::array ResidentRoutedExpertBackend::runProjection(const tensor::array& input, std::int64_t layer,
                                                         ExpertProjection projection,
                                                         const ExpertSelection& selection) {
    const auto& entry = containers_->container(layer, projection);
    const ResidentContainer& resident = resident_.at(entry.key());
    const std::int64_t perTile = entry.expertsPerTile();
    // The tiles stay in memory whatever the gather does, so evaluating group by group would free
    // nothing; a single evaluation lets tiles of the shared stack join in one product.
    return gatherExperts(
        input, entry, selection, tilesPerDispatch_, nullptr,
        [&resident, perTile](std::int64_t tile) {
            // The third argument is the tile's first expert within the stack: with 4 experts per
            // tile, tile 3 starts at expert 12.
            return ExpertTile(resident.tiles[static_cast<std::size_t>(tile)], resident.stack, tile * perTile);
        },
        GroupEvaluation::once);
}

const MXFP4Weights& ResidentRoutedExpertBackend::residentStack(std::int64_t layer, ExpertProjection projection) const {
    return *resident_.at(containers_->container(layer, projection).key()).stack;
}

ExpertTileFormat ResidentRoutedExpertBackend::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    const RoutedExpertContainers::Entry& entry = containers_->container(layer, projection);
    ExpertTileFormat format;
    format.rowsPerTile = entry.rowsPerExpert();
    format.inFeatures = entry.inFeatures();
    return format;
}

void ResidentRoutedExpertBackend::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                     const std::vector<std::int64_t>& experts,
                                                     const std::function<void(std::span<const LandedTile>)>& compute) {
    const RoutedExpertContainers::Entry& entry = containers_->container(layer, projection);
    const MXFP4Weights& stack = *resident_.at(entry.key()).stack;
    // Copies of the stack's arrays share its memory.
    tensor::array packed = stack.packed();
    tensor::array scaleBytes = stack.scales();
    // Arrays are lazy, so they must be evaluated before data() can give a pointer to their
    // contents.
    tensor::eval({packed, scaleBytes});
    const auto* codes = packed.data<std::uint32_t>();
    const auto* scales = scaleBytes.data<std::uint8_t>();
    // A 32-bit word holds eight 4-bit codes: an expert of 2 rows by 64 features takes 16 words.
    const std::int64_t wordsPerExpert = entry.rowsPerExpert() * (entry.inFeatures() / 8);
    const std::int64_t scalesPerExpert = entry.rowsPerExpert() * (entry.inFeatures() / MXFP4Weights::groupSize);
    std::vector<LandedTile> group;
    group.reserve(experts.size());
    for (std::size_t i = 0; i < experts.size(); ++i) {
        const auto placement = entry.placement(experts[i]);
        if (!placement) {
            throw TinyK3Error::configuration("expert " + std::to_string(experts[i]) + " is not in " + entry.key());
        }
        // Position in the stack, where tiles follow one another: tile 2, local index 1 with 4
        // experts per tile is expert 9.
        const std::int64_t index = placement->tile * entry.expertsPerTile() + placement->localIndex;
        // These point into the arrays held by the locals above, so compute must be done with them
        // when it returns.
        group.push_back({i, 0, codes + index * wordsPerExpert, scales + index * scalesPerExpert, nullptr});
    }
    // Reached only once every id has been placed, so an unknown expert throws before compute sees
    // anything.
    if (!group.empty()) compute(group);
}

// Nothing to fetch ahead, as the constructor has already loaded the tiles.
void ResidentRoutedExpertBackend::prefetch(std::int64_t, const std::vector<ExpertProjection>&, const ExpertSelection&) {
}

}  // namespace corvane
