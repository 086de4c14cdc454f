/*
 * Turns arbitrary bytes into printable ASCII with \xNN escapes, ending in an ellipsis if the input
 * was cut.
 */
#include "platform/text/EscapedExcerpt.hpp"

namespace corvane {

std::string escapedExcerpt(std::string_view bytes, std::size_t maximumBytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // The limit counts input bytes, so the text may be up to four times longer.
    const std::string_view shown = bytes.substr(0, maximumBytes);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubled so that a literal backslash cannot be mistaken for an escape.
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            text.push_back(c);
        } else {
            text += "\\x";
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 0xF]);
        }
    }
    if (shown.size() < bytes.size()) text += "…";
    return text;
}

}  // namespace corvane
