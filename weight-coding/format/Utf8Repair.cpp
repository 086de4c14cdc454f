/*
 * Walks the bytes once, copying ASCII and well-formed multi-byte sequences unchanged and replacing
 * the rest, so the result is valid UTF-8 for any input.
 */
#include "weight-coding/format/Utf8Repair.hpp"

namespace corvane {

namespace {
constexpr const char* replacement = "\xEF\xBF\xBD";
}

// Each maximal ill-formed subpart becomes one replacement character (the practice of the
// Unicode standard), so a truncated sequence costs one U+FFFD, a stray byte one each.
std::string utf8Repaired(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // Bounds for the second byte alone; later ones take 80..BF. The narrowing after E0 and F0
        // shuts out overlong forms, after ED surrogates, after F4 code points above U+10FFFF.
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need && i + j < bytes.size(); ++j) {
            const std::uint8_t b = bytes[i + j];
            const std::uint8_t lo = j == 1 ? low : 0x80;
            const std::uint8_t hi = j == 1 ? high : 0xBF;
            if (b < lo || b > hi) break;
        }
        if (j == need + 1) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
            i += need + 1;
        } else {
            // j covers the lead and the accepted continuation bytes, not the byte that broke the
            // sequence, which is examined afresh. E2 82 41 stops at j = 2 and yields U+FFFD, then
            // "A".
            out += replacement;
            i += j;
        }
    }
    return out;
}

}  // namespace corvane
