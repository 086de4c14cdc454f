// Overflow-checked offset arithmetic: an absent result means the sum left 64 bits.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::checked {

inline std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

inline std::optional<std::uint64_t> add(std::optional<std::uint64_t> a, std::uint64_t b) {
    if (!a) return std::nullopt;
    return add(*a, b);
}

inline std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// Rounds up to a multiple of `alignment` (a power of two).
inline std::optional<std::uint64_t> roundUp(std::uint64_t value, std::uint64_t alignment) {
    const auto raised = add(value, alignment - 1);
    if (!raised) return std::nullopt;
    return *raised & ~(alignment - 1);
}

inline std::optional<std::uint64_t> roundUp(std::optional<std::uint64_t> value, std::uint64_t alignment) {
    if (!value) return std::nullopt;
    return roundUp(*value, alignment);
}

}  // namespace corvane::checked
