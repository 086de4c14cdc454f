/*
 * Transcodes UTF-8 to UTF-16 once, then finds byte offsets again from the UTF-16 units alone by
 * adding up each character's UTF-8 length.
 */
#include "tokenizers/split/SplitText.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace corvane {

SplitText::SplitText(std::string_view utf8) : utf8_(utf8) {
    // UTF-16 never needs more units than UTF-8 has bytes, so this one reservation is enough.
    utf16_.reserve(utf8.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int64_t>(utf8.size());
    std::int64_t next = 0;
    while (next < length) {
        if (data[next] < 0x80) {
            utf16_.push_back(static_cast<char16_t>(data[next++]));
            continue;
        }
        UChar32 codePoint = 0;
        U8_NEXT(data, next, length, codePoint);
        if (codePoint < 0) codePoint = 0xFFFD;  // not reached for checked text
        if (codePoint > 0xFFFF) {
            utf16_.push_back(static_cast<char16_t>(U16_LEAD(codePoint)));
            utf16_.push_back(static_cast<char16_t>(U16_TRAIL(codePoint)));
        } else {
            utf16_.push_back(static_cast<char16_t>(codePoint));
        }
    }
}

// For characters of 1, 2, 3 and 4 bytes in a row, unit offset 5 gives byte 10, as the last one
// takes two units.
std::size_t ByteOffsetCursor::byteOffset(std::int64_t unitOffset) {
    const auto& units = text_.utf16();
    while (unit_ < unitOffset) {
        const char16_t unit = units[static_cast<std::size_t>(unit_)];
        if (unit < 0x80) {
            unit_ += 1;
            byte_ += 1;
        } else if (unit < 0x800) {
            unit_ += 1;
            byte_ += 2;
        } else if (U16_IS_LEAD(unit)) {
            // Steps over the whole surrogate pair, which stands for one four-byte character.
            unit_ += 2;
            byte_ += 4;
        } else {
            unit_ += 1;
            byte_ += 3;
        }
    }
    return byte_;
}

}  // namespace corvane
