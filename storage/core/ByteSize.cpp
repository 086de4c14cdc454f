/*
 * Converts byte counts from text to 64-bit numbers and back. parse removes separators, splits the
 * leading number from the suffix, and multiplies by the suffix's entry in the unit table after an
 * overflow check. It works on code points that remember their byte positions, so no cut falls
 * inside a multi-byte character. format rounds to one decimal, and parse takes whole numbers only,
 * so \"1.5 KiB\" cannot be read back.
 */
#include "storage/core/ByteSize.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/text/NumberText.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::ByteSize {

namespace {

// One decoded character and the half-open byte range [start, end) it occupies in the text.
struct CodePoint {
    std::size_t start = 0;
    std::size_t end = 0;
    UChar32 value = 0;  // negative for an ill-formed sequence
};

std::vector<CodePoint> codePoints(std::string_view text) {
    std::vector<CodePoint> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c;
        // Moves at forward by at least one byte even on ill-formed input, so the loop ends and
        // those bytes stay in the list with a negative value.
        U8_NEXT(bytes, at, length, c);
        out.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(at), c});
    }
    return out;
}

// Deliberately wider than 0-9: a character such as ½ joins the number and is then refused as not a
// byte count, rather than as an unknown suffix.
bool isNumeric(UChar32 c) { return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// Tabs and the Unicode space separators ("blanks"), not line breaks.
bool isBlank(UChar32 c) { return c >= 0 && u_isblank(c); }

std::string lowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

StorageCoreError notAByteCount(std::string_view argument) {
    return StorageCoreError::invalidArgument("'" + std::string(argument) + "' is not a byte count");
}

StorageCoreError overflows(std::string_view argument) {
    return StorageCoreError::invalidArgument("byte count '" + std::string(argument) + "' overflows 64 bits");
}

struct Unit {
    std::string_view suffix;
    std::uint64_t multiplier;
};

// Suffixes are lower case, as parse lowers its input before the lookup. A lone letter is binary:
// 1k is 1024, while 1kb is 1000.
constexpr std::array<Unit, 14> units{{
    {"", 1},
    {"b", 1},
    {"k", 1ull << 10},
    {"kib", 1ull << 10},
    {"m", 1ull << 20},
    {"mib", 1ull << 20},
    {"g", 1ull << 30},
    {"gib", 1ull << 30},
    {"t", 1ull << 40},
    {"tib", 1ull << 40},
    {"kb", 1'000ull},
    {"mb", 1'000'000ull},
    {"gb", 1'000'000'000ull},
    {"tb", 1'000'000'000'000ull},
}};

}  // namespace

std::uint64_t parse(std::string_view argument) {
    // Underscores and spaces go first, then blanks at both ends.
    std::string compact;
    for (const CodePoint& c : codePoints(argument)) {
        // Dropped anywhere, even between digits: \"1 000_000 KB\" becomes \"1000000KB\".
        if (c.value == '_' || c.value == ' ') continue;
        compact.append(argument.substr(c.start, c.end - c.start));
    }
    // Decoded again because the removals shifted the byte positions.
    const std::vector<CodePoint> points = codePoints(compact);
    std::size_t first = 0;
    std::size_t last = points.size();
    while (first < last && isBlank(points[first].value)) ++first;
    while (last > first && isBlank(points[last - 1].value)) --last;
    if (first == last) throw StorageCoreError::invalidArgument("empty byte count");

    std::size_t numberEnd = first;
    while (numberEnd < last && isNumeric(points[numberEnd].value)) ++numberEnd;
    const std::size_t textStart = points[first].start;
    // For \"4MiB\" the split is at byte 1, giving \"4\" and \"MiB\"; when everything is numeric it
    // falls at the end and the suffix is empty. Both views point into compact, which must stay
    // unchanged while they are used.
    const std::size_t splitAt = numberEnd < last ? points[numberEnd].start : points[last - 1].end;
    const std::string_view number(compact.data() + textStart, splitAt - textStart);
    const std::string_view rawSuffix(compact.data() + splitAt, points[last - 1].end - splitAt);

    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole number must be consumed as ASCII digits. \"-5\" fails because the minus leaves the
    // number empty, and 18446744073709551616 fails as out of range, with this message rather than
    // the overflow one.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
        throw notAByteCount(argument);
    }

    const std::string suffix = lowercased(rawSuffix);
    for (const Unit& unit : units) {
        if (unit.suffix != suffix) continue;
        // Dividing the limit avoids overflowing in the test itself: 16777215 TiB passes, while
        // 16777216 TiB would be exactly 2^64 and throws.
        if (value > std::numeric_limits<std::uint64_t>::max() / unit.multiplier) throw overflows(argument);
        return value * unit.multiplier;
    }
    throw StorageCoreError::invalidArgument("unknown size suffix '" + suffix + "' in '" + std::string(argument) +
                                            "' (use B, KiB/MiB/GiB/TiB, or KB/MB/GB/TB)");
}

std::string format(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr std::array<std::string_view, 5> names{"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last name, so the largest input is shown as 16384.0 PiB; 1536 bytes never enter
    // the loop and give 1.5 KiB.
    while (value >= 1024.0 && unit + 1 < names.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fixedText(value, 1) + " " + std::string(names[unit]);
}

}  // namespace corvane::ByteSize
