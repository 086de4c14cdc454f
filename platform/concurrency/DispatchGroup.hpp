// Tracks a set of outstanding work items: enter before starting one, leave when it ends;
// wait (plain, timed or cancellable) or be notified on an executor when none is left.
#pragma once

#include "platform/concurrency/CancellationToken.hpp"
#include "platform/concurrency/Executor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace corvane {

class DispatchGroup {
public:
    using Clock = std::chrono::steady_clock;

    DispatchGroup() = default;
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    void enter();
    // Leaving more often than entering is a logic error (std::logic_error).
    void leave();

    // Runs `work` on `executor` as a member of the group (the group must outlive it).
    void async(Executor& executor, std::function<void()> work);

    void wait();
    bool waitUntil(Clock::time_point deadline);
    bool waitFor(Clock::duration timeout) { return waitUntil(Clock::now() + timeout); }
    // Throws CancellationError when cancelled before the group empties.
    void wait(const CancellationToken& token);

    // Submits `work` to `executor` once the group is empty (at once when it already is).
    // Each notification runs once.
    void notify(Executor& executor, std::function<void()> work);

private:
    struct Pending {
        Executor* executor;
        std::function<void()> work;
    };

    std::mutex mutex_;
    std::condition_variable_any empty_;
    std::int64_t outstanding_ = 0;
    std::vector<Pending> notifications_;
};

}  // namespace corvane
