// A timer that runs its handler on an executor: once at a deadline, or repeatedly at a
// fixed interval from it, each firing allowed to slip by up to `leeway` so that nearby
// timers share wake-ups. Ticks missed while the handler was busy are skipped, not queued.
// Once `cancel` (or the destructor) returns, the handler is neither running nor run again,
// except when called from the handler itself, which then finishes its current run.
#pragma once

#include "platform/concurrency/Executor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

class TimerSource {
public:
    using Clock = Executor::Clock;

    // `target` must outlive the timer.
    explicit TimerSource(Executor& target);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    void setEventHandler(std::function<void()> handler);
    // Submitted to the target once, when the timer is cancelled.
    void setCancelHandler(std::function<void()> handler);

    // (Re)arms the timer; replaces any earlier schedule. `interval` absent = one shot.
    void schedule(Clock::time_point deadline, std::optional<Clock::duration> interval,
                  Clock::duration leeway = Clock::duration::zero());
    void cancel();
    bool isCancelled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
