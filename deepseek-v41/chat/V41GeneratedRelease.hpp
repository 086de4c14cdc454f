// The release a generated V4.1 artifact names for itself. A folder written by v41-tiny-generate
// carries seeded weights under its own source repository and revision and small Engram hash
// constants of its own (its "generator.json"): no published release matches it, and the published
// constants would hash outside its tables. The chat admits such a folder as that release, with
// those constants, and says so; any other folder runs under the built-in releases and constants.
#pragma once

#include <optional>
#include <string>

#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

struct V41GeneratedRelease {
    DeepSeekV41Release release;
    DeepSeekV41EngramConstants engramConstants;

    // "a generated DeepSeek V4.1 artifact (<repository>@<first 8 digits>, v41-tiny-generate <preset>
    // seed <seed>): admitted as its own release with its own Engram hash constants; the weights are
    // seeded random numbers"
    std::string line() const;

    // The generator's own words, for the line.
    std::string generatorDescription;
};

// The generated release of the verified folder: none when the folder holds no "generator.json", or
// one that was not written by v41-tiny-generate, or when the verified index names no single source
// repository with a revision. The record is read through the authority (the bytes that were
// verified). Throws std::runtime_error "<folder>/generator.json: ..." for a record that claims to be
// the generator's but cannot be read (malformed JSON, no Engram constants).
std::optional<V41GeneratedRelease> generatedV41Release(const ArtifactRuntimeAuthority& authority);

}  // namespace corvane
