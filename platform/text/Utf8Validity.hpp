// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF),
// for text that must be refused rather than repaired.
#pragma once

#include <string_view>

namespace corvane {

bool isWellFormedUtf8(std::string_view bytes) noexcept;

}  // namespace corvane
