// Runtime documents read through an artifact's runtime authority, and the check that one is the
// document an index recorded (size first, then SHA-256).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class ArtifactRuntimeAuthority;

// The whole of `path` under the authority, at most `limit` bytes, as text.
std::string readVerifiedText(const ArtifactRuntimeAuthority& authority, const std::string& path, std::uint64_t limit);

// True when `contents` has exactly `bytes` bytes and the lower-case hex SHA-256 `sha256`.
bool matchesRecordedDocument(std::string_view contents, std::uint64_t bytes, const std::string& sha256);

}  // namespace corvane
