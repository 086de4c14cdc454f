// Base64 with the standard alphabet and "=" padding. Decoding is strict: only the
// alphabet, a length that is a multiple of four, padding only at the end, and no stray
// bits in the last character; anything else is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Absent when `text` is not strict Base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// The same into `bytes` (emptied first, its capacity kept), for a caller that decodes many short
// texts; false when `text` is not strict Base64 (`bytes` then holds no meaning).
bool decodeInto(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace corvane::base64
