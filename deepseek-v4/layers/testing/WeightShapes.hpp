// What every in-memory layer kind shares over its weight set: the check that each named tensor has
// its shape and is real floating point, the projections that multiply by one weight and the
// grouped output projection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane::v4layers {

struct WeightShape {
    const char* label;
    const tensor::array* array;
    std::vector<std::int64_t> shape;
};

// The first weight not of its shape or not real floating point is refused with DeepSeekV4Error
// (configuration) "<label> must be <floating> <shape>, got <its shape> <its dtype>".
void requireWeightShapes(const std::vector<WeightShape>& weights, const std::string& floating);

using WeightProjection = std::function<tensor::array(const tensor::array&)>;
// x rounded through FP8 in blocks of 128 (finiteness checked), times `weight`ᵀ.
WeightProjection roundedProjection(const tensor::array& weight);
// x and `weight` both cast to `dtype`, x times `weight`ᵀ (no rounding).
WeightProjection typedProjection(const tensor::array& weight, tensor::Dtype dtype);
// x [T, h·d] cast to float32 as [T, g, inputWidth], rounded, each group times its rows of
// `group` ([g·o, inputWidth]), concatenated and rounded again, times `output`ᵀ → [T, H].
tensor::array groupedOutput(const tensor::array& x, const tensor::array& group, const tensor::array& output,
                            std::int64_t groups, std::int64_t inputWidth, std::int64_t rank);

}  // namespace corvane::v4layers
