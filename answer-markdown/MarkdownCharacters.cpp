/*
 * Decodes and encodes single UTF-8 code points and sorts them into classes by ICU's general
 * categories. Trimming builds on both: it decodes forward from the front and backward from the end
 * until a code point is not horizontal space. Ill-formed bytes come out as U+FFFD with a length of
 * at least one, so scanning loops always move on.
 */
#include "answer-markdown/MarkdownCharacters.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvane::markdown {

// Needs `offset` < text.size(), since U8_NEXT reads the first byte without a check.
CodePoint codePointAt(std::string_view text, std::size_t offset) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), offset + 4));
    auto next = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(data, next, length, c);
    if (c < 0) return {0xFFFD, static_cast<std::size_t>(next) - offset};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(next) - offset};
}

CodePoint codePointBefore(std::string_view text, std::size_t offset) {
    // Steps back over at most three continuation bytes (10xxxxxx) to reach the lead byte.
    std::size_t start = offset - 1;
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto point = codePointAt(text, start);
    // The decoded sequence must end exactly at `offset`. In "a\x80" with offset 2 the walk stops
    // at "a", whose length 1 ends too early, so the last byte alone is reported as U+FFFD.
    if (start + point.length != offset) return {0xFFFD, 1};
    return point;
}

bool isHorizontalSpace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isNumeral(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool isUnicodeWhitespace(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || c == U' ' ||
           u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isPunctuationOrSymbol(char32_t c) {
    if (c < 0x80)
        return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string_view trimmedHorizontalSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto point = codePointAt(text, start);
        if (!isHorizontalSpace(point.value)) break;
        start += point.length;
    }
    // Stopping at `start` makes text of nothing but space an empty view. The result points into
    // `text` and must not outlive it.
    std::size_t end = text.size();
    while (end > start) {
        const auto point = codePointBefore(text, end);
        if (!isHorizontalSpace(point.value)) break;
        end -= point.length;
    }
    return text.substr(start, end - start);
}

void appendUtf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF have no UTF-8 form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For example, U+2022 becomes E2 80 A2.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace corvane::markdown
