// RMS normalisation of Qwen4 activations over the last axis, or over equal groups of it, under
// either of the two ways checkpoints store the norm weight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qwen4/conventions/Qwen4Conventions.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

namespace Qwen4RMSNorm {

// Normalises x's last axis (L), or every run of `group` consecutive elements of it, and scales by
// the weight [L] under the convention. The result has x's shape; under offsetOne also x's dtype
// (the arithmetic runs in float32). Throws Qwen4Error (operatorInput) on a missing last axis, a
// weight that is not [L], or a group that is not positive or does not divide L.
tensor::array apply(const tensor::array& x, const tensor::array& weight, Qwen4NormWeightConvention convention,
                    std::optional<std::int64_t> group, float eps, tensor::StreamOrDevice stream = {});

}  // namespace Qwen4RMSNorm

}  // namespace corvane
