// Little-endian field access and small text helpers for container headers.
#include "storage/containers/HeaderFields.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace corvane::containers {
namespace {

// Reads and writes little-endian integers in header buffers, and offers a zero test and
// hexadecimal text. Loads and stores both call checkField first, so a bad range throws before any
// byte is read or changed.
void checkField(std::size_t size, std::size_t offset, std::size_t width) {
    // offset > size is tested first because the unsigned subtraction would wrap.
    if (width > 8 || offset > size || size - offset < width) {
        throw std::out_of_range("header field at offset " + std::to_string(offset) + " of width " +
                                std::to_string(width) + " lies outside " + std::to_string(size) + " bytes");
    }
}

}  // namespace

std::uint64_t loadLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
    checkField(bytes.size(), offset, width);
    std::uint64_t value = 0;
    // Starts at the most significant byte: bytes 34 12 give 0x12, then 0x1234.
    for (std::size_t i = width; i > 0; --i) {
        value = (value << 8) | bytes[offset + i - 1];
    }
    return value;
}

void storeLittleEndian(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t width, std::uint64_t value) {
    checkField(bytes.size(), offset, width);
    for (std::size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

bool allZeroFrom(std::span<const std::uint8_t> bytes, std::size_t from) {
    // An empty tail counts as zero, and returning here avoids forming an iterator past the end.
    if (from >= bytes.size()) {
        return true;
    }
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                       [](std::uint8_t b) { return b == 0; });
}

std::string lowerHex(std::uint64_t value) {
    char text[16];
    // Sixteen digits hold any 64-bit value; to_chars adds no terminator, so result.ptr marks the
    // end.
    auto result = std::to_chars(text, text + sizeof text, value, 16);
    return std::string(text, result.ptr);
}

}  // namespace corvane::containers
