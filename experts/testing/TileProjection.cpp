/*
 * Computes one projection for a selection by turning it into a list of distinct experts and a list
 * of uses, each naming an expert, an input row and the place its output goes. The grouped products
 * then fetch the tiles and write straight into the result array's own buffer. The backend class
 * puts the array interface over this: it drops the result's unit axis, and its prefetch names the
 * distinct experts in the same first-use order.
 */
#include "experts/testing/TileProjection.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "experts/step/GroupedExpertProducts.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::testing {

tensor::array projectionFromTiles(RoutedExpertTiles& tiles, const tensor::array& input, std::int64_t layer,
                                  ExpertProjection projection,
                                  const std::vector<std::vector<std::int64_t>>& selection) {
    const ExpertTileFormat format = tiles.tileFormat(layer, projection);
    const auto tokens = static_cast<int>(selection.size());
    const auto perToken = static_cast<int>(selection.empty() ? 0 : selection.front().size());
    const auto outFeatures = static_cast<int>(format.outFeaturesPerExpert());
    // The place arithmetic below assumes equal rows, so uneven ones are refused before the buffer
    // is allocated.
    for (const auto& row : selection) {
        if (static_cast<int>(row.size()) != perToken) {
            throw std::invalid_argument("a token selects " + std::to_string(row.size()) +
                                        " experts where the first selects " + std::to_string(perToken));
        }
    }
    const auto places = static_cast<std::size_t>(tokens) * static_cast<std::size_t>(perToken);
    // The array owns this buffer through its deleter, while values stays the pointer the products
    // write through. At least one float is allocated even for an empty selection.
    auto* values = new float[std::max<std::size_t>(places * static_cast<std::size_t>(outFeatures), 1)]();
    tensor::array result(values, {tokens, perToken, 1, outFeatures}, tensor::float32,
                         [](void* data) { delete[] static_cast<float*>(data); });
    if (places == 0) return result;
    // The products read the input through a raw float pointer, row after row, so it has to be
    // float32, contiguous and evaluated before data() is taken.
    tensor::array rows = tensor::contiguous(
        tensor::astype(tensor::reshape(input, {tokens, static_cast<int>(format.inFeatures)}), tensor::float32));
    tensor::eval({rows});
    // Each distinct expert once, multiplying every row that chose it into its (token, choice) place.
    std::vector<std::int64_t> experts;
    // Maps an expert id to its index in experts. The selection {{5, 2}, {2, 7}} gives experts 5,
    // 2, 7 and uses with indices 0, 1, 1, 2.
    std::map<std::int64_t, std::size_t> position;
    std::vector<GroupedExpertProducts::Use> uses;
    for (int t = 0; t < tokens; ++t) {
        for (int j = 0; j < perToken; ++j) {
            const std::int64_t expert = selection[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
            const auto [found, inserted] = position.try_emplace(expert, experts.size());
            if (inserted) experts.push_back(expert);
            const auto place =
                static_cast<std::size_t>(t) * static_cast<std::size_t>(perToken) + static_cast<std::size_t>(j);
            // With 2 choices and 64 outputs, token 1's choice 0 is place 2 and starts at float
            // 128. Places never overlap, even where tokens share an expert.
            uses.push_back({found->second, t, values + place * static_cast<std::size_t>(outFeatures)});
        }
    }
    GroupedExpertProducts products;
    products.run(tiles, layer, projection, experts, format, rows.data<float>(), tokens, uses);
    return result;
}

tensor::array TileProjectionBackend::runProjection(const tensor::array& input, std::int64_t layer,
                                                   ExpertProjection projection, const ExpertSelection& selection) {
    const tensor::array rows = projectionFromTiles(tiles_, input, layer, projection, selection);
    return tensor::reshape(rows, {rows.shape(0), rows.shape(1), rows.shape(3)});
}

void TileProjectionBackend::prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                     const ExpertSelection& selection) {
    std::vector<std::int64_t> experts;
    for (const auto& row : selection) {
        for (const std::int64_t expert : row) {
            // The linear search keeps first-use order, which a sorted set would lose.
            if (std::find(experts.begin(), experts.end(), expert) == experts.end()) experts.push_back(expert);
        }
    }
    if (!experts.empty()) tiles_.prefetchTiles(layer, projections, experts);
}

}  // namespace corvane::testing
