// Little-endian field access and small text helpers shared by the container header
// encoders and decoders. Every access is bounds-checked against the span it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvane::containers {

// Reads an unsigned little-endian field of `width` bytes (at most 8) at `offset`.
// Throws std::out_of_range when the field does not lie inside `bytes`.
std::uint64_t loadLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width);

inline std::uint32_t loadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(loadLittleEndian(bytes, offset, 4));
}

inline std::uint64_t loadU64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return loadLittleEndian(bytes, offset, 8);
}

// Writes the low `width` bytes of `value` little-endian at `offset`.
// Throws std::out_of_range when the field does not lie inside `bytes`.
void storeLittleEndian(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t width, std::uint64_t value);

inline void storeU32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    storeLittleEndian(bytes, offset, 4, value);
}

inline void storeU64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
    storeLittleEndian(bytes, offset, 8, value);
}

// True when every byte of `bytes` from `from` to its end is zero.
bool allZeroFrom(std::span<const std::uint8_t> bytes, std::size_t from);

// Lowercase hexadecimal without leading zeros ("0" for zero).
std::string lowerHex(std::uint64_t value);

}  // namespace corvane::containers
