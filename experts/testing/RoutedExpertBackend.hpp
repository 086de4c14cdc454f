// The array projection interface tests compute references with: one projection computed for the
// experts routing selected, as an array, and a hint of the projections to come (the resident
// backend, an adapter over any tile source, tests' recording stand-ins). The layers take tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/backend/ExpertSelection.hpp"
#include "model-weights/ExpertProjection.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class RoutedExpertBackend {
public:
    virtual ~RoutedExpertBackend() = default;

    // input holds one row of inFeatures values per token (reshaped to [tokens, inFeatures]).
    // Returns [tokens, k, rowsPerExpert]: element [t, j] is expert selection[t][j]'s projection of
    // token t's input. Throws the backend's errors.
    virtual tensor::array runProjection(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                                        const ExpertSelection& selection) = 0;

    // A hint that these projections of the layer will run for this selection; a backend may start
    // reading their tiles. Never changes a later result. Throws the backend's errors.
    virtual void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                          const ExpertSelection& selection) = 0;
};

}  // namespace corvane
