// The part of a unit's "manifest.json" that model admission reads before any unit is opened: the
// unit it names, its payload files with their lengths and the source it repacks; and the test of
// one manifest against its entry in "index.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"

namespace corvane {

struct ManifestSummary {
    struct File {
        std::string name;
        std::uint64_t bytes = 0;
    };
    std::string unit;
    std::vector<File> files;
    std::string sourceRepository;
    std::string sourceRevision;

    // Throws DeepSeekV4Error (artifact) "<unit>/manifest.json could not be decoded: ...".
    static ManifestSummary decode(std::string_view bytes, const std::string& unitID);
};

// Decodes the manifest of `unit` and checks it against the index: identity, safe unique non-empty
// payloads, and the entry's file count and byte sum. Throws DeepSeekV4Error (artifact).
void checkManifestAgainstIndex(std::string_view bytes, const DeepSeekV4ArtifactIndex::Unit& unit,
                               const DeepSeekV4ArtifactIndex& index);

}  // namespace corvane
