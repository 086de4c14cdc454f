/*
 * Joins the results of two consecutive steps into a new one, leaving both as they were; the
 * per-position lists go earlier first, so a chain of merges stays in position order.
 */
#include "qwen4/model/Qwen4Step.hpp"

#include <algorithm>

namespace corvane {
namespace {

// {{1, 2}, {3}} followed by {{4}} gives {{1, 2, 4}}. An empty side gives an empty result, so
// merging with a default-constructed step loses the routing.
template <typename T>
std::vector<std::vector<T>> appendingPairwise(const std::vector<std::vector<T>>& earlier,
                                              const std::vector<std::vector<T>>& later) {
    std::vector<std::vector<T>> out;
    const std::size_t layers = std::min(earlier.size(), later.size());
    for (std::size_t i = 0; i < layers; ++i) {
        out.push_back(earlier[i]);
        out.back().insert(out.back().end(), later[i].begin(), later[i].end());
    }
    return out;
}

}  // namespace

Qwen4Step Qwen4Step::merging(const Qwen4Step& later) const {
    Qwen4Step out;
    out.logits = later.logits;
    out.greedyTokenID = later.greedyTokenID;
    out.routing = appendingPairwise(routing, later.routing);
    out.routingBoundaryGapSteps = appendingPairwise(routingBoundaryGapSteps, later.routingBoundaryGapSteps);
    out.attentionRows = attentionRows;
    // Unlike the routing, a layer present in only one of the steps is kept: operator[] starts a
    // missing layer with an empty list.
    for (const auto& [layer, rows] : later.attentionRows) {
        auto& joined = out.attentionRows[layer];
        joined.insert(joined.end(), rows.begin(), rows.end());
    }
    out.seconds = seconds + later.seconds;
    out.passes = passes;
    out.passes.insert(out.passes.end(), later.passes.begin(), later.passes.end());
    return out;
}

}  // namespace corvane
