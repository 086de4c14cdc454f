// Which tiles of a container serve a routing selection, and where each selected expert sits in
// its tile: the plan that both routed-expert backends and the cross-layer readers follow.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/backend/ExpertSelection.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"

namespace corvane {

// Positions are the (token, slot) pairs of a selection in row-major order, p = t x k + j.
struct TileSchedule {
    // The distinct tiles serving the selection, ascending.
    std::vector<std::int64_t> tiles;
    // Per tile of `tiles`, one value per position: the expert's local index in that tile where the
    // tile serves the position, 0 elsewhere.
    std::vector<std::vector<std::int32_t>> localIndices;
    // Per tile of `tiles`, one flag per position: true where the tile serves it.
    std::vector<std::vector<bool>> masks;

    friend bool operator==(const TileSchedule&, const TileSchedule&) = default;
};

// The tokens of a selection and its k (the first row's length, 0 without rows). Every row must
// hold k ids, else TinyK3Error (configuration).
struct SelectionShape {
    std::int64_t tokens = 0;
    std::int64_t k = 0;
    std::int64_t positions() const { return tokens * k; }
};
SelectionShape selectionShape(const ExpertSelection& selection);

// Each selected id is served by the first tile listing it, at its first place in that list.
// Throws TinyK3Error (configuration): "expert <id> is in no tile of layer <layer> <projection>",
// or a ragged selection.
TileSchedule scheduleTiles(const RoutedExpertContainers::Entry& entry, const ExpertSelection& selection);

}  // namespace corvane
