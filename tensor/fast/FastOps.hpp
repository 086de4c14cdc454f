// Fused operations: fast::rms_norm and fast::rope.
#pragma once

#include <optional>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor::fast {

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s = {});

// offset: an integer scalar, or a 1-D integer array with one offset per x.shape[0] entry.
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});

}  // namespace tensor::fast
