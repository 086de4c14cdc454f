// Arithmetic shared by the DeepSeek V4 layer kinds: the hyper-connection pre-mix of the attention
// half, the FP8-rounded product of the in-memory projections, the grouped output projection and
// the shape texts of their messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

// "[3, 8, 64]" for the extents given.
std::string shapeText(const std::vector<std::int64_t>& extents);
// Whether the array has exactly these extents.
bool hasShape(const tensor::array& a, const std::vector<std::int64_t>& extents);

struct PreMix {
    tensor::array input = tensor::array(0.0f);  // [T, H], the residual's dtype
    DeepSeekV4HyperConnections::Split split;
};
// residual [T, m, H] → the branch input and the split (float32 mixes, RMS-scaled).
PreMix hyperPreMix(const tensor::array& residual, const tensor::array& function, const tensor::array& scale,
                   const tensor::array& base, std::int64_t multiplicity, std::int64_t iterations, float epsilon,
                   float normEpsilon, DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness);

// x rounded through FP8 in blocks of 128 (finiteness checked), times Wᵀ.
tensor::array roundedProduct(const tensor::array& x, const tensor::array& weight);
// x and W both cast to `dtype`, x times Wᵀ (no rounding).
tensor::array typedProduct(const tensor::array& x, const tensor::array& weight, tensor::Dtype dtype);
// x [T, h·d] cast to float32 as [T, g, inputWidth], rounded, each group times its rows of
// `group` ([g·o, inputWidth]), concatenated and rounded again, times `output`ᵀ → [T, H].
tensor::array groupedOutput(const tensor::array& x, const tensor::array& group, const tensor::array& output,
                            std::int64_t groups, std::int64_t inputWidth, std::int64_t rank);

}  // namespace corvane::v4layers
