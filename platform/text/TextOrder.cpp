/*
 * Compares text in three ways: by raw bytes, by the bytes of the NFC forms, and in natural order.
 * Natural comparison cuts both texts into alternating runs of ASCII digits and other bytes and
 * compares them pair by pair, digit runs by value and the others by case-folded code points. The
 * first unequal pair decides; texts that tie throughout fall back to the byte comparison.
 */
#include "platform/text/TextOrder.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// string_view::compare promises only the sign of its result, so the sign alone is read.
std::strong_ordering fromInt(int c) {
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Case-folded code points of a UTF-8 run; malformed bytes become U+FFFD.
std::vector<UChar32> foldedCodePoints(std::string_view run) {
    std::vector<UChar32> points;
    // One slot per byte covers the code points of the run; folding that expands may still grow the
    // vector.
    points.reserve(run.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(run.data());
    const auto length = static_cast<std::int32_t>(run.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) c = 0xFFFD;
        // Full case folding may expand one character ("ß" -> "ss").
        icu::UnicodeString folded(c);
        folded.foldCase(U_FOLD_CASE_DEFAULT);
        for (std::int32_t k = 0; k < folded.length();) {
            const UChar32 f = folded.char32At(k);
            points.push_back(f);
            // char32At indexes UTF-16 units, so a code point above U+FFFF advances k by two.
            k += U16_LENGTH(f);
        }
    }
    return points;
}

// Compares two digit runs by value: longer (without leading zeros) is greater.
std::strong_ordering compareDigits(std::string_view a, std::string_view b) {
    // Works on text rather than a parsed integer, so no run is too long to compare. "007" strips
    // to "7" and sorts before "12" by length; "000" strips to empty and equals "0".
    const auto strip = [](std::string_view s) {
        const std::size_t first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const std::string_view x = strip(a);
    const std::string_view y = strip(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    // With equal lengths and no leading zeros, byte order is numeric order.
    return fromInt(x.compare(y));
}

// `start` must lie inside s. Bytes of multi-byte characters are not ASCII digits, so a cut never
// falls inside a well-formed character.
std::size_t runEnd(std::string_view s, std::size_t start) {
    const bool digits = isAsciiDigit(s[start]);
    std::size_t end = start;
    while (end < s.size() && isAsciiDigit(s[end]) == digits) ++end;
    return end;
}

}  // namespace

std::strong_ordering textOrderCompare(std::string_view a, std::string_view b) {
    // char_traits<char>::compare compares as unsigned char: UTF-8 byte order.
    return fromInt(a.compare(b));
}

std::string composedText(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Each failure path returns the input bytes as they are, so callers always get usable text and
    // no error.
    if (U_FAILURE(status)) return std::string(text);
    // Only valid UTF-8 is normalised; ICU would otherwise replace bad bytes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return std::string(text);
    }
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::UnicodeString normalised = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalised.toUTF8String(out);
    return out;
}

// Different byte strings can compare equal here: "e" followed by U+0301 and the single character
// U+00E9 have the same NFC form.
std::strong_ordering composedTextOrderCompare(std::string_view a, std::string_view b) {
    return textOrderCompare(composedText(a), composedText(b));
}

std::strong_ordering naturalCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Runs are maximal, so after an equal pair both texts continue with the other kind of run
        // or end. A digit run can therefore meet a text run only in the first pass.
        const std::size_t iEnd = runEnd(a, i);
        const std::size_t jEnd = runEnd(b, j);
        const std::string_view x = a.substr(i, iEnd - i);
        const std::string_view y = b.substr(j, jEnd - j);
        const bool xDigits = isAsciiDigit(x.front());
        const bool yDigits = isAsciiDigit(y.front());
        std::strong_ordering order = std::strong_ordering::equal;
        if (xDigits && yDigits) {
            order = compareDigits(x, y);
        } else if (!xDigits && !yDigits) {
            const auto fx = foldedCodePoints(x);
            const auto fy = foldedCodePoints(y);
            const std::size_t common = std::min(fx.size(), fy.size());
            order =
                std::lexicographical_compare_three_way(fx.begin(), fx.begin() + static_cast<std::ptrdiff_t>(common),
                                                       fy.begin(), fy.begin() + static_cast<std::ptrdiff_t>(common));
            if (order == 0 && fx.size() != fy.size()) {
                // One run is a prefix of the other: the longer run's next character meets
                // what follows the shorter one (a digit, or the end of its text).
                const bool xLonger = fx.size() > fy.size();
                // For "ab" against "a1" the common part is "a", and then "b" meets "1", so "ab" is
                // greater, just as if the characters had been compared one by one.
                const UChar32 next = xLonger ? fx[common] : fy[common];
                const std::string_view shorterText = xLonger ? b : a;
                const std::size_t shorterEnd = xLonger ? jEnd : iEnd;
                if (shorterEnd == shorterText.size()) {
                    order = xLonger ? std::strong_ordering::greater : std::strong_ordering::less;
                } else {
                    const UChar32 digit = static_cast<UChar32>(static_cast<unsigned char>(shorterText[shorterEnd]));
                    order = xLonger ? next <=> digit : digit <=> next;
                }
            }
        } else {
            // A digit run against text: the digit against the text's first folded character
            // (never equal, since folding makes no digits).
            const UChar32 digit = static_cast<UChar32>(static_cast<unsigned char>(xDigits ? x.front() : y.front()));
            const UChar32 other = foldedCodePoints(xDigits ? y : x).front();
            order = xDigits ? digit <=> other : other <=> digit;
        }
        if (order != 0) return order;
        i = iEnd;
        j = jEnd;
    }
    // Every shared run was equal, so the text with something left is the longer one and sorts
    // last: "a" before "a1".
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // "01" and "1" tie by value and are separated here, "01" first. Without this step a set
    // ordered by NaturalOrderLess would treat them as one key.
    return textOrderCompare(a, b);
}

}  // namespace corvane
