// RMS normalisation of Qwen4 activations over the last axis, or over equal groups of it, under
// either of the two ways checkpoints store the norm weight.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

// How a stored norm weight w is applied: offsetOne scales by 1 + w, folded by w itself.
enum class Qwen4NormWeightConvention { offsetOne, folded };

inline constexpr std::array<Qwen4NormWeightConvention, 2> allQwen4NormWeightConventions{
    Qwen4NormWeightConvention::offsetOne, Qwen4NormWeightConvention::folded};

// "offset_one" or "folded".
std::string_view rawValue(Qwen4NormWeightConvention convention);
// The convention of a raw value; nothing for any other string.
std::optional<Qwen4NormWeightConvention> qwen4NormWeightConvention(std::string_view raw);

namespace Qwen4RMSNorm {

// Normalises x's last axis (L), or every run of `group` consecutive elements of it, and scales by
// the weight [L] under the convention. The result has x's shape; under offsetOne also x's dtype
// (the arithmetic runs in float32). Throws Qwen4Error (operatorInput) on a missing last axis, a
// weight that is not [L], or a group that is not positive or does not divide L.
tensor::array apply(const tensor::array& x, const tensor::array& weight, Qwen4NormWeightConvention convention,
                    std::optional<std::int64_t> group, float eps, tensor::StreamOrDevice stream = {});

}  // namespace Qwen4RMSNorm

}  // namespace corvane
