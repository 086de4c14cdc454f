// Doubles on their way into the run records' JSON: JSON has no form for NaN or an infinity, and
// nlohmann would quietly write null, so the encoders refuse them, naming the key.
#pragma once

#include <cmath>
#include <string>

#include "platform/json/JSONText.hpp"

namespace corvane {

// `value` unchanged when finite; otherwise throws JSONEncodingError naming `key`.
inline double finiteNumber(const std::string& key, double value) {
    if (!std::isfinite(value)) throw JSONEncodingError("/" + key);
    return value;
}

}  // namespace corvane
