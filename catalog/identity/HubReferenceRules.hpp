// The two checks that guard every pinned hub reference: a revision that is a 40-hex commit, and a
// repository id of the form owner/name.
#pragma once

#include <string_view>

namespace corvane {

// Exactly 40 characters, each 0-9 or a-f (upper case refused).
bool isFortyHexCommit(std::string_view text);

// Exactly two "/"-separated pieces, neither empty, "." nor "..", each byte an ASCII letter or
// digit, "-", "." or "_". No length limit.
bool isValidHubRepoID(std::string_view text);

}  // namespace corvane
