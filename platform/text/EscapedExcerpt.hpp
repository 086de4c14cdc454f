// Bytes from a file or the network quoted safely inside a message: printable ASCII as it is, a
// backslash doubled, every other byte (controls, escape sequences, non-ASCII) as "\xNN", and at most
// a stated number of input bytes, an ellipsis marking the cut. Nothing raw reaches a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

std::string escapedExcerpt(std::string_view bytes, std::size_t maximumBytes = 32);

}  // namespace corvane
