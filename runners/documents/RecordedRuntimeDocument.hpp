// A runtime document of a verified artifact read through its runtime authority and checked against
// what "index.json" recorded for it (size first, then SHA-256), as the DeepSeek runners' admissions
// read their configuration documents.
#pragma once

#include <cstdint>
#include <string>

#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// The document's text, at most `limit` bytes; throws RunError artifactNotReady "<file> does not
// match the size and SHA-256 recorded by index.json" when it is not the recorded one. The
// authority's and the read's errors pass through.
std::string readRecordedRuntimeDocument(const ArtifactRuntimeAuthority& authority, const std::string& file,
                                        std::uint64_t bytes, const std::string& sha256, std::uint64_t limit);

}  // namespace corvane
