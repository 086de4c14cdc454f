// Overflow-checked integer arithmetic for sizes, offsets and counts: every sum and product of
// byte figures goes through these, and an empty result means "does not fit in the type".
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace corvane {

// a + b, or empty when the sum leaves T.
template <std::integral T>
constexpr std::optional<T> checkedAdd(T a, T b) noexcept {
    T sum{};
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// Chained form: empty stays empty, so a run of additions needs one check at the end.
template <std::integral T>
constexpr std::optional<T> checkedAdd(std::optional<T> a, T b) noexcept {
    if (!a) return std::nullopt;
    return checkedAdd(*a, b);
}

// A running sum of named terms: `refuse(name)`, which must throw, is called with the name of the
// term that would take the sum out of T, so a refusal names what overflowed.
template <std::integral T, typename Refuse>
struct CheckedNamedSum {
    T sum{};
    Refuse refuse;
    void add(T term, const char* name) {
        const auto next = checkedAdd(sum, term);
        if (!next) refuse(name);
        sum = *next;
    }
};
template <typename Refuse>
CheckedNamedSum(std::uint64_t, Refuse) -> CheckedNamedSum<std::uint64_t, Refuse>;

// How much a counter grew from `before` to `now`: now - before, or 0 when it went down (a counter
// reset or replaced between the two readings).
template <std::unsigned_integral T>
constexpr T growthSince(T now, T before) noexcept {
    return now >= before ? now - before : T{0};
}

// a * b, or empty when the product leaves T.
template <std::integral T>
constexpr std::optional<T> checkedMultiply(T a, T b) noexcept {
    T product{};
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

template <std::integral T>
constexpr std::optional<T> checkedMultiply(std::optional<T> a, T b) noexcept {
    if (!a) return std::nullopt;
    return checkedMultiply(*a, b);
}

// The operand fixes the type; the divisor and the alignment below convert to it.

// Quotient rounded up, for a non-negative dividend and a positive divisor; never overflows.
template <std::integral T>
constexpr T ceilingDivide(T value, std::type_identity_t<T> divisor) noexcept {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// A non-negative `value` raised to the next multiple of a positive `alignment` (any alignment,
// not only powers of two); empty when that multiple leaves T.
template <std::integral T>
constexpr std::optional<T> roundUp(T value, std::type_identity_t<T> alignment) noexcept {
    const T remainder = value % alignment;
    if (remainder == 0) return value;
    return checkedAdd<T>(value, alignment - remainder);
}

template <std::integral T>
constexpr std::optional<T> roundUp(std::optional<T> value, std::type_identity_t<T> alignment) noexcept {
    if (!value) return std::nullopt;
    return roundUp(*value, alignment);
}

// The sum of unsigned 64-bit amounts over anything a range-for loop walks, or empty as soon as a
// partial sum overflows (later elements are not read); 0 when empty.
template <typename Values>
std::optional<std::uint64_t> checkedSum(Values&& values) {
    std::uint64_t sum = 0;
    for (auto&& element : values) {
        const std::uint64_t amount = element;
        if (amount > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
        sum += amount;
    }
    return sum;
}

// An unsigned 64-bit sum that sticks at 2^64 - 1 on overflow and remembers that it did.
struct SaturatingSum {
    std::uint64_t value = 0;
    bool didOverflow = false;

    // Adds one amount; nothing once an overflow happened; on overflow the value becomes 2^64 - 1.
    constexpr void add(std::uint64_t amount) noexcept {
        if (didOverflow) return;
        if (amount > std::numeric_limits<std::uint64_t>::max() - value) {
            value = std::numeric_limits<std::uint64_t>::max();
            didOverflow = true;
        } else {
            value += amount;
        }
    }
    constexpr std::uint64_t effectiveValue() const noexcept {
        return didOverflow ? std::numeric_limits<std::uint64_t>::max() : value;
    }
    bool operator==(const SaturatingSum&) const = default;
};

// The saturating sum of every element; elements after an overflow are still walked, without effect.
template <typename Values>
SaturatingSum saturatingSum(Values&& values) {
    SaturatingSum sum;
    for (auto&& element : values) sum.add(static_cast<std::uint64_t>(element));
    return sum;
}

}  // namespace corvane
