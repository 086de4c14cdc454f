/*
 * Vets values taken from an index document: hex digests, file names and unsigned counts. The text
 * checks look for the first character that breaks a rule, so empty text passes them, and callers
 * that need content test the length themselves. The value readers give nothing instead of throwing
 * when a value does not fit.
 */
#include "verification/index/IndexValueRules.hpp"

#include <cmath>

namespace corvane {

namespace {

bool isHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isFileNameCharacter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// 2^64 as a double: the first whole value out of range.
constexpr double twoToThe64 = 18446744073709551616.0;

}  // namespace

bool containsNonHexDigit(std::string_view text) noexcept {
    for (const char c : text) {
        if (!isHexDigit(c)) return true;
    }
    return false;
}

bool containsNonFileNameCharacter(std::string_view text) noexcept {
    for (const char c : text) {
        if (!isFileNameCharacter(c)) return true;
    }
    return false;
}

std::optional<std::string> safeArtifactFileName(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // "." and ".." consist of permitted characters, so the character check below would accept
    // them; they have to be refused by name.
    if (text.empty() || text.find('/') != std::string::npos || text == "." || text == "..") return std::nullopt;
    if (containsNonFileNameCharacter(text)) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> jsonUInt64(const nlohmann::json& value) {
    // Must come before the signed test, because nlohmann's is_number_integer is also true for
    // unsigned values, and 2^63 read as int64_t would turn negative and be refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
        if (number == 0) return 0;  // "-0" reads as zero
        // Casting a double outside the target's range is undefined behaviour, so the range is
        // settled first: 4096.0 gives 4096, 1.5 has already been refused, and 2^64 stops here.
        if (number < 0 || number >= twoToThe64) return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

bool isSHA256TextOfEitherCase(std::string_view text) noexcept {
    return text.size() == 64 && !containsNonHexDigit(text);
}

bool isLowercaseSHA256Text(std::string_view text) noexcept {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return text.size() == 64;
}

}  // namespace corvane
