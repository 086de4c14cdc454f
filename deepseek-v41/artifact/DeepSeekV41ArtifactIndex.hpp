// The V4.1 artifact's "index.json" decoded and checked: the source identity, the global unit, the
// backbone units ("layers" + two digits) and draft units ("mtp" + two digits) ordered by number
// without gaps, and the three metadata file names. A pure function of the bytes: no file is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model-weights/units/UnitIndexDocument.hpp"

namespace corvane {

// The document's keys (UnitIndexDocument), its units by kind and the metadata file names.
struct DeepSeekV41ArtifactIndex : UnitIndexDocument {
    using Unit = UnitIndexEntry;

    std::vector<Unit> blockUnits;
    std::vector<Unit> draftUnits;
    Unit globalUnit;
    std::string configurationFile;
    std::string argumentsFile;
    std::string tokenizerFile;

    friend bool operator==(const DeepSeekV41ArtifactIndex&, const DeepSeekV41ArtifactIndex&) = default;

    // Decodes and checks the document; throws DeepSeekV41Error (artifact) naming the first rule
    // that fails.
    static DeepSeekV41ArtifactIndex load(std::string_view bytes);
};

// The index's own name rule for units and metadata files: non-empty, not "." or "..", and made
// only of Unicode letters, marks and digits and "-", "." and "_" (ill-formed UTF-8 fails).
bool isIndexSafeComponent(std::string_view name);

}  // namespace corvane
