// The V4.1 artifact's "index.json" decoded and checked: the source identity, the global unit, the
// backbone units ("layers" + two digits) and draft units ("mtp" + two digits) ordered by number
// without gaps, and the three metadata file names. A pure function of the bytes: no file is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct DeepSeekV41ArtifactIndex {
    struct Unit {
        std::string id;
        std::int64_t fileCount = 0;
        std::uint64_t bytes = 0;
        friend bool operator==(const Unit&, const Unit&) = default;
    };

    std::string sourceRepository;
    std::string sourceRevision;
    std::string relationship;
    std::vector<Unit> blockUnits;
    std::vector<Unit> draftUnits;
    Unit globalUnit;
    std::uint64_t totalBytes = 0;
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
