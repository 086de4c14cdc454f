// Cooperative cancellation shared between whoever may cancel a piece of work and the work
// itself. Copies of a token share one state. Work checks `isCancelled`, throws with
// `checkCancellation`, registers `onCancel` handlers, and waits interruptibly: every wait
// taking a token wakes as soon as the token is cancelled.
#pragma once

#include "platform/errors/CancellationError.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace corvane {

// Keeps an onCancel handler registered; destroying it unregisters the handler (waiting for
// it to finish if it is running on another thread).
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&&) noexcept = default;
    CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
    ~CancellationRegistration() = default;

    void reset() { callback_.reset(); }

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancellationRegistration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
    std::unique_ptr<Callback> callback_;
};

class CancellationToken {
public:
    CancellationToken();

    // A token that is cancelled when this one is (and may also be cancelled on its own).
    CancellationToken child() const;

    // Cancels; only the first call runs the handlers. Safe from any thread.
    void cancel() const noexcept;
    bool isCancelled() const noexcept;
    // Throws CancellationError when cancelled.
    void checkCancellation() const;

    // Runs `handler` once when the token is cancelled: at once on this thread when it
    // already is, otherwise on the cancelling thread. Handlers must not throw.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> handler) const;

    // For waits on std::condition_variable_any and for std::jthread-style code.
    std::stop_token stopToken() const noexcept;

    // Waits until `predicate` holds or the token is cancelled; returns the predicate.
    template <class Lock, class Predicate>
    bool wait(std::condition_variable_any& condition, Lock& lock, Predicate predicate) const {
        return condition.wait(lock, stopToken(), std::move(predicate));
    }
    template <class Lock, class Clock, class Duration, class Predicate>
    bool waitUntil(std::condition_variable_any& condition, Lock& lock,
                   const std::chrono::time_point<Clock, Duration>& deadline, Predicate predicate) const {
        return condition.wait_until(lock, stopToken(), deadline, std::move(predicate));
    }

    // Sleeps for `duration`; returns false when woken early by cancellation.
    bool sleepFor(std::chrono::nanoseconds duration) const;

    bool operator==(const CancellationToken& other) const noexcept { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
