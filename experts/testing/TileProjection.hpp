// One routed projection as an array, computed from expert tiles with grouped products: how tests
// hold a tile source's results to a reference, token by token and choice by choice.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/step/ExpertTiles.hpp"
#include "experts/testing/RoutedExpertBackend.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::testing {

// [tokens, k, 1, outFeatures] float32: element [t, j] is expert selection[t][j]'s projection of
// input row t (input any shape of tokens x inFeatures values). The distinct experts, in first-use
// order, are asked for in one forEachLandedGroup call (none for an empty selection). Throws
// std::invalid_argument for rows of other lengths than the first, and what the tiles throw.
tensor::array projectionFromTiles(RoutedExpertTiles& tiles, const tensor::array& input, std::int64_t layer,
                                  ExpertProjection projection, const std::vector<std::vector<std::int64_t>>& selection);

// The projection interface over a tile source, for tests that hold an array expression's bits to
// the routed step's: runProjection is projectionFromTiles as [tokens, k, out]; prefetch starts the
// reads of the selection's distinct experts. The tiles must outlive it.
class TileProjectionBackend final : public RoutedExpertBackend {
public:
    explicit TileProjectionBackend(RoutedExpertTiles& tiles) : tiles_(tiles) {}
    tensor::array runProjection(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                                const ExpertSelection& selection) override;
    void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                  const ExpertSelection& selection) override;

private:
    RoutedExpertTiles& tiles_;
};

}  // namespace corvane::testing
