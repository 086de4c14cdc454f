#include "deepseek-v41/experts/DeepSeekV41ExpertTiles.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

namespace {

std::size_t slotOf(ExpertProjection projection) { return static_cast<std::size_t>(projection); }

// The matrix's arrays evaluated (a resident stack's expert is a view made lazily) and laid out as
// the kernels read a tile: row after row, no gaps.
void requireTileLayout(const MXFP4Weights& weights, std::int64_t rows, std::int64_t columns, std::int64_t expert) {
    const tensor::array& packed = weights.packed();
    const tensor::array& scales = weights.scales();
    if (!packed.is_available() || !scales.is_available()) tensor::eval({packed, scales});
    const bool shaped = packed.ndim() == 2 && packed.shape(0) == rows && packed.shape(1) * 8 == columns &&
                        scales.ndim() == 2 && scales.shape(0) == rows && scales.shape(1) * 32 == columns;
    if (!shaped || !packed.flags().row_contiguous || !scales.flags().row_contiguous) {
        throw v41::expertsError("expert tiles: expert " + std::to_string(expert) + "'s matrix is not a dense [" +
                                std::to_string(rows) + ", " + std::to_string(columns) + "] MXFP4 tile");
    }
}

}  // namespace

DeepSeekV41ExpertTiles::DeepSeekV41ExpertTiles(DeepSeekV41RoutedExpertSource& source, std::int64_t layer,
                                               std::int64_t hidden, std::int64_t intermediate)
    : source_(source), layer_(layer), hidden_(hidden), intermediate_(intermediate) {
    if (hidden < 32 || intermediate < 32 || hidden % 32 != 0 || intermediate % 32 != 0) {
        throw v41::expertsError("expert tiles: widths " + std::to_string(hidden) + " and " +
                                std::to_string(intermediate) + " are not positive multiples of 32");
    }
}

void DeepSeekV41ExpertTiles::requireLayer(std::int64_t layer) const {
    if (layer != layer_) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) + "'s tiles were asked for block " +
                                std::to_string(layer));
    }
}

ExpertTileFormat DeepSeekV41ExpertTiles::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    requireLayer(layer);
    ExpertTileFormat format;
    format.mode = tensor::QuantizationMode::mxfp4;
    format.bits = 4;
    format.groupSize = 32;
    format.tilesPerExpert = 1;
    format.rowsPerTile = projection == ExpertProjection::w2 ? hidden_ : intermediate_;
    format.inFeatures = projection == ExpertProjection::w2 ? intermediate_ : hidden_;
    return format;
}

void DeepSeekV41ExpertTiles::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                           const std::vector<std::int64_t>& experts) {
    (void)projections;
    requireLayer(layer);
    if (arrivals_) {
        if (experts == experts_) return;
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                " was asked for a second set of experts before the first was used");
    }
    if (experts.empty()) return;
    experts_ = experts;
    held_.assign(experts.size(), std::nullopt);
    handed_.assign(experts.size(), {false, false, false});
    arrivals_ = source_.fetch(experts_, false);
}

std::vector<std::size_t> DeepSeekV41ExpertTiles::takeArrivals() {
    std::vector<DeepSeekV41RoutedExpertSource::Arrived> arrived = arrivals_->next();
    if (arrived.empty()) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                "'s source ended before every routed expert arrived");
    }
    std::vector<std::size_t> positions;
    for (DeepSeekV41RoutedExpertSource::Arrived& expert : arrived) {
        const auto found = std::find(experts_.begin(), experts_.end(), expert.expert);
        if (found == experts_.end() || held_[static_cast<std::size_t>(found - experts_.begin())] ||
            handed_[static_cast<std::size_t>(found - experts_.begin())][slotOf(ExpertProjection::w2)]) {
            throw v41::expertsError("expert tiles: the source handed out expert " + std::to_string(expert.expert) +
                                    ", which was not asked or came twice");
        }
        requireTileLayout(expert.gate, intermediate_, hidden_, expert.expert);
        requireTileLayout(expert.up, intermediate_, hidden_, expert.expert);
        requireTileLayout(expert.down, hidden_, intermediate_, expert.expert);
        const auto position = static_cast<std::size_t>(found - experts_.begin());
        held_[position] = std::move(expert);
        positions.push_back(position);
    }
    return positions;
}

const MXFP4Weights& DeepSeekV41ExpertTiles::matrix(std::size_t position, ExpertProjection projection) const {
    const DeepSeekV41RoutedExpertSource::Arrived& expert = *held_[position];
    if (projection == ExpertProjection::w1) return expert.gate;
    return projection == ExpertProjection::w3 ? expert.up : expert.down;
}

void DeepSeekV41ExpertTiles::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                const std::vector<std::int64_t>& experts,
                                                const std::function<void(std::span<const LandedTile>)>& compute) {
    requireLayer(layer);
    if (experts.empty()) return;
    if (!arrivals_) prefetchTiles(layer, {projection}, experts);
    if (experts != experts_) {
        throw v41::expertsError("expert tiles: block " + std::to_string(layer_) +
                                " was asked for other experts than it fetched");
    }
    const std::size_t slot = slotOf(projection);
    const auto handOut = [&](const std::vector<std::size_t>& positions) {
        group_.clear();
        for (const std::size_t position : positions) {
            if (handed_[position][slot]) continue;
            const MXFP4Weights& weights = matrix(position, projection);
            group_.push_back(
                {position, 0, weights.packed().data<std::uint32_t>(), weights.scales().data<std::uint8_t>()});
        }
        if (group_.empty()) return;
        compute(group_);
        for (const LandedTile& tile : group_) {
            std::array<bool, 3>& done = handed_[tile.expert];
            done[slot] = true;
            // Once all three were used, the expert's reads go back.
            if (done[0] && done[1] && done[2]) held_[tile.expert].reset();
        }
    };
    try {
        std::vector<std::size_t> there;
        for (std::size_t position = 0; position < held_.size(); ++position) {
            if (held_[position]) there.push_back(position);
        }
        handOut(there);
        const auto pending = [&] {
            return std::any_of(handed_.begin(), handed_.end(), [slot](const auto& done) { return !done[slot]; });
        };
        while (pending()) handOut(takeArrivals());
    } catch (...) {
        held_.clear();
        handed_.clear();
        arrivals_.reset();
        experts_.clear();
        throw;
    }
    const bool finished =
        std::all_of(handed_.begin(), handed_.end(), [](const auto& done) { return done[0] && done[1] && done[2]; });
    if (finished) {
        held_.clear();
        handed_.clear();
        arrivals_.reset();
        experts_.clear();
    }
}

}  // namespace corvane
