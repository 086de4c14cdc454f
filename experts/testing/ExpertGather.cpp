#include "experts/testing/ExpertGather.hpp"

#include <algorithm>
#include <memory>

#include "experts/gather/TileSchedule.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace {

// A tile's arrays with the expert axis in front, a single matrix counting as one expert.
tensor::array withExpertAxis(const tensor::array& values, const MXFP4Weights& tile) {
    return tile.experts() ? values : tensor::expand_dims(values, 0);
}

}  // namespace

MXFP4Weights stackTiles(const std::vector<MXFP4Weights>& tiles) {
    if (tiles.empty()) throw TinyK3Error::configuration("a batched gather needs at least one tile");
    if (tiles.size() == 1) return tiles.front();
    std::vector<tensor::array> packed;
    std::vector<tensor::array> scales;
    packed.reserve(tiles.size());
    scales.reserve(tiles.size());
    for (const auto& tile : tiles) {
        packed.push_back(withExpertAxis(tile.packed(), tile));
        scales.push_back(withExpertAxis(tile.scales(), tile));
    }
    return MXFP4Weights(tensor::concatenate(std::move(packed), 0), tensor::concatenate(std::move(scales), 0));
}

ExpertGatherGroups::ExpertGatherGroups(const tensor::array& input, const RoutedExpertContainers::Entry& entry,
                                       const ExpertSelection& selection)
    : entry_(entry), shape_(selectionShape(selection)), schedule_(scheduleTiles(entry, selection)), x_(0.0f) {
    if (!schedule_.tiles.empty()) {
        x_ = tensor::reshape(input,
                             {static_cast<std::int32_t>(shape_.tokens), static_cast<std::int32_t>(entry.inFeatures())});
    }
    order_.reserve(static_cast<std::size_t>(shape_.positions()));
}

void ExpertGatherGroups::add(const std::vector<std::size_t>& slots, const std::vector<ExpertTile>& tiles, bool evaluate,
                             const GatherEvaluationCallback& onEvaluation) {
    if (slots.size() != tiles.size() || slots.empty()) {
        throw TinyK3Error::configuration("a gather group needs one weight per scheduled tile");
    }
    const auto tokens = static_cast<std::int32_t>(shape_.tokens);
    const auto k = static_cast<std::int32_t>(shape_.k);
    const auto rows = static_cast<std::int32_t>(entry_.rowsPerExpert());
    const auto positions = static_cast<std::size_t>(shape_.positions());
    // Each product covers only the positions its tiles serve, so a group reads just the experts its
    // positions name and no tile is copied into a stack. A position's value is the same one-row
    // product whichever group computes it, so the result does not depend on the grouping.
    // `order_` lists the positions in the order their rows are produced.
    std::vector<tensor::array> products;
    // Runs of consecutive tiles over one shared stack make one product; other tiles one each.
    for (std::size_t run = 0; run < tiles.size();) {
        std::size_t runEnd = run + 1;
        const auto& shared = tiles[run].stack;
        while (shared && runEnd < tiles.size() && tiles[runEnd].stack == shared) ++runEnd;

        std::vector<std::int32_t> servedTokens;
        std::vector<std::int32_t> indices;
        for (std::size_t p = 0; p < positions; ++p) {
            for (std::size_t member = run; member < runEnd; ++member) {
                const std::size_t slot = slots[member];
                if (!schedule_.masks.at(slot)[p]) continue;
                const std::int64_t offset = shared ? tiles[member].firstExpert : 0;
                order_.push_back(static_cast<std::int32_t>(p));
                servedTokens.push_back(static_cast<std::int32_t>(p / static_cast<std::size_t>(k)));
                indices.push_back(static_cast<std::int32_t>(schedule_.localIndices[slot][p] + offset));
                break;
            }
        }
        const MXFP4Weights& weights = shared ? *shared : tiles[run].weights;
        const auto served = static_cast<std::int32_t>(servedTokens.size());
        if (static_cast<std::size_t>(served) == positions) {
            // Every position: the input as it is, one row of k indices per token.
            products.push_back(tensor::reshape(
                weights.gatherMatmul(x_, tensor::array(indices.data(), {tokens, k}, tensor::int32), false),
                {served, 1, rows}));
        } else {
            const tensor::array rowsOfX =
                tensor::take(x_, tensor::array(servedTokens.data(), {served}, tensor::int32), 0);
            products.push_back(
                weights.gatherMatmul(rowsOfX, tensor::array(indices.data(), {served, 1}, tensor::int32), false));
        }
        run = runEnd;
    }
    added_ += slots.size();
    tensor::array groupResult = tensor::astype(tensor::concatenate(std::move(products), 0), tensor::float32);
    // The group's tile weights go with the graph once it is evaluated.
    if (evaluate) {
        const std::uint64_t start = onEvaluation ? MonotonicClock::nowNanoseconds() : 0;
        tensor::eval(groupResult);
        if (onEvaluation) onEvaluation(MonotonicClock::nowNanoseconds() - start);
    }
    groupResults_.push_back(std::move(groupResult));
}

