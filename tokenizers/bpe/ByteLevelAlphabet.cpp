/*
 * Translates between raw bytes and their printable spelling through tables built once and then
 * only read. Spelling looks up a ready-made UTF-8 string per byte and cannot fail. The reverse
 * decodes one scalar at a time and gives up on the whole string at the first one that stands for
 * no byte.
 */
#include "tokenizers/bpe/ByteLevelAlphabet.hpp"

#include <unicode/utf8.h>

namespace corvane::byteLevel {

namespace {

struct Tables {
    std::array<char32_t, 256> scalars{};
    std::array<std::string, 256> spellings;
    // Scalars of the alphabet lie below U+0144, so the inverse is a plain table.
    std::array<std::int16_t, 0x144> bytes{};

    Tables() {
        // -1 marks scalars that stand for no byte, such as U+0020, since the space byte is spelt
        // otherwise.
        bytes.fill(-1);
        // Bytes that are not printable take the next free scalar in order: byte 0 gets U+0100,
        // byte 32 U+0120, byte 127 U+0121 and byte 173, the last, U+0143.
        char32_t shifted = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            scalars[static_cast<std::size_t>(b)] = printable ? static_cast<char32_t>(b) : shifted++;
        }
        for (int b = 0; b < 256; ++b) {
            const char32_t scalar = scalars[static_cast<std::size_t>(b)];
            bytes[scalar] = static_cast<std::int16_t>(b);
            char buffer[4];
            int32_t length = 0;
            U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
            spellings[static_cast<std::size_t>(b)] = std::string(buffer, static_cast<std::size_t>(length));
        }
    }
};

const Tables& tables() {
    // Built on first use, with initialization that is thread-safe in C++. The instance lives until
    // program exit, so views from spellingOfByte stay valid until then.
    static const Tables instance;
    return instance;
}

}  // namespace

char32_t scalarOfByte(std::uint8_t b) noexcept { return tables().scalars[b]; }

std::optional<std::uint8_t> byteOfScalar(char32_t scalar) noexcept {
    if (scalar >= 0x144) return std::nullopt;
    const std::int16_t b = tables().bytes[scalar];
    if (b < 0) return std::nullopt;
    return static_cast<std::uint8_t>(b);
}

std::string_view spellingOfByte(std::uint8_t b) noexcept { return tables().spellings[b]; }

std::optional<std::string> unspelt(std::string_view spelt) {
    std::string out;
    out.reserve(spelt.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(spelt.data());
    const auto length = static_cast<std::int64_t>(spelt.size());
    std::int64_t next = 0;
    while (next < length) {
        UChar32 scalar = 0;
        // U8_NEXT moves `next` past the sequence and yields a negative scalar for ill-formed
        // input.
        U8_NEXT(data, next, length, scalar);
        if (scalar < 0) return std::nullopt;
        const auto b = byteOfScalar(static_cast<char32_t>(scalar));
        if (!b) return std::nullopt;
        out.push_back(static_cast<char>(*b));
    }
    return out;
}

std::string spelt(std::string_view bytes) {
    std::string out;
    // Every scalar is below U+0800, so a byte's spelling takes at most two bytes and the reserve
    // is enough.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) out += spellingOfByte(static_cast<std::uint8_t>(c));
    return out;
}

}  // namespace corvane::byteLevel
