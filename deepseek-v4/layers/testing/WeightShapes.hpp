// What every in-memory layer kind shares over its weight set: the check that each named tensor has
// its shape and is real floating point, and the projections that multiply by one weight.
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
// x times `weight` as roundedProduct gives it.
WeightProjection roundedProjection(const tensor::array& weight);
// x times `weight` in `dtype`, as typedProduct gives it.
WeightProjection typedProjection(const tensor::array& weight, tensor::Dtype dtype);

}  // namespace corvane::v4layers