tensor::array ExpertGatherGroups::finish(const GatherEvaluationCallback& onEvaluation, bool timed) {
    const auto tokens = static_cast<std::int32_t>(shape_.tokens);
    const auto k = static_cast<std::int32_t>(shape_.k);
    const auto rows = static_cast<std::int32_t>(entry_.rowsPerExpert());
    const auto positions = static_cast<std::size_t>(shape_.positions());
    if (schedule_.tiles.empty()) return tensor::zeros({tokens, k, rows}, tensor::float32);
    if (added_ != schedule_.tiles.size() || order_.size() != positions) {
        throw TinyK3Error::configuration("a gather finished before every scheduled tile was added");
    }
    // Rows back into position order: row r of the joined results belongs to position order[r].
    tensor::array joined = tensor::concatenate(std::move(groupResults_), 0);
    bool inOrder = true;
    std::vector<std::int32_t> rowOfPosition(positions);
    for (std::size_t r = 0; r < order_.size(); ++r) {
        rowOfPosition[static_cast<std::size_t>(order_[r])] = static_cast<std::int32_t>(r);
        inOrder = inOrder && order_[r] == static_cast<std::int32_t>(r);
    }
    if (!inOrder) {
        joined = tensor::take(
            joined, tensor::array(rowOfPosition.data(), {static_cast<std::int32_t>(positions)}, tensor::int32), 0);
    }
    tensor::array result = tensor::reshape(joined, {tokens, k, rows});
    const std::uint64_t start = timed && onEvaluation ? MonotonicClock::nowNanoseconds() : 0;
    tensor::eval(result);
    if (timed && onEvaluation) onEvaluation(MonotonicClock::nowNanoseconds() - start);
    return result;
}

tensor::array gatherExperts(const tensor::array& input, const RoutedExpertContainers::Entry& entry,
                            const ExpertSelection& selection, std::int64_t tilesPerDispatch,
                            const GatherEvaluationCallback& onEvaluation, const ExpertTileSource& tile,
                            GroupEvaluation evaluation) {
    ExpertGatherGroups gather(input, entry, selection);
    if (tilesPerDispatch < 1) {
        throw TinyK3Error::configuration("tilesPerDispatch must be at least 1, got " +
                                         std::to_string(tilesPerDispatch));
    }
    const TileSchedule& schedule = gather.schedule();
    const auto tileCount = static_cast<std::int64_t>(schedule.tiles.size());
    // Evaluated once, the whole schedule is one group: runs over a shared stack then span what would
    // have been several groups, so a source holding every tile in one stack makes a single product.
    const bool eachGroup = evaluation == GroupEvaluation::eachGroup;
    const std::int64_t perGroup = eachGroup ? tilesPerDispatch : tileCount;
    for (std::int64_t first = 0; first < tileCount; first += perGroup) {
        const std::int64_t end = std::min(tileCount, first + perGroup);
        std::vector<std::size_t> slots;
        std::vector<ExpertTile> tiles;
        slots.reserve(static_cast<std::size_t>(end - first));
        tiles.reserve(static_cast<std::size_t>(end - first));
        for (std::int64_t i = first; i < end; ++i) {
            slots.push_back(static_cast<std::size_t>(i));
            tiles.push_back(tile(schedule.tiles[static_cast<std::size_t>(i)]));
        }
        gather.add(slots, tiles, eachGroup, onEvaluation);
    }
    return gather.finish(onEvaluation, !eachGroup);
}

}  // namespace corvane
