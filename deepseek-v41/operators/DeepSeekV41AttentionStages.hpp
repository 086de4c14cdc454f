// The halves of a V4.1 attention pass of one token that do not read the growing caches, as recorded
// stages of the run's one-token step: the query and key-value projections with their norms and
// rotations before the caches, the inverse rotation and the grouped output after. The same
// operators as the ordinary pass (so the same values); every weight, and the rotation's angles for
// the token's position, come in as stage inputs.
#pragma once

#include <cstdint>
#include <optional>

#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41AttentionStages {

struct Projected {
    tensor::array queryLatent;  // [1, Q] after its norm
    tensor::array queries;      // [1, H, D], rotated
    tensor::array keyValue;     // [1, D], rotated and through the FP8 round trip
};

// x [1, hidden] at `position`; absent when the weights are off the 32 x 32 grid or x is not a
// floating-point row (the ordinary pass refuses those).
std::optional<Projected> project(OneTokenStep& step, const tensor::array& x,
                                 const DeepSeekV41AttentionGeometry& geometry,
                                 const DeepSeekV41AttentionWeights& weights, const DeepSeekV41RotaryTable& table,
                                 std::int64_t position);

// The attended heads [1, H, D] turned back at `position` and through the grouped output: [1, hidden].
// The grouped output's refusals come before the stage.
tensor::array output(OneTokenStep& step, const tensor::array& attended, const DeepSeekV41AttentionGeometry& geometry,
                     const DeepSeekV41AttentionWeights& weights, const DeepSeekV41RotaryTable& table,
                     std::int64_t position);

}  // namespace corvane::DeepSeekV41AttentionStages
