// 128-bit identifiers: random version-4 values from the kernel's generator, written in
// the canonical 8-4-4-4-12 form, upper-case by default.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    Uuid() = default;
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A new random (version 4, variant 1) UUID from getrandom. Throws std::system_error
    // when the kernel cannot supply random bytes.
    static Uuid random();
    // Reads the canonical form in either case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // anything else is absent.
    static std::optional<Uuid> parse(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    // Upper-case canonical text.
    std::string text() const;
    std::string lowercaseText() const;

    auto operator<=>(const Uuid&) const = default;

private:
    Bytes bytes_{};
};

}  // namespace corvane

template <>
struct std::hash<corvane::Uuid> {
    std::size_t operator()(const corvane::Uuid& uuid) const noexcept;
};
