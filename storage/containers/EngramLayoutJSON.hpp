// JSON form of the engram part layouts: keys are the field names, dtypes their numeric codes.
#pragma once

#include <nlohmann/json.hpp>

#include "storage/containers/EngramRowPageContainer.hpp"

namespace corvane::EngramRowPageContainer {

void to_json(nlohmann::json& json, const Layout& layout);
// No validation beyond the types; throws nlohmann::json exceptions for missing or mistyped
// keys and std::invalid_argument for unknown dtype codes.
void from_json(const nlohmann::json& json, Layout& layout);

void to_json(nlohmann::json& json, const AffineLayout& layout);
void from_json(const nlohmann::json& json, AffineLayout& layout);

}  // namespace corvane::EngramRowPageContainer
