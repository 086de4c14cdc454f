// The lower-case hex rendering of a digest, one two-character text per byte.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace corvane {

// Each byte as two lower-case hex digits, in order; the caller joins them without a separator.
std::vector<std::string> lowercaseHex(std::span<const unsigned char> digest);

}  // namespace corvane
