// The evaluation rhythm of a tiled product: per-tile outputs are collected and, every K
// tiles and after the last, joined along the feature axis onto the running output, which
// is then evaluated. Evaluating only every K tiles lets the array library batch K tile
// products while the reader keeps further tiles in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

class GroupedProduct {
public:
    explicit GroupedProduct(std::int64_t evalEveryK);

    // Adds one tile's output; when K are pending or `lastTile` is set, joins them onto the
    // running output and evaluates it. Returns the nanoseconds spent evaluating.
    std::uint64_t add(tensor::array tileOutput, bool lastTile);
    // Evaluates the running output once more; returns the nanoseconds it took.
    std::uint64_t evaluateAgain();

    // The running output; absent before the first evaluation.
    const std::optional<tensor::array>& output() const { return running_; }
    std::int64_t evaluations() const { return evaluations_; }

private:
    std::size_t evalEveryK_;
    std::vector<tensor::array> pending_;
    std::optional<tensor::array> running_;
    std::int64_t evaluations_ = 0;
};

}  // namespace corvane
