// Holding back an unfinished UTF-8 character while a reply's bytes arrive token by token, so a
// terminal is only ever handed whole characters.
#pragma once

#include <cstddef>
#include <string>

namespace corvane {

// The length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence which
// later bytes could still complete: a trailing lead byte with fewer continuation bytes than it
// announces (and nothing ill-formed among them) is left out.
std::size_t completeUtf8PrefixLength(const std::string& bytes) noexcept;

}  // namespace corvane
