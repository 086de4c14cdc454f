/*
 * Lends expert tiles straight from the matrices a subclass supplies, ignoring the layer it is
 * asked for. Prefetching and reading ahead only check and log the request; lending fetches its
 * matrices itself and does not depend on an earlier prefetch. The log is public, so a caller can
 * compare what was asked with what was expected.
 */
#include "deepseek-v41/experts/testing/DeepSeekV41InMemoryExpertSource.hpp"

#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

DeepSeekV41InMemoryExpertSource::Projection DeepSeekV41InMemoryExpertSource::v41Projection(
    ExpertProjection projection) {
    return projection == ExpertProjection::w1   ? Projection::gate
           : projection == ExpertProjection::w3 ? Projection::up
                                                : Projection::down;
}

ExpertTileFormat DeepSeekV41InMemoryExpertSource::tileFormat(std::int64_t, ExpertProjection projection) const {
    const MXFP4Weights first = matrix(0, v41Projection(projection));
    ExpertTileFormat format;
    format.rowsPerTile = first.outFeatures();
    format.inFeatures = first.inFeatures();
    return format;
}

// The whole set is checked before anything is logged, so a refused set leaves no entry. Both logs
// grow together: entry i of one belongs to entry i of the other.
void DeepSeekV41InMemoryExpertSource::handOver(const Experts& experts, bool ahead) {
    if (const std::optional<std::int64_t> count = expertCount()) {
        for (const std::int64_t expert : experts) {
            if (expert < 0 || expert >= *count) {
                throw v41::expertsError("stacked expert source: expert " + std::to_string(expert) + " is outside 0..<" +
                                        std::to_string(*count));
            }
        }
    }
    fetches.push_back(experts);
    aheadFlags.push_back(ahead);
}

void DeepSeekV41InMemoryExpertSource::prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&,
                                                    const Experts& experts) {
    handOver(experts, false);
}

void DeepSeekV41InMemoryExpertSource::readAhead(std::int64_t, const Experts& experts) { handOver(experts, true); }

void DeepSeekV41InMemoryExpertSource::forEachLandedGroup(
    std::int64_t, ExpertProjection projection, const Experts& experts,
    const std::function<void(std::span<const LandedTile>)>& compute) {
    // An empty request calls neither lendingOrder nor compute.
    if (experts.empty()) return;
    std::vector<std::vector<std::size_t>> groups;
    if (lendingOrder && projection == ExpertProjection::w1) {
        // For three experts an order of {{2}, {0, 1}} gives two compute calls, the first with the
        // last expert alone.
        groups = lendingOrder(experts.size());
    } else {
        groups.emplace_back();
        for (std::size_t p = 0; p < experts.size(); ++p) groups.back().push_back(p);
    }
    const Projection which = v41Projection(projection);
    for (const std::vector<std::size_t>& positions : groups) {
        // Owns the group's matrices while compute runs. They are dropped before the next group, so
        // the lent pointers must not be kept past the callback.
        std::vector<MXFP4Weights> held;
        std::vector<LandedTile> group;
        held.reserve(positions.size());
        for (const std::size_t p : positions) {
            const MXFP4Weights& weights = held.emplace_back(lentMatrix(experts, p, which));
            // Evaluated first, because the flags and data pointers below need arrays that exist in
            // memory.
            tensor::eval({weights.packed(), weights.scales()});
            if (!weights.packed().flags().row_contiguous || !weights.scales().flags().row_contiguous) {
                throw v41::expertsError("expert tiles: expert " + std::to_string(experts[p]) +
                                        "'s matrix is not a dense MXFP4 tile");
            }
            // The tile carries its position in the whole request, not in its group, so results can
            // be placed whatever the lending order.
            group.push_back({p, 0, weights.packed().data<std::uint32_t>(), weights.scales().data<std::uint8_t>()});
        }
        if (!group.empty()) compute(group);
    }
}

DeepSeekV41RoutedExpertSource::Runs DeepSeekV41InMemoryExpertSource::expertMajorRuns(const RoutedSets& routedSets,
                                                                                     std::int64_t width) {
    // Sets are joined in order with repeats kept: {0, 1} and {1, 2} become 0, 1, 1, 2.
    Experts flat;
    for (const Experts& set : routedSets) flat.insert(flat.end(), set.begin(), set.end());
    return DeepSeekV41ExpertStaging::expertMajorRuns(flat, width, &DeepSeekV41ExpertStaging::identityKey);
}

}  // namespace corvane
