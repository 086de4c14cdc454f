// Bytes written for a message as a list of decimal values: the bytes 104 and 105 give
// "[104, 105]", so that any byte string can be named, printable or not.
#pragma once

#include <string>
#include <string_view>

namespace corvane::bpe {

std::string byteListText(std::string_view bytes);

}  // namespace corvane::bpe
