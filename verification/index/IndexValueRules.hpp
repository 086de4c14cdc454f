// The small rules by which an artifact's index document is read: hex digests, safe file names and
// unsigned whole numbers taken from decoded JSON values. The download manager, the hub client and
// the coded publication table vet their values with the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

// Some byte is not 0-9, a-f or A-F; false for the empty text.
bool containsNonHexDigit(std::string_view text) noexcept;

// Some byte is not A-Z, a-z, 0-9, "-", "." or "_".
bool containsNonFileNameCharacter(std::string_view text) noexcept;

// The value as text when it is a non-empty string without "/", neither "." nor "..", made only of
// file-name characters; nothing otherwise.
std::optional<std::string> safeArtifactFileName(const nlohmann::json& value);

// A JSON number (not a boolean) whose decimal text is an unsigned whole number up to 2^64 - 1:
// whole floating values count as their digits, negative values only as zero; fractions, values
// out of range and anything else give nothing.
std::optional<std::uint64_t> jsonUInt64(const nlohmann::json& value);

// Exactly 64 characters, each a hex digit of either case.
bool isSHA256TextOfEitherCase(std::string_view text) noexcept;

// Exactly 64 characters, each 0-9 or a-f.
bool isLowercaseSHA256Text(std::string_view text) noexcept;

}  // namespace corvane
