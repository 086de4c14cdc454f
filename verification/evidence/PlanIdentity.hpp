// The digest-plan identity: one SHA-256 that names a set of published files (path, size, digest,
// payload flag) whatever order they are listed in. Names the whole published tree and the
// selection a verification pass hashed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hub/plans/RepoFile.hpp"

namespace corvane {

inline constexpr std::string_view digestPlanTag = "corvane-artifact-digest-plan-v1";

// 64 lower-case hex characters: SHA-256 of the tag, an empty field, then five fields per entry
// (path, decimal size, algorithm name, lower-cased digest hex, "1" payload / "0" metadata) in
// ascending byte order of path; each field is "<byte count>:<bytes>\n".
std::string planIdentity(const std::vector<RepoFile>& files);

}  // namespace corvane
