// The byte-level alphabet of GPT-2-style vocabularies: every byte value stands for one printable
// Unicode scalar (bytes 33-126, 161-172 and 174-255 for themselves, the other 68 bytes, in
// increasing order, for U+0100 through U+0143), so that any byte string is spelt as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::byteLevel {

// The scalar of byte b.
char32_t scalarOfByte(std::uint8_t b) noexcept;
// The byte a scalar stands for, or nothing for a scalar outside the alphabet.
std::optional<std::uint8_t> byteOfScalar(char32_t scalar) noexcept;
// The UTF-8 spelling of byte b's scalar.
std::string_view spellingOfByte(std::uint8_t b) noexcept;

// The bytes a spelt string stands for, or nothing when one of its scalars is outside the
// alphabet; `spelt` must be well-formed UTF-8.
std::optional<std::string> unspelt(std::string_view spelt);
// The spelling of raw bytes.
std::string spelt(std::string_view bytes);

}  // namespace corvane::byteLevel
