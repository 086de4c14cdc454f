// JSON coding of tile geometries and container layouts.
#include "storage/containers/TileLayoutJSON.hpp"

#include <stdexcept>
#include <string>

#include "platform/text/Base64.hpp"
#include "storage/containers/JSONCodes.hpp"

namespace corvane {

void to_json(nlohmann::json& json, const TileGeometry& geometry) {
    // The braced list becomes a JSON object rather than an array because each element is a pair
    // that starts with a string.
    json = nlohmann::json{
        {"rows", geometry.rows},
        {"cols", geometry.cols},
        {"groupSize", geometry.groupSize},
        {"bits", geometry.bits},
        {"quantMode", rawValue(geometry.quantMode)},
        {"scaleDType", rawValue(geometry.scaleDType)},
        {"scaleBlockRows", geometry.scaleBlockRows},
    };
}

// Reads into a local value and assigns it only after the last key, so a throw part-way leaves the
// caller's geometry as it was.
void from_json(const nlohmann::json& json, TileGeometry& geometry) {
    TileGeometry decoded;
    json.at("rows").get_to(decoded.rows);
    json.at("cols").get_to(decoded.cols);
    json.at("groupSize").get_to(decoded.groupSize);
    json.at("bits").get_to(decoded.bits);
    decoded.quantMode = containers::readCode<TileQuantMode>(json, "quantMode", tileQuantModeFromRaw);
    decoded.scaleDType = containers::readCode<TileScaleDType>(json, "scaleDType", tileScaleDTypeFromRaw);
    json.at("scaleBlockRows").get_to(decoded.scaleBlockRows);
    geometry = decoded;
}

namespace QuantizedTileContainer {

void to_json(nlohmann::json& json, const Layout& layout) {
    // Starting from an empty object drops whatever the target held, so an old biasOffsetInTile or
    // tileDigests key cannot survive into a layout without one.
    json = nlohmann::json::object();
    // Argument-dependent lookup finds TileGeometry's to_json in the enclosing namespace, so the
    // geometry is nested as an object with its own keys.
    json["geometry"] = layout.geometry;
    json["tileCount"] = layout.tileCount;
    json["seed"] = layout.seed;
    json["scaleOffsetInTile"] = layout.scaleOffsetInTile;
    json["tileStride"] = layout.tileStride;
    json["firstTileOffset"] = layout.firstTileOffset;
    if (layout.biasOffsetInTile) {
        json["biasOffsetInTile"] = *layout.biasOffsetInTile;
    }
    json["contentKind"] = rawValue(layout.contentKind);
    json["featureFlags"] = layout.featureFlags.rawValue;
    json["formatVersion"] = layout.formatVersion;
    // A present but empty list is written as [], which stays distinct from a missing key.
    if (layout.tileDigests) {
        nlohmann::json digests = nlohmann::json::array();
        for (const TileDigest& digest : *layout.tileDigests) {
            digests.push_back(base64::encode(digest));
        }
        json["tileDigests"] = std::move(digests);
    }
    json["packedRegionBytes"] = layout.packedRegionBytes;
    json["scaleRegionBytes"] = layout.scaleRegionBytes;
}

void from_json(const nlohmann::json& json, Layout& layout) {
    Layout decoded;
    json.at("geometry").get_to(decoded.geometry);
    json.at("tileCount").get_to(decoded.tileCount);
    json.at("seed").get_to(decoded.seed);
    json.at("scaleOffsetInTile").get_to(decoded.scaleOffsetInTile);
    json.at("tileStride").get_to(decoded.tileStride);
    json.at("firstTileOffset").get_to(decoded.firstTileOffset);
    // at() would throw for a missing key, so the optional fields go through find(); an explicit
    // null counts as absent too.
    if (auto bias = json.find("biasOffsetInTile"); bias != json.end() && !bias->is_null()) {
        decoded.biasOffsetInTile = bias->get<std::int64_t>();
    }
    decoded.contentKind = containers::readCode<TileContentKind>(json, "contentKind", tileContentKindFromRaw);
    decoded.featureFlags = FeatureFlags(json.at("featureFlags").get<std::uint32_t>());
    json.at("formatVersion").get_to(decoded.formatVersion);
    if (auto digests = json.find("tileDigests"); digests != json.end() && !digests->is_null()) {
        // Set before the loop so that an empty array is read back as a present, empty list.
        decoded.tileDigests.emplace();
        for (const auto& text : digests->get<std::vector<std::string>>()) {
            auto bytes = base64::decode(text);
            // Only the encoding is checked here, not the decoded length; verifyTileDigest compares
            // lengths as well, so a digest of another size ends there as a mismatch.
            if (!bytes) {
                throw std::invalid_argument("tile digest '" + text + "' is not Base64");
            }
            decoded.tileDigests->push_back(std::move(*bytes));
        }
    }
    json.at("packedRegionBytes").get_to(decoded.packedRegionBytes);
    json.at("scaleRegionBytes").get_to(decoded.scaleRegionBytes);
    // Nothing before this line touches the caller's layout; the move hands over the digest list
    // without copying it.
    layout = std::move(decoded);
}

}  // namespace QuantizedTileContainer

}  // namespace corvane
