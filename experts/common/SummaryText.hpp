// Whole numbers in the summary lines of the pinning and read-ahead accounts: plain decimal
// through std::to_chars, whatever the process locale, at their full 64-bit width.
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace corvane::summaryText {

template <std::integral T>
std::string decimal(T value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

}  // namespace corvane::summaryText
