// A fast hash of a short byte string, eight bytes at a time, for the tables that look pieces of
// text up by their bytes. Not for untrusted keys where collisions would be an attack: callers
// always compare the bytes themselves after the hash matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::bpe {

inline std::uint64_t mixedHashWord(std::uint64_t h) noexcept {
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// Up to eight bytes as one word, each byte in a place of its own, without a call to memcpy for
// the variable count: two fixed-size loads that overlap cover any count from two to eight. The
// word is the same for the same bytes (and count) wherever they lie.
inline std::uint64_t wordOfBytes(const char* bytes, std::size_t count) noexcept {
    const auto load = [bytes](std::size_t at, auto word) {
        std::memcpy(&word, bytes + at, sizeof(word));
        return static_cast<std::uint64_t>(word);
    };
    if (count >= 8) return load(0, std::uint64_t{});
    if (count >= 4) return load(0, std::uint32_t{}) | load(count - 4, std::uint32_t{}) << (8 * (count - 4));
    if (count >= 2) return load(0, std::uint16_t{}) | load(count - 2, std::uint16_t{}) << (8 * (count - 2));
    return count == 1 ? static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[0])) : 0;
}

inline std::uint64_t hashBytes(std::string_view bytes) noexcept {
    std::uint64_t h = 0x243F6A8885A308D3ull ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        h = mixedHashWord(h ^ word);
    }
    if (i < bytes.size()) h = mixedHashWord(h ^ wordOfBytes(bytes.data() + i, bytes.size() - i));
    return h;
}

}  // namespace corvane::bpe
