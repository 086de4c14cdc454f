// Appending bytes to a trace file whole: interrupted writes are retried and partial writes continued.
#pragma once

#include <string_view>

namespace corvane {

// False when a write fails or makes no progress.
bool appendAllBytes(int descriptor, std::string_view bytes);

}  // namespace corvane
