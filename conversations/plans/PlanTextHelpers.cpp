/*
 * Splits a size text at its first blank after checking that it starts like a number, and joins two
 * durations into a range.
 */
#include "conversations/plans/PlanTextHelpers.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "display-text/CVFormat.hpp"

namespace corvane {

std::optional<std::pair<std::string, std::string>> splitValueAndUnit(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() != '<' && text.front() != '-') {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        // A UTF-8 character takes at most four bytes, so this window is enough to decode the first
        // one.
        const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 4));
        std::int32_t offset = 0;
        UChar32 first = 0;
        U8_NEXT(bytes, offset, length, first);
        // The decoder gives a negative value for malformed bytes. The numeric type also admits
        // characters such as "½", not just 0 to 9.
        if (first < 0 || u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return std::nullopt;
    }
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::pair{std::string(text), std::string()};
    return std::pair{std::string(text.substr(0, blank)), std::string(text.substr(blank + 1))};
}

std::string secondsPerTokenRangeText(double fastestSeconds, double slowestSeconds) {
    return CVFormat::clockDuration(fastestSeconds) + " – " + CVFormat::clockDuration(slowestSeconds) + " / token";
}

}  // namespace corvane
