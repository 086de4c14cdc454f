// The knob rules both DeepSeek decode runners apply: a knob refused with the range it must lie in,
// the read pipeline's queue-depth range, and the buffer-cache allowance a stated run takes when the
// request sets none.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::DecodeKnobRules {

// The largest cache allowance a stated run takes by default (512 MiB).
inline constexpr std::uint64_t largestStatedCacheLimitBytes = 536'870'912;

// A tenth of the declared budget, at most largestStatedCacheLimitBytes.
std::uint64_t statedCacheLimitBytes(std::uint64_t declaredBudgetBytes);

// Throws RunError knobOutOfRange naming the knob, its value and what is allowed.
[[noreturn]] void refuse(const std::string& name, std::int64_t value, const std::string& allowed);

// Refuses a queue depth outside 1...8.
void checkQueueDepth(std::int64_t queueDepth);

}  // namespace corvane::DecodeKnobRules
