/*
 * Keeps one expert stack per layer and projection and lends its tiles on request. A lookup tries
 * the layer's own stack, then the one shared by all layers, and tileFormat and forEachLandedGroup
 * both go through it, so they agree on the stack used.
 */
#include "experts/testing/MatrixExpertTiles.hpp"

#include <stdexcept>
#include <string>

namespace corvane::testing {

void MatrixExpertTiles::set(std::int64_t layer, ExpertProjection projection, std::int64_t rows, std::int64_t columns,
                            const std::vector<std::vector<float>>& experts) {
    // The new stack is built before the map is touched, so a matrix it refuses leaves the earlier
    // entry in place.
    stacks_.insert_or_assign({layer, projection}, MXFP4ExpertStack(rows, columns, experts));
}

void MatrixExpertTiles::setEveryLayer(ExpertProjection projection, std::int64_t rows, std::int64_t columns,
                                      const std::vector<std::vector<float>>& experts) {
    set(everyLayer, projection, rows, columns, experts);
}

const MXFP4ExpertStack& MatrixExpertTiles::stack(std::int64_t layer, ExpertProjection projection) const {
    if (const auto found = stacks_.find({layer, projection}); found != stacks_.end()) return found->second;
    if (const auto found = stacks_.find({everyLayer, projection}); found != stacks_.end()) return found->second;
    throw std::out_of_range("no " + std::string(text(projection)) + " experts for layer " + std::to_string(layer));
}

ExpertTileFormat MatrixExpertTiles::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    return stack(layer, projection).format();
}

void MatrixExpertTiles::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                           const std::vector<std::int64_t>& experts,
                                           const std::function<void(std::span<const LandedTile>)>& compute) {
    // Looked up before the hook, so a projection that was never set throws without onLend running.
    // The ids are range-checked only after the hook.
    const MXFP4ExpertStack& held = stack(layer, projection);
    if (onLend) onLend(layer, projection, experts);
    held.forEachLandedGroup(experts, compute);
}

}  // namespace corvane::testing
