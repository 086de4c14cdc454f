// The projection interface of K3's and V4's routed-expert backends (K3's flagship backend, V4's
// pipelined one; tests' resident stand-ins): one projection computed for the experts routing
// selected, and a hint of the projections to come. A backend that also lends its tiles in place
// (RoutedExpertTiles) has the layers run their routed step over those instead.
#pragma once

#include <cstdint>
#include <vector>

#include "model-weights/ExpertProjection.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// One inner list per token with the ids of the experts routing chose for it; every inner list has
// the same length k (the first row's).
using ExpertSelection = std::vector<std::vector<std::int64_t>>;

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
