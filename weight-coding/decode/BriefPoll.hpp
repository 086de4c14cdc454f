// Polling a condition for a bounded time before a thread parks on a lock and condition
// variable: on machines where waking a sleeping thread costs tens of microseconds, a short
// poll lets a hand-off that is about to happen skip the sleep and the wake-up. The poll gives
// the processor away between looks, so a thread with work waiting for it is not held back.
#pragma once

#include <cstdint>
#include <thread>

#include "storage/core/MonotonicClock.hpp"

namespace corvane {

// Evaluates `ready` until it holds or `nanoseconds` have passed; returns its last value.
template <typename Ready>
bool pollBriefly(std::uint64_t nanoseconds, Ready&& ready) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    for (;;) {
        if (ready()) return true;
        if (MonotonicClock::nowNanoseconds() - start >= nanoseconds) return ready();
        std::this_thread::yield();
    }
}

}  // namespace corvane
