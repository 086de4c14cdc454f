// Optional members of the fact records' JSON: written as null when absent, read as absent
// when missing or null.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace corvane {

template <typename T>
void putNullable(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value)
        json[key] = *value;
    else
        json[key] = nullptr;
}

template <typename T>
void getNullable(const nlohmann::json& json, const char* key, std::optional<T>& value) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null())
        value.reset();
    else
        value = it->template get<T>();
}

}  // namespace corvane
