// The V4.1 workload factory for a generated tiny artifact: the release its index.json names (source
// repository and revision) as the one known release, and the Engram hash constants its
// generator.json records, in place of the published ones. Tests and tools that run a generated
// artifact through admission take their factory from here.
#pragma once

#include <filesystem>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"

namespace corvane::v41testing {

// Throws std::runtime_error when generator.json has no usable Engram record, and the JSON reader's
// errors for an index.json without a source.
DeepSeekV41ArtifactWorkloadFactory generatedWorkloadFactory(const std::filesystem::path& folder);

}  // namespace corvane::v41testing
