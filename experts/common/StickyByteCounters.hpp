// Byte counters of the pinning and read-ahead accounts: a sum that would leave 64 bits reads
// 2^64 - 1 and raises the account's sticky overflow flag; once the flag is up, every later addition
// reads 2^64 - 1 too. A subtraction that would go below zero leaves 0 and raises the flag.
#pragma once

#include <cstdint>
#include <limits>

namespace corvane::stickyBytes {

inline constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

inline void add(std::uint64_t& counter, std::uint64_t amount, bool& overflowed) noexcept {
    if (overflowed || amount > saturated - counter) {
        counter = saturated;
        overflowed = true;
    } else {
        counter += amount;
    }
}

inline void subtract(std::uint64_t& counter, std::uint64_t amount, bool& overflowed) noexcept {
    if (amount > counter) {
        counter = 0;
        overflowed = true;
    } else {
        counter -= amount;
    }
}

// a + b, or 2^64 - 1 with the flag raised when the sum overflows.
inline std::uint64_t sum(std::uint64_t a, std::uint64_t b, bool& overflowed) noexcept {
    if (b > saturated - a) {
        overflowed = true;
        return saturated;
    }
    return a + b;
}

}  // namespace corvane::stickyBytes
