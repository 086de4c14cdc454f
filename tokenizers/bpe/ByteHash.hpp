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

inline std::uint64_t hashBytes(std::string_view bytes) noexcept {
    std::uint64_t h = 0x243F6A8885A308D3ull ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        h = mixedHashWord(h ^ word);
    }
    if (i < bytes.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, bytes.size() - i);
        h = mixedHashWord(h ^ word);
    }
    return h;
}

}  // namespace corvane::bpe
