/*
 * Counts available units under one mutex, with a condition variable for threads that find none.
 * Each successful wait takes one unit in the same critical section that saw the count above zero,
 * so the count never goes negative and no unit is taken twice.
 */
#include "platform/concurrency/Semaphore.hpp"

#include <stdexcept>

namespace corvane {

Semaphore::Semaphore(std::int64_t initial) : count_(initial) {
    if (initial < 0) throw std::invalid_argument("semaphore value must not be negative");
}

void Semaphore::signal() {
    std::lock_guard lock(mutex_);
    ++count_;
    available_.notify_one();  // under the lock, so a woken waiter may destroy us at once
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::tryWait() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return false;
    --count_;
    return true;
}

bool Semaphore::waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate is checked once more at the deadline, so a unit that is there by then is still
    // taken.
    if (!available_.wait_until(lock, deadline, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void Semaphore::wait(const CancellationToken& token) {
    std::unique_lock lock(mutex_);
    if (!token.wait(available_, lock, [&] { return count_ > 0; })) throw CancellationError();
    --count_;
}

bool Semaphore::waitUntil(Clock::time_point deadline, const CancellationToken& token) {
    std::unique_lock lock(mutex_);
    if (token.waitUntil(available_, lock, deadline, [&] { return count_ > 0; })) {
        --count_;
        return true;
    }
    // Reached only without a unit; the token then tells cancellation from a plain timeout.
    if (token.isCancelled()) throw CancellationError();
    return false;
}

std::int64_t Semaphore::value() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace corvane
