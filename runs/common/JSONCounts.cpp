/*
 * Reads signed and unsigned 64-bit counts from JSON by vetting floating-point values first, then
 * leaving the conversion to StrictReader.
 */
#include "runs/common/JSONCounts.hpp"

#include <cmath>

namespace corvane::jsoncount {

namespace {

constexpr double exactLimit = 9007199254740992.0;  // 2^53

// A value stored as a JSON integer returns at once, so 9007199254740993 passes here while
// 9007199254740994.0 fails. A fraction such as 1.5 also gets through and is left to the reader's
// own conversion.
void refuseInexactFloat(const StrictReader& value, const char* expected) {
    if (!value.json().is_number_float()) return;
    const double number = value.json().get<double>();
    if (!std::isfinite(number) || std::fabs(number) > exactLimit) value.fail(expected);
}

}  // namespace

std::uint64_t uint64(const StrictReader& value) {
    refuseInexactFloat(value, "unsigned integer");
    return value.uint64();
}

std::int64_t int64(const StrictReader& value) {
    refuseInexactFloat(value, "integer");
    return value.int64();
}

// An absent key gives nullopt.
std::optional<std::uint64_t> optionalUInt64(const StrictReader& object, std::string_view key) {
    const auto member = object.optionalMember(key);
    return member ? std::optional(uint64(*member)) : std::nullopt;
}

std::optional<std::int64_t> optionalInt64(const StrictReader& object, std::string_view key) {
    const auto member = object.optionalMember(key);
    return member ? std::optional(int64(*member)) : std::nullopt;
}

}  // namespace corvane::jsoncount
