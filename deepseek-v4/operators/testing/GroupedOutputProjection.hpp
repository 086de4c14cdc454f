// DeepSeek V4's grouped low-rank output projection over dense matrices: the attention's heads in G
// groups, each group through its rows of the first matrix, then the second. The layers project
// from their published block-FP8 matrices; tests hold this form to the float64 reference.
#pragma once

#include <cstdint>

#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4GroupedOutput {

// attention [S, H, D] in G head groups, first [G·R, (H/G)·D], second [out, G·R] → [S, out] float32.
// Throws DeepSeekV4Error (attention).
tensor::array project(const tensor::array& attention, const tensor::array& first, const tensor::array& second,
                      std::int64_t groups);

}  // namespace corvane::DeepSeekV4GroupedOutput
