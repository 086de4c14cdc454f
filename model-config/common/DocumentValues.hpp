// Reals of the configuration documents: any JSON number, narrowed to a 32-bit float (IEEE
// rounding, so a magnitude beyond the float range becomes an infinity that later checks refuse).
#pragma once

#include <cmath>
#include <optional>
#include <string_view>

#include "platform/json/StrictReader.hpp"

namespace corvane {

inline float realMember(const StrictReader& object, std::string_view key) {
    return static_cast<float>(object.number(key));
}

// Absent or null: no value.
inline std::optional<float> optionalRealMember(const StrictReader& object, std::string_view key) {
    const std::optional<double> value = object.optionalNumber(key);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

// Finite and above zero (subnormal values pass; NaN fails).
inline bool isPositiveFinite(float value) { return std::isfinite(value) && value > 0; }

}  // namespace corvane
