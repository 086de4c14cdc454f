// The result of a Qwen4 pass, of a decode step and of a prefill: the last position's logits read
// back to the host, the greedy token, the routing of every layer, the sparse-attention rows, the
// wall time and the positions of each pass it covers.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "qwen4/operators/Qwen4SparseAttentionPasses.hpp"

namespace corvane {

struct Qwen4Step {
    std::vector<float> logits;
    std::int64_t greedyTokenID = 0;
    std::vector<std::vector<std::vector<std::int64_t>>> routing;     // [layer][position][k]
    std::vector<std::vector<std::int64_t>> routingBoundaryGapSteps;  // [layer][position]
    std::map<std::int64_t, std::vector<Qwen4SparseAttention::Row>> attentionRows;
    double seconds = 0;
    std::vector<std::int64_t> passes;

    // This step followed by `later`: the later logits and token, routing joined layer by layer
    // (layers beyond the smaller count dropped), rows appended per layer, seconds added.
    Qwen4Step merging(const Qwen4Step& later) const;
};

}  // namespace corvane
