// A model's identity: the catalog's model id text. Compared and hashed by its text; coded in
// JSON as that text alone.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

struct ModelID {
    std::string rawValue;

    bool operator==(const ModelID&) const = default;
    auto operator<=>(const ModelID&) const = default;
};

inline void to_json(nlohmann::json& json, const ModelID& id) { json = id.rawValue; }
inline void from_json(const nlohmann::json& json, ModelID& id) {
    if (!json.is_string()) throw nlohmann::json::type_error::create(302, "a model id must be a string", &json);
    id.rawValue = json.get<std::string>();
}

}  // namespace corvane

template <>
struct std::hash<corvane::ModelID> {
    std::size_t operator()(const corvane::ModelID& id) const noexcept { return std::hash<std::string>{}(id.rawValue); }
};
