// JSON form of tile geometries and container layouts: keys are the field names, enumerations
// and flags their integer raw values, digests Base64 text; absent optionals are left out.
#pragma once

#include <nlohmann/json.hpp>

#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/containers/TileGeometry.hpp"

namespace corvane {

void to_json(nlohmann::json& json, const TileGeometry& geometry);
// No validation beyond the types; throws nlohmann::json exceptions for missing or mistyped
// keys and std::invalid_argument for unknown raw values.
void from_json(const nlohmann::json& json, TileGeometry& geometry);

namespace QuantizedTileContainer {

void to_json(nlohmann::json& json, const Layout& layout);
// No validation beyond the types; throws like TileGeometry's decoding, and
// std::invalid_argument for a digest that is not Base64.
void from_json(const nlohmann::json& json, Layout& layout);

}  // namespace QuantizedTileContainer

}  // namespace corvane
