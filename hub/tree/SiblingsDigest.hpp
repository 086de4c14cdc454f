// The identity of a repository's file tree: a SHA-256 over its path list, by which a later
// listing of the same tree is recognised.
#pragma once

#include <string>

#include "hub/tree/RepositoryPathSet.hpp"

namespace corvane {

inline constexpr std::string_view siblingsDigestTag = "corvane-hugging-face-siblings-v1";

// 64 lowercase hex digits of SHA-256 over the tag and a line feed, then per path in text order
// its UTF-8 length in decimal, ":", its bytes and a line feed.
std::string siblingsDigest(const RepositoryPathSet& paths);

}  // namespace corvane
