// The test every file or unit name read from an artifact document passes before it becomes part of
// a path: one plain component that cannot climb out of, or reach past, its folder.
#pragma once

#include <string_view>

namespace corvane {

// True when the text is non-empty, is neither "." nor "..", and holds no "/", "\" or NUL.
bool isSafePathComponent(std::string_view text);

}  // namespace corvane
