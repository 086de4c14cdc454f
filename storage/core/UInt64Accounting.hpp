// Sums of unsigned 64-bit byte counts that notice overflow: a checked sum that gives up at the
// first overflow and a saturating sum that sticks at 2^64 - 1 and remembers that it did.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace corvane::UInt64Accounting {

struct SaturatingSum {
    std::uint64_t value = 0;
    bool didOverflow = false;

    // Adds one value; nothing once an overflow happened; on overflow the value becomes 2^64 - 1.
    void add(std::uint64_t amount) noexcept {
        if (didOverflow) return;
        if (amount > std::numeric_limits<std::uint64_t>::max() - value) {
            value = std::numeric_limits<std::uint64_t>::max();
            didOverflow = true;
        } else {
            value += amount;
        }
    }
    std::uint64_t effectiveValue() const noexcept {
        return didOverflow ? std::numeric_limits<std::uint64_t>::max() : value;
    }
    bool operator==(const SaturatingSum&) const = default;
};

// `Values` is anything a range-for loop walks. The sum, or absent as soon as a partial sum overflows (later elements are not read); 0 when empty.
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

// The sum with overflow recorded; the remaining elements are still iterated, without effect.
template <typename Values>
SaturatingSum saturatingSum(Values&& values) {
    SaturatingSum sum;
    for (auto&& element : values) sum.add(static_cast<std::uint64_t>(element));
    return sum;
}

}  // namespace corvane::UInt64Accounting
