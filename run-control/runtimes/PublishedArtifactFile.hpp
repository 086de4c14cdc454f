// Reading one file that an artifact's index.json publishes with its size and SHA-256: opened
// through the runtime authority, its recorded size compared with the published one before any
// byte is read, read within a limit, and its byte count and digest compared afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

// The file's bytes (viewed as text by textOf). Throws RunError artifactNotReady "<file> has a different size from the
// identity published by index.json" (nothing read) or "<file> does not match the size and SHA-256
// published by index.json"; the authority's and the read's errors pass through.
std::vector<std::uint8_t> readPublishedArtifactFile(const ArtifactRuntimeAuthority& authority, const std::string& file,
                                                    std::uint64_t publishedBytes, const std::string& publishedSHA256,
                                                    std::uint64_t readLimit);

// The bytes as text, without a copy.
inline std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace corvane
