// The character classes the reply markdown reads with: white space without line breaks, numerals,
// punctuation, and trimming by them, over well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::markdown {

// One code point decoded at `offset`, with its byte length (a well-formed text is assumed; a stray
// byte reads as U+FFFD of length 1).
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};
CodePoint codePointAt(std::string_view text, std::size_t offset);
// The code point that ends just before `offset` (offset > 0).
CodePoint codePointBefore(std::string_view text, std::size_t offset);

// Tab or a Unicode space separator (general category Zs); never a line break.
bool isHorizontalSpace(char32_t c);
// Unicode numerals (decimal digits, letter numbers and other numbers).
bool isNumeral(char32_t c);
// Unicode white space of any kind, line breaks included (emphasis flanking).
bool isUnicodeWhitespace(char32_t c);
// ASCII punctuation or a Unicode punctuation or symbol character (emphasis flanking).
bool isPunctuationOrSymbol(char32_t c);

std::string_view trimmedHorizontalSpace(std::string_view text);
void appendUtf8(std::string& out, char32_t c);

}  // namespace corvane::markdown
