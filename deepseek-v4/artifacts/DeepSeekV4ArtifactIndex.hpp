// The "index.json" at the root of a published V4 artifact: every unit with its file count and byte
// count, the checkpoint it repacks and the byte total. Decoding checks it against the model's layer
// count: one unit per main layer ("layers00", ..., "layers10", ...) and the global unit "global00".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-weights/units/UnitIndexDocument.hpp"

namespace corvane {

// The document's keys (UnitIndexDocument) and the units the layer count requires.
struct DeepSeekV4ArtifactIndex : UnitIndexDocument {
    using Unit = UnitIndexEntry;

    std::vector<Unit> mainLayerUnits;
    Unit globalUnit;

    static constexpr std::string_view byteExactRelationship = "byte-preserving repack";

    // Throws DeepSeekV4Error at the first failed rule (artifact; unsupportedArchitecture for another
    // relationship). Only the configuration's numberOfLayers is read.
    static DeepSeekV4ArtifactIndex decode(std::string_view bytes, std::int64_t numberOfLayers);
    static DeepSeekV4ArtifactIndex decode(std::string_view bytes, const DeepSeekV4Config& config) {
        return decode(bytes, config.numberOfLayers);
    }
    // "layers" + the index with at least two digits.
    static std::string mainLayerUnitID(std::int64_t layer);

    friend bool operator==(const DeepSeekV4ArtifactIndex&, const DeepSeekV4ArtifactIndex&) = default;
};

}  // namespace corvane
