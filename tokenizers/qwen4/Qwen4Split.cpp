#include "tokenizers/qwen4/Qwen4Split.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace corvane {

namespace {

constexpr std::uint8_t letterBit = Qwen4Classes::letter.rawValue();
constexpr std::uint8_t markBit = Qwen4Classes::mark.rawValue();
constexpr std::uint8_t numberBit = Qwen4Classes::number.rawValue();
constexpr std::uint8_t whitespaceBit = Qwen4Classes::whitespace.rawValue();
constexpr std::uint8_t newlineBit = Qwen4Classes::newline.rawValue();

constexpr std::array<Qwen4Classes, 128> asciiClasses = [] {
    std::array<Qwen4Classes, 128> table{};
    for (char32_t c = 0; c < 128; ++c) {
        if (c == 9 || c == 11 || c == 12 || c == 32) {
            table[c] = Qwen4Classes::whitespace;
        } else if (c == 10 || c == 13) {
            table[c] = Qwen4Classes::whitespace | Qwen4Classes::newline;
        } else if (c >= '0' && c <= '9') {
            table[c] = Qwen4Classes::number;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            table[c] = Qwen4Classes::letter;
        }
    }
    return table;
}();

// White space above ASCII: a fixed list, not a library property.
constexpr bool isWideWhitespace(char32_t c) noexcept {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The contraction suffixes after an apostrophe, in the order they are tried.
constexpr std::array<std::u32string_view, 7> contractionSuffixes{U"s", U"t", U"re", U"ve", U"m", U"ll", U"d"};

// The length of the contraction suffix after the apostrophe at `start`, or 0.
std::size_t contractionLength(const char32_t* scalars, std::size_t start, std::size_t end) noexcept {
    for (const std::u32string_view suffix : contractionSuffixes) {
        if (start + 1 + suffix.size() > end) continue;
        bool matches = true;
        for (std::size_t i = 0; i < suffix.size() && matches; ++i) {
            const char32_t c = scalars[start + 1 + i];
            const char32_t letter = suffix[i];
            // Case-insensitive as the pattern is: the ASCII capital, and the long s for s.
            matches = c == letter || c == letter - 32 || (letter == U's' && c == 0x17F);
        }
        if (matches) return suffix.size();
    }
    return 0;
}

}  // namespace

Qwen4Classes qwen4Classes(char32_t scalar) noexcept {
    if (scalar < 128) return asciiClasses[scalar];
    if (isWideWhitespace(scalar)) return Qwen4Classes::whitespace;
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return Qwen4Classes::letter;
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
            return Qwen4Classes::mark;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return Qwen4Classes::number;
        default:
            return Qwen4Classes{};
    }
}

namespace {

// Decodes the scalar at data[next] with its classes and moves `next` past it; false at a malformed
// sequence.
inline bool decodeScalar(const std::uint8_t* data, std::ptrdiff_t& next, std::ptrdiff_t length, char32_t& scalar,
                         Qwen4Classes& classes) noexcept {
    if (data[next] < 0x80) {
        scalar = data[next++];
        classes = asciiClasses[scalar];
        return true;
    }
    UChar32 decoded = 0;
    U8_NEXT(data, next, length, decoded);
    if (decoded < 0) return false;
    scalar = static_cast<char32_t>(decoded);
    classes = qwen4Classes(scalar);
    return true;
}

}  // namespace

bool qwen4Analyse(std::string_view text, Qwen4TextAnalysis& analysis) {
    analysis.bytes.assign(text);
    analysis.scalars.clear();
    analysis.classes.clear();
    analysis.byteOffsets.clear();
    analysis.scalars.reserve(text.size());
    analysis.classes.reserve(text.size());
    analysis.byteOffsets.reserve(text.size() + 1);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::ptrdiff_t>(text.size());
    std::ptrdiff_t next = 0;
    while (next < length) {
        analysis.byteOffsets.push_back(static_cast<std::size_t>(next));
        char32_t scalar = 0;
        Qwen4Classes classes;
        if (!decodeScalar(data, next, length, scalar, classes)) return false;
        analysis.scalars.push_back(scalar);
        analysis.classes.push_back(classes);
    }
    analysis.byteOffsets.push_back(text.size());
    return true;
}

