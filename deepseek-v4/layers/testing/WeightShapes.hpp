// The check every in-memory layer kind runs over its weight set: each named tensor of its shape and
// real floating point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

struct WeightShape {
    const char* label;
    const tensor::array* array;
    std::vector<std::int64_t> shape;
};

// The first weight not of its shape or not real floating point is refused with DeepSeekV4Error
// (configuration) "<label> must be <floating> <shape>, got <its shape> <its dtype>".
void requireWeightShapes(const std::vector<WeightShape>& weights, const std::string& floating);

}  // namespace corvane::v4layers
