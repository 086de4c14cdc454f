// Small text pieces the V4.1 operators' refusals share: shapes as bracketed lists, floats as their
// shortest decimal text.
#pragma once

#include <charconv>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v41ops {

inline std::string shapeText(const tensor::array& a) { return deepseekV4::shapeText(a.shape()); }

// The shortest decimal text that reads back as the same float.
inline std::string floatText(float v) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

}  // namespace corvane::v41ops
