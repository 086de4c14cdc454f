// Integer members of the run and memory-dial records as read from JSON: exact JSON integers,
// or whole numbers written in floating-point form only up to 2^53, where every such number is
// still exact. NaN, infinities, fractions and larger floating-point values are refused with
// the member's path rather than converted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/StrictReader.hpp"

namespace corvane::jsoncount {

std::uint64_t uint64(const StrictReader& value);
std::int64_t int64(const StrictReader& value);

inline std::uint64_t uint64(const StrictReader& object, std::string_view key) { return uint64(object.member(key)); }
inline std::int64_t int64(const StrictReader& object, std::string_view key) { return int64(object.member(key)); }
std::optional<std::uint64_t> optionalUInt64(const StrictReader& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const StrictReader& object, std::string_view key);

}  // namespace corvane::jsoncount
