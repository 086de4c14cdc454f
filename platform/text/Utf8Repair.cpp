/*
 * Walks the bytes one UTF-8 sequence at a time, copying the well-formed ones and substituting the
 * rest; the span overload only reinterprets its bytes and delegates.
 */
#include "platform/text/Utf8Repair.hpp"

#include <unicode/utf8.h>

#include <cstddef>

namespace corvane {

namespace {
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
}

std::string repairedUtf8(std::string_view bytes) {
    std::string out;
    // Enough when nothing is replaced; a stray byte grows to three, so out may still reallocate.
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::ptrdiff_t>(bytes.size());
    std::ptrdiff_t next = 0;
    while (next < length) {
        const std::ptrdiff_t start = next;
        UChar32 codePoint = 0;
        // ICU steps over exactly one maximal subpart when the sequence is ill-formed.
        U8_NEXT(data, next, length, codePoint);
        if (codePoint < 0) {
            out += replacementCharacter;
        } else {
            // Copying the source range avoids encoding the code point again.
            out.append(bytes.data() + start, static_cast<std::size_t>(next - start));
        }
    }
    return out;
}

std::string repairedUtf8(std::span<const std::uint8_t> bytes) {
    return repairedUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace corvane
