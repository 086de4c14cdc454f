/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. Both
 * directions rest on one alphabet: encoding indexes it, and decoding uses a reverse table built
 * from it at compile time. The other overloads are thin wrappers around the span version of encode
 * and around decodeInto.
 */
#include "platform/text/Base64.hpp"

#include <array>

namespace corvane::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    // -1 marks a byte outside the alphabet. "=" keeps that mark, which is how misplaced padding
    // gets refused.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Adding to i avoids size() - 3, which would wrap around for inputs shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text.push_back(kAlphabet[(n >> 18) & 63]);
        text.push_back(kAlphabet[(n >> 12) & 63]);
        text.push_back(kAlphabet[(n >> 6) & 63]);
        text.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // A lone byte fills two characters, the second padded with four zero bits: FF gives the
        // indices 63 and 48, so "/w==".
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        text.push_back(kAlphabet[(n >> 18) & 63]);
        text.push_back(kAlphabet[(n >> 12) & 63]);
        text.append("==");
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text.push_back(kAlphabet[(n >> 18) & 63]);
        text.push_back(kAlphabet[(n >> 12) & 63]);
        text.push_back(kAlphabet[(n >> 6) & 63]);
        text.push_back('=');
    }
    return text;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool decodeInto(std::string_view text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return false;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is looked for in the final group alone, so "=" in an earlier one meets the table
        // and fails.
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        if (last) {
            if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Padded places shift in zeros, so the bytes keep their positions in n.
            if (k >= 4 - padding) {
                n <<= 6;
                continue;
            }
            // The cast keeps the index within 0 to 255 where char is signed.
            const std::int8_t v = kDecode[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return false;  // outside the alphabet, or "=" out of place
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // Bits the padding hides must be zero, so every byte string has one encoding.
        if (padding == 1 && (n & 0xFF) != 0) return false;
        // "/w==" gives FF0000 and passes; "/x==" gives FF1000 and is refused, though both would
        // yield the byte FF.
        if (padding == 2 && (n & 0xFFFF) != 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    if (!decodeInto(text, bytes)) return std::nullopt;
    return bytes;
}

}  // namespace corvane::base64
