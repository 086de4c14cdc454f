// Polling a condition for a bounded time before a thread parks on a lock and condition
// variable: on machines where waking a sleeping thread costs tens of microseconds, a short
// poll lets a hand-off that is about to happen skip the sleep and the wake-up.
#pragma once

#include <cstdint>

#include "storage/core/MonotonicClock.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane {

// Hints to the processor that this thread is spinning.
inline void relaxWhilePolling() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Evaluates `ready` until it holds or `nanoseconds` have passed; returns its last value.
template <typename Ready>
bool pollBriefly(std::uint64_t nanoseconds, Ready&& ready) {
  const std::uint64_t start = MonotonicClock::nowNanoseconds();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      relaxWhilePolling();
    }
    if (MonotonicClock::nowNanoseconds() - start >= nanoseconds) return ready();
  }
}

}  // namespace corvane
