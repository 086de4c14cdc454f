// The sequence-state store's overflow rule: every size and count is a signed 64-bit value, and a
// sum or product that does not fit fails with the arithmeticOverflow case naming what was computed.
#pragma once

#include "platform/numbers/CheckedMath.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

#include <cstdint>
#include <string>
#include <type_traits>

namespace corvane::sequence_math {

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
    if (auto r = corvane::checkedAdd(a, b)) return *r;
    throw SequenceStateError::arithmeticOverflow(overflowText(what));
}

template <class What>
std::int64_t checkedMultiply(std::int64_t a, std::int64_t b, What&& what) {
    if (auto r = corvane::checkedMultiply(a, b)) return *r;
    throw SequenceStateError::arithmeticOverflow(overflowText(what));
}

}  // namespace corvane::sequence_math