std::optional<std::size_t> qwen4DecodeScalars(std::string_view text, std::size_t& at, std::size_t room,
                                              char32_t* scalars, Qwen4Classes* classes, std::size_t* offsets) noexcept {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::ptrdiff_t>(text.size());
    auto next = static_cast<std::ptrdiff_t>(at);
    std::size_t count = 0;
    for (; count < room && next < length; ++count) {
        offsets[count] = static_cast<std::size_t>(next);
        if (!decodeScalar(data, next, length, scalars[count], classes[count])) return std::nullopt;
    }
    at = static_cast<std::size_t>(next);
    return count;
}

std::size_t qwen4PieceEnd(const Qwen4Classes* classes, const char32_t* scalars, std::size_t start,
                          std::size_t end) noexcept {
    const auto bits = [classes](std::size_t i) { return classes[i].rawValue(); };
    const std::size_t p = start;
    const std::uint8_t at = bits(p);

    // 1. A contraction: an apostrophe and one of the suffixes.
    if (scalars[p] == U'\'') {
        if (const std::size_t k = contractionLength(scalars, p, end); k > 0) return p + 1 + k;
    }
    // 2. Letters and marks after one leading scalar that is no letter, number or line break.
    if ((at & (letterBit | numberBit | newlineBit)) == 0 && p + 1 < end) {
        std::size_t q = p + 1;
        while (q < end && (bits(q) & (letterBit | markBit)) != 0) ++q;
        if (q > p + 1) return q;
    }
    // 3. Letters and marks.
    {
        std::size_t q = p;
        while (q < end && (bits(q) & (letterBit | markBit)) != 0) ++q;
        if (q > p) return q;
    }
    // 4. One number.
    if ((at & numberBit) != 0) return p + 1;
    // 5. Punctuation, after at most one space, and the line breaks that follow it.
    {
        constexpr std::uint8_t notPunctuation = letterBit | markBit | numberBit | whitespaceBit;
        std::size_t q = p;
        if (scalars[p] == U' ' && p + 1 < end && (bits(p + 1) & notPunctuation) == 0) q = p + 1;
        std::size_t r = q;
        while (r < end && (bits(r) & notPunctuation) == 0) ++r;
        if (r > q) {
            while (r < end && (bits(r) & newlineBit) != 0) ++r;
            return r;
        }
    }
    // 6. White space: through its last line break; else all of it at the end of the run, or all
    // but its last scalar when more text follows (that scalar leads the next piece).
    if ((at & whitespaceBit) != 0) {
        std::size_t w = p;
        std::size_t afterLastNewline = 0;
        while (w < end && (bits(w) & whitespaceBit) != 0) {
            if ((bits(w) & newlineBit) != 0) afterLastNewline = w + 1;
            ++w;
        }
        if (afterLastNewline > 0) return afterLastNewline;
        if (w == end) return end;
        return w - p >= 2 ? w - 1 : w;
    }
    // 7. Anything else on its own.
    return p + 1;
}

std::vector<std::pair<std::size_t, std::size_t>> qwen4SplitPieces(const std::vector<Qwen4Classes>& classes,
                                                                  const std::vector<char32_t>& scalars,
                                                                  std::size_t start, std::size_t end) {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    end = std::min({end, classes.size(), scalars.size()});
    for (std::size_t p = start; p < end;) {
        const std::size_t pieceEnd = qwen4PieceEnd(classes.data(), scalars.data(), p, end);
        pieces.emplace_back(p, pieceEnd);
        p = pieceEnd;
    }
    return pieces;
}

}  // namespace corvane
