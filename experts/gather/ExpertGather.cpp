#include "experts/gather/ExpertGather.hpp"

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

tensor::array gatherExperts(const tensor::array& input, const RoutedExpertContainers::Entry& entry,
                            const ExpertSelection& selection, std::int64_t tilesPerDispatch,
                            const GatherEvaluationCallback& onEvaluation, const ExpertTileSource& tile,
                            GroupEvaluation evaluation) {
    const SelectionShape shape = selectionShape(selection);
    const TileSchedule schedule = scheduleTiles(entry, selection);
    if (tilesPerDispatch < 1) {
        throw TinyK3Error::configuration("tilesPerDispatch must be at least 1, got " +
                                         std::to_string(tilesPerDispatch));
    }
    const auto tokens = static_cast<std::int32_t>(shape.tokens);
    const auto k = static_cast<std::int32_t>(shape.k);
    const auto rows = static_cast<std::int32_t>(entry.rowsPerExpert());
    const auto positions = static_cast<std::size_t>(shape.positions());
    if (schedule.tiles.empty()) return tensor::zeros({tokens, k, rows}, tensor::float32);
    const tensor::array x = tensor::reshape(input, {tokens, static_cast<std::int32_t>(entry.inFeatures())});

    // Each product covers only the positions its tiles serve, so a group reads just the experts its
    // positions name and no tile is copied into a stack. A position's value is the same one-row
    // product whichever group computes it, so the result does not depend on tilesPerDispatch.
    // `order` lists the positions in the order their rows are produced.
    std::vector<std::int32_t> order;
    order.reserve(positions);
    std::vector<tensor::array> groupResults;
    const auto tileCount = static_cast<std::int64_t>(schedule.tiles.size());
    // Evaluated once, the whole schedule is one group: runs over a shared stack then span what would
    // have been several groups, so a source holding every tile in one stack makes a single product.
    const bool eachGroup = evaluation == GroupEvaluation::eachGroup;
    const std::int64_t perGroup = eachGroup ? tilesPerDispatch : tileCount;
    const auto evaluate = [&onEvaluation](const tensor::array& values) {
        const std::uint64_t start = onEvaluation ? MonotonicClock::nowNanoseconds() : 0;
        tensor::eval(values);
        if (onEvaluation) onEvaluation(MonotonicClock::nowNanoseconds() - start);
    };
    for (std::int64_t first = 0; first < tileCount; first += perGroup) {
        const std::int64_t end = std::min(tileCount, first + perGroup);
        std::vector<ExpertTile> tiles;
        tiles.reserve(static_cast<std::size_t>(end - first));
        for (std::int64_t i = first; i < end; ++i) tiles.push_back(tile(schedule.tiles[static_cast<std::size_t>(i)]));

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
                    const auto slot = static_cast<std::size_t>(first) + member;
                    if (!schedule.masks[slot][p]) continue;
                    const std::int64_t offset = shared ? tiles[member].firstExpert : 0;
                    order.push_back(static_cast<std::int32_t>(p));
                    servedTokens.push_back(static_cast<std::int32_t>(p / static_cast<std::size_t>(k)));
                    indices.push_back(static_cast<std::int32_t>(schedule.localIndices[slot][p] + offset));
                    break;
                }
            }
            const MXFP4Weights& weights = shared ? *shared : tiles[run].weights;
            const auto served = static_cast<std::int32_t>(servedTokens.size());
            if (static_cast<std::size_t>(served) == positions) {
                // Every position: the input as it is, one row of k indices per token.
                products.push_back(tensor::reshape(
                    weights.gatherMatmul(x, tensor::array(indices.data(), {tokens, k}, tensor::int32), false),
                    {served, 1, rows}));
            } else {
                const tensor::array rowsOfX =
                    tensor::take(x, tensor::array(servedTokens.data(), {served}, tensor::int32), 0);
                products.push_back(
                    weights.gatherMatmul(rowsOfX, tensor::array(indices.data(), {served, 1}, tensor::int32), false));
            }
            run = runEnd;
        }
        tiles.clear();
        tensor::array groupResult = tensor::astype(tensor::concatenate(std::move(products), 0), tensor::float32);
        // The group's tile weights go with the graph once it is evaluated.
        if (eachGroup) evaluate(groupResult);
        groupResults.push_back(std::move(groupResult));
    }

    // Rows back into position order: row r of the joined results belongs to position order[r].
    tensor::array joined = tensor::concatenate(std::move(groupResults), 0);
    bool inOrder = true;
    std::vector<std::int32_t> rowOfPosition(positions);
    for (std::size_t r = 0; r < order.size(); ++r) {
        rowOfPosition[static_cast<std::size_t>(order[r])] = static_cast<std::int32_t>(r);
        inOrder = inOrder && order[r] == static_cast<std::int32_t>(r);
    }
    if (!inOrder) {
        joined = tensor::take(
            joined, tensor::array(rowOfPosition.data(), {static_cast<std::int32_t>(positions)}, tensor::int32), 0);
    }
    tensor::array result = tensor::reshape(joined, {tokens, k, rows});
    if (eachGroup) {
        tensor::eval(result);
    } else {
        evaluate(result);
    }
    return result;
}

}  // namespace corvane
