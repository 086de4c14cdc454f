// Stamps of the monotonic clock in nanoseconds and the conversions between stamps and seconds.
// The clock (CLOCK_MONOTONIC) never goes backwards and does not advance while the machine sleeps.
#pragma once

#include <cstdint>

namespace corvane::MonotonicClock {

// The current stamp: one system call, no allocation.
std::uint64_t nowNanoseconds() noexcept;

// (now - start) / 1e9 and (end - start) / 1e9; the subtraction wraps modulo 2^64 like any unsigned
// difference, so callers pass stamps of this clock in order.
double secondsSince(std::uint64_t startNanoseconds) noexcept;
double secondsBetween(std::uint64_t startNanoseconds, std::uint64_t endNanoseconds) noexcept;

// seconds x 1e9 rounded to the nearest integer, halves away from zero. Throws StorageCoreError
// (invalidArgument) for a non-finite argument or a result outside 0 ... 2^64 - 1.
std::uint64_t nanoseconds(double seconds);

}  // namespace corvane::MonotonicClock
