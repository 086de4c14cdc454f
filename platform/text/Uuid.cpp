/*
 * Generates, parses and prints 16-byte identifiers. Parsing and printing must agree on where the
 * dashes stand: one tests text positions, the other counts bytes.
 */
#include "platform/text/Uuid.hpp"

#include <sys/random.h>
#include <cerrno>
#include <system_error>

namespace corvane {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what is already filled.
void fillRandom(std::uint8_t* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(data + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

int uuidHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const Uuid::Bytes& bytes, const char* digits) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, those of
        // isDashPosition.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

Uuid Uuid::random() {
    Bytes bytes;
    fillRandom(bytes.data(), bytes.size());
    // Only the high four bits are replaced: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    // Must start zeroed, because the digits are ORed in.
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = uuidHexValue(text[i]);
        if (value < 0) return std::nullopt;
        // The 32 digits fill 16 bytes, high half first: "E6" gives 14 << 4 = 224, then 224 | 6 =
        // 230.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const { return format(bytes_, "0123456789ABCDEF"); }

std::string Uuid::lowercaseText() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace corvane

// Covers the same bytes as the defaulted comparison, so equal UUIDs hash alike.
std::size_t std::hash<corvane::Uuid>::operator()(const corvane::Uuid& uuid) const noexcept {
    std::size_t h = 1469598103934665603ull;  // FNV-1a over the bytes
    for (std::uint8_t b : uuid.bytes()) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}
