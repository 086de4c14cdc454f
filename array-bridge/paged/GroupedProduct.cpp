/*
 * Collects lazy tile outputs and joins them in groups onto one running array, timing only
 * tensor::eval, since the join merely builds the expression before the clock starts.
 */
#include "array-bridge/paged/GroupedProduct.hpp"

#include <algorithm>

#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

// A value below 1 counts as 1, so 0 or -3 evaluates after every tile; clamping before the cast
// keeps a negative from turning into a huge size_t.
GroupedProduct::GroupedProduct(std::int64_t evalEveryK)
    : evalEveryK_(static_cast<std::size_t>(std::max<std::int64_t>(evalEveryK, 1))) {
    pending_.reserve(evalEveryK_);
}

std::uint64_t GroupedProduct::add(tensor::array tileOutput, bool lastTile) {
    pending_.push_back(std::move(tileOutput));
    if (pending_.size() < evalEveryK_ && !lastTile) return 0;
    std::vector<tensor::array> parts;
    parts.reserve(pending_.size() + 1);
    // With K = 2 and five tiles, the joins are two tiles, running plus two, and running plus the
    // last one: three evaluations.
    if (running_) parts.push_back(*running_);
    parts.insert(parts.end(), pending_.begin(), pending_.end());
    // The pending products go with the list so that, once evaluated, nothing holds the
    // tiles' weights any more.
    pending_.clear();
    running_ = tensor::concatenate(std::move(parts), -1);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    tensor::eval(*running_);
    ++evaluations_;
    return MonotonicClock::nowNanoseconds() - start;
}

std::uint64_t GroupedProduct::evaluateAgain() {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    if (running_) tensor::eval(*running_);
    return MonotonicClock::nowNanoseconds() - start;
}

}  // namespace corvane
