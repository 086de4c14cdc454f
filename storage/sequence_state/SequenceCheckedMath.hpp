// Overflow-checked signed 64-bit arithmetic for the sequence-state store: every size and count is
// a signed 64-bit value, and a result that does not fit fails with the arithmeticOverflow case.
#pragma once

#include "storage/sequence_state/SequenceStateError.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace corvane::sequence_math {

inline std::optional<std::int64_t> add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::int64_t> multiply(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// `what` is either text or a callable giving text; it is only formed when the check fails.
template <class What>
std::string overflowText(What&& what) {
    if constexpr (std::is_invocable_v<What>) {
        return std::string(what());
    } else {
        return std::string(what);
    }
}

template <class What>
std::int64_t checkedAdd(std::int64_t a, std::int64_t b, What&& what) {
    if (auto r = add(a, b)) return *r;
    throw SequenceStateError::arithmeticOverflow(overflowText(what));
}

template <class What>
std::int64_t checkedMultiply(std::int64_t a, std::int64_t b, What&& what) {
    if (auto r = multiply(a, b)) return *r;
    throw SequenceStateError::arithmeticOverflow(overflowText(what));
}

// Ceiling of a / b for a >= 0 and b >= 1; never overflows.
inline std::int64_t ceilingDivide(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace corvane::sequence_math
