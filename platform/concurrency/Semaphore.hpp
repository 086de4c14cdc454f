// A counting semaphore with plain, timed and cancellable waits.
#pragma once

#include "platform/concurrency/CancellationToken.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane {

class Semaphore {
public:
    using Clock = std::chrono::steady_clock;

    // `initial` must not be negative (std::invalid_argument).
    explicit Semaphore(std::int64_t initial = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one and wakes a waiter.
    void signal();
    void wait();
    bool tryWait();
    // False when the deadline passed first.
    bool waitUntil(Clock::time_point deadline);
    bool waitFor(Clock::duration timeout) { return waitUntil(Clock::now() + timeout); }
    // Throws CancellationError when the token is cancelled before a unit is taken.
    void wait(const CancellationToken& token);
    // False on timeout; throws CancellationError on cancellation.
    bool waitUntil(Clock::time_point deadline, const CancellationToken& token);

    std::int64_t value() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any available_;
    std::int64_t count_;
};

}  // namespace corvane
