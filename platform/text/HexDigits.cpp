/*
 * Stops at the first byte outside both ranges; empty text gives false, so length needs its own
 * check.
 */
#include "platform/text/HexDigits.hpp"

namespace corvane {

bool containsNonLowercaseHexDigit(std::string_view text) noexcept {
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = c >= 'a' && c <= 'f';
        if (!digit && !letter) return true;
    }
    return false;
}

}  // namespace corvane
