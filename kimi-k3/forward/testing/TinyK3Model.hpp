// The reference entry point for a small K3 checkpoint held in memory: binds a configuration, the
// checkpoint's resident weights and routed-expert tiles to a K3 model with its defaults, and
// passes forward, logits and greedy generation to it. Every result and error is the inner model's.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/testing/K3GreedyGeneration.hpp"
#include "kimi-k3/forward/testing/TinyK3Weights.hpp"

namespace corvane {

class TinyK3Model {
public:
    // Weights and backend must outlive the model.
    TinyK3Model(TinyK3Config config, TinyK3Weights& weights, RoutedExpertTiles& expertBackend)
        : config(config),
          weights(weights),
          expertBackend(expertBackend),
          model(std::move(config), weights, expertBackend) {}

    TinyK3Config config;
    TinyK3Weights& weights;
    RoutedExpertTiles& expertBackend;
    K3Model model;

    std::int64_t logitChunkRows() const { return model.logitChunkRows; }
    void setLogitChunkRows(std::int64_t rows) { model.logitChunkRows = rows; }

    TinyK3Capture forward(const std::vector<std::int64_t>& ids, TinyK3State& state) {
        return model.forward(ids, state);
    }
    std::vector<float> logits(const tensor::array& hidden) { return model.logits(hidden); }
    std::pair<std::vector<TinyK3Capture>, std::vector<std::int64_t>> generate(const std::vector<std::int64_t>& prompt,
                                                                              std::int64_t count) {
        return generateGreedy(model, prompt, count);
    }
};

}  // namespace corvane
