// Reading an enumeration stored in JSON as its integer code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::containers {

// The value under `key`, converted by `fromCode` (which answers an optional); throws the
// json library's exceptions for a missing or mistyped key and std::invalid_argument for a
// code that names no value.
template <typename Enum, typename FromCode>
Enum readCode(const nlohmann::json& json, const char* key, FromCode fromCode) {
    const auto code = json.at(key).get<std::uint32_t>();
    auto value = fromCode(code);
    if (!value) {
        throw std::invalid_argument(std::string("unknown ") + key + " code " + std::to_string(code));
    }
    return static_cast<Enum>(*value);
}

}  // namespace corvane::containers
