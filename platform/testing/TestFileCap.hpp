// The cap tests use when they read back a file they wrote: large enough for any test file.
#pragma once

#include "platform/files/WholeFile.hpp"

namespace corvane {

inline constexpr FileReadCap testFileCap{"test file", 1ull << 30};

}  // namespace corvane
