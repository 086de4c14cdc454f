// The identity of this build: version and the source revision it was built from.
#pragma once

#include <string>
#include <string_view>

namespace corvane::BuildInfo {

// "0.1"
std::string_view version();
// Twelve lowercase hex digits of the commit, with "-dirty" for a modified tree, or "unknown".
std::string_view gitRevision();
// "0.1 (<revision>)"
std::string versionDescription();
// False when the revision is "unknown" or ends with "-dirty".
bool isCleanRevision();
bool isCleanRevision(std::string_view revision);

}  // namespace corvane::BuildInfo
