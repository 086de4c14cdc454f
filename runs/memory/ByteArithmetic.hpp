// Byte arithmetic of the memory planners: sums and products that either refuse with a named
// MemoryDialError, answer absent, or saturate at the unsigned 64-bit maximum where the result is
// only shown; and the one checked conversion from a double to a byte count.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "runs/memory/MemoryDialError.hpp"

namespace corvane::bytes {

inline constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

using corvane::checkedAdd;

template <std::integral T>
constexpr std::optional<T> checkedMul(T a, T b) noexcept {
    return checkedMultiply(a, b);
}

inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return checkedAdd(a, b).value_or(maxU64); }
inline std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) { return checkedMul(a, b).value_or(maxU64); }

// a + b, or a refusal naming `context`.
inline std::uint64_t addOrRefuse(std::uint64_t a, std::uint64_t b, const char* context) {
    if (auto sum = checkedAdd(a, b)) return *sum;
    throwUnrepresentable(context);
}
inline std::uint64_t mulOrRefuse(std::uint64_t a, std::uint64_t b, const char* context) {
    if (auto product = checkedMul(a, b)) return *product;
    throwUnrepresentable(context);
}

// A non-negative signed count as an unsigned one (negative counts as 0).
inline std::uint64_t nonNegative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The whole part of a finite, non-negative double below 2^64; absent otherwise (NaN, infinities,
// negatives and values of 2^64 or more are never converted).
inline std::optional<std::uint64_t> truncatedByteCount(double value) {
    if (!std::isfinite(value) || value < 0.0 || value >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// A byte count as a double ratio numerator or denominator: 0 when the denominator is 0.
inline double ratio(std::uint64_t numerator, std::uint64_t denominator) {
    return denominator == 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace corvane::bytes
