// Greedy generation on a K3 model for tests: a forward of the prompt on a new state, then one-token
// forwards feeding back each greedy id.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kimi-k3/forward/K3Model.hpp"

namespace corvane {

// Every capture and the count + 1 greedy ids.
inline std::pair<std::vector<TinyK3Capture>, std::vector<std::int64_t>> generateGreedy(
    K3Model& model, const std::vector<std::int64_t>& prompt, std::int64_t count) {
    TinyK3State state;
    std::vector<TinyK3Capture> captures;
    std::vector<std::int64_t> greedy;
    captures.push_back(model.forward(prompt, state));
    greedy.push_back(captures.back().greedyTokenId);
    for (std::int64_t step = 0; step < count; ++step) {
        captures.push_back(model.forward({greedy.back()}, state));
        greedy.push_back(captures.back().greedyTokenId);
    }
    return {std::move(captures), std::move(greedy)};
}

}  // namespace corvane
