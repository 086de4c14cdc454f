// The attention half of one V4.1 decoder block for a pass of T tokens at start S: query heads and
// one shared key-value row per token, the window ring, and on compressed blocks the compressed rows
// chosen per token by the lightning index (computed, or reused from the runtime); then sparse
// attention and the grouped output. The caches come in by value and go out updated; the runtime is
// written in place.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41AttentionForward {

using Selection = std::vector<std::vector<std::int64_t>>;

struct Result {
    tensor::array output;  // [T, hiddenSize]
    DeepSeekV41AttentionCaches caches;
};

// x [T, hiddenSize] (the block's normalised input) at start S. With the run's step, one token
// without finiteness checks runs its projections and its output as recorded stages (same values).
Result forward(const tensor::array& x, const DeepSeekV41AttentionGeometry& geometry,
               const DeepSeekV41AttentionWeights& weights, DeepSeekV41AttentionCaches caches,
               DeepSeekV41SharedAttentionRuntime& runtime, const DeepSeekV41RotaryTable& table, std::int64_t start,
               DeepSeekV4PhaseAccounting* accounting = nullptr, bool checkFinite = false, OneTokenStep* step = nullptr);

// The index step of a full or reindex block: per token up to min(V, indexTopK) entries O + c
// (compressed row c) or −1. Publishes index keys (full blocks), the candidate mask (the candidate
// source) and the masked score rows in the runtime; shows the step to the runtime's observer.
Selection indexSelection(const tensor::array& x, const tensor::array& queryLatent,
                         const std::optional<tensor::array>& latent, const DeepSeekV41AttentionGeometry& geometry,
                         const DeepSeekV41AttentionWeights& weights, DeepSeekV41AttentionCaches& caches,
                         DeepSeekV41SharedAttentionRuntime& runtime, const DeepSeekV41RotaryTable& table,
                         std::int64_t start, std::int64_t tokens, std::int64_t offset, std::int64_t visible,
                         DeepSeekV4PhaseAccounting* accounting, bool checkFinite);

}  // namespace corvane::DeepSeekV41AttentionForward
