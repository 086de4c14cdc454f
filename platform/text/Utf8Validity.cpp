/*
 * Decodes sequence after sequence and stops at the first ill-formed one; empty input counts as
 * well-formed.
 */
#include "platform/text/Utf8Validity.hpp"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace corvane {

bool isWellFormedUtf8(std::string_view bytes) noexcept {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::ptrdiff_t>(bytes.size());
    std::ptrdiff_t next = 0;
    while (next < length) {
        // An ASCII byte is a complete sequence by itself, so it can skip the decoder.
        if (data[next] < 0x80) {
            ++next;
            continue;
        }
        UChar32 codePoint = 0;
        U8_NEXT(data, next, length, codePoint);
        if (codePoint < 0) return false;
    }
    return true;
}

}  // namespace corvane
