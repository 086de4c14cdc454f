// Tests on the digits of lowercase hexadecimal text, such as the SHA-256 digests artifact
// manifests carry.
#pragma once

#include <string_view>

namespace corvane {

// True when any byte of the text lies outside 0-9 and a-f (upper-case letters count as outside).
bool containsNonLowercaseHexDigit(std::string_view text) noexcept;

}  // namespace corvane
