#include "experts/testing/ResidentRoutedExpertBackend.hpp"

#include <algorithm>

#include "experts/backend/CanonicalMXFP4.hpp"
#include "experts/gather/ExpertGather.hpp"
#include "experts/testing/ResidentTiles.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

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
    return gatherExperts(
        input, entry, selection, tilesPerDispatch_, nullptr,
        [&resident, perTile](std::int64_t tile) {
            return ExpertTile(resident.tiles[static_cast<std::size_t>(tile)], resident.stack, tile * perTile);
        },
        GroupEvaluation::once);
}

const MXFP4Weights& ResidentRoutedExpertBackend::residentStack(std::int64_t layer, ExpertProjection projection) const {
    return *resident_.at(containers_->container(layer, projection).key()).stack;
}

void ResidentRoutedExpertBackend::prefetch(std::int64_t, const std::vector<ExpertProjection>&, const ExpertSelection&) {
}

}  // namespace corvane
