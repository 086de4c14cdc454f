// The linked libzstd as reports name it: its version number and text, and the bytes of
// one static decoding context.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

unsigned libzstdVersionNumber();
// "major.minor.patch" from the version number.
std::string libzstdVersionString();
std::uint64_t libzstdDecodingContextBytes();

}  // namespace corvane
