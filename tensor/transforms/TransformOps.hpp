// Transform operations on arrays: hadamard_transform over the last axis and conv1d.
#pragma once

#include <optional>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// Default scale 1/sqrt(n) for a last axis of length n = m * 2^k, m in 1, 12, 20, 28.
array hadamard_transform(const array& a, std::optional<float> scale = std::nullopt, StreamOrDevice s = {});

// x (N, L, C_in) and weight (C_out, K, C_in / groups) give (N, L_out, C_out).
array conv1d(const array& input, const array& weight, int stride = 1, int padding = 0, int dilation = 1, int groups = 1,
             StreamOrDevice s = {});

}  // namespace tensor
