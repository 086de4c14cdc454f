// Overflow-checked integer arithmetic for the container layouts: every product and sum of
// sizes and offsets goes through these, and an empty result means "does not fit".
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::containers {

template <typename T>
std::optional<T> checkedMul(T a, T b) {
    T result{};
    if (__builtin_mul_overflow(a, b, &result)) {
        return std::nullopt;
    }
    return result;
}

template <typename T>
std::optional<T> checkedAdd(T a, T b) {
    T result{};
    if (__builtin_add_overflow(a, b, &result)) {
        return std::nullopt;
    }
    return result;
}

// Quotient rounded up, for a positive divisor and a non-negative dividend.
template <typename T>
constexpr T ceilDiv(T value, T divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// `value` raised to the next multiple of a positive `alignment`; empty on overflow.
inline std::optional<std::int64_t> roundUp(std::int64_t value, std::int64_t alignment) {
    std::int64_t remainder = value % alignment;
    if (remainder == 0) {
        return value;
    }
    return checkedAdd<std::int64_t>(value, alignment - remainder);
}

}  // namespace corvane::containers
