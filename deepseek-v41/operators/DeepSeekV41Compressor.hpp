// The V4.1 compressor: the key-value row and per-channel gate score of every position, pooled per
// complete group of `ratio` positions by a softmax over the group's scores and RMS-normalised; a
// group a pass leaves incomplete is carried to the next pass in a small state.
#pragma once

#include <cstdint>
#include <optional>

#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41Compressor {

// The partial group: row k belongs to the position with phase k (position mod ratio).
struct State {
    tensor::array values;  // [ratio, D] float32
    tensor::array scores;  // [ratio, D] float32

    // Zeros and −∞. Refuses (DeepSeekV41Error configuration) ratio ≤ 1 or D ≤ 0.
    State(std::int64_t ratio, std::int64_t headDimension);
    State(tensor::array values, tensor::array scores) : values(std::move(values)), scores(std::move(scores)) {}
};

struct Result {
    std::optional<tensor::array> latent;  // [G, D]: the groups this call completed
    std::optional<State> state;           // the carried state; none for ratio 1
};

// x [T, hidden] at start S. Ratio 1: one normalised latent per token, no gate and no state.
// Ratio > 1: the gate and the state are required.
Result compress(const tensor::array& x, std::int64_t ratio, const tensor::array& keyValueWeight,
                const std::optional<tensor::array>& gateWeight, const tensor::array& norm, std::int64_t start,
                const std::optional<State>& state, float epsilon);

}  // namespace corvane::DeepSeekV41Compressor
