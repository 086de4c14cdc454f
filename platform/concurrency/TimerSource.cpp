/*
 * Runs a handler on an executor at a deadline and, if an interval is set, rearms after each run.
 * State is shared with the queued ticks, which hold it weakly, and a generation number marks which
 * tick is still valid. Scheduling or cancelling advances the generation, so older ticks return
 * without running the handler.
 */
#include "platform/concurrency/TimerSource.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace corvane {

struct TimerSource::State : std::enable_shared_from_this<State> {
    explicit State(Executor& executor) : target(executor) {}

    // Held by reference, so the executor must outlive the timer.
    Executor& target;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::function<void()> handler;
    std::function<void()> cancelHandler;
    std::uint64_t generation = 0;  // bumped by every schedule and by cancel
    Clock::time_point deadline;
    std::optional<Clock::duration> interval;
    Clock::duration leeway{};
    bool cancelled = false;
    bool running = false;
    std::thread::id runningOn;

    // Caller holds the lock.
    void arm(std::uint64_t forGeneration) {
        std::weak_ptr<State> weak = weak_from_this();
        // Called with the mutex held, and fire() locks that mutex, so asyncAt must not run the
        // work inline.
        target.asyncAt(deadline, leeway, [weak, forGeneration] {
            if (auto self = weak.lock()) self->fire(forGeneration);
        });
    }

    void fire(std::uint64_t forGeneration) {
        std::unique_lock lock(mutex);
        // After two schedules the first tick carries 1 while the generation is 2, so it is
        // dropped. A tick that finds no handler also ends the repetition until the next schedule.
        if (cancelled || forGeneration != generation || !handler) return;
        running = true;
        runningOn = std::this_thread::get_id();
        // The copy keeps the callable alive if setEventHandler replaces it during the run.
        std::function<void()> run = handler;
        lock.unlock();
        run();
        run = nullptr;  // release captures outside the lock
        lock.lock();
        running = false;
        runningOn = {};
        idle.notify_all();
        // Checked again because the handler may have cancelled or rescheduled the timer while the
        // lock was free.
        if (cancelled || forGeneration != generation || !interval) return;
        const Clock::time_point now = Clock::now();
        // A zero or negative interval becomes one clock tick, which also keeps the division below
        // from dividing by zero.
        const Clock::duration step = *interval > Clock::duration::zero() ? *interval : Clock::duration(1);
        deadline += step;
        if (deadline <= now) {
            // Skip the ticks that were missed.
            deadline += step * ((now - deadline) / step + 1);
        }
        arm(generation);
    }

    void waitUntilIdle(std::unique_lock<std::mutex>& lock) {
        // A handler that cancels its own timer would otherwise wait for itself forever.
        idle.wait(lock, [&] { return !running || runningOn == std::this_thread::get_id(); });
    }
};

TimerSource::TimerSource(Executor& target) : state_(std::make_shared<State>(target)) {}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void TimerSource::setCancelHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->cancelHandler = std::move(handler);
}

void TimerSource::schedule(Clock::time_point deadline, std::optional<Clock::duration> interval,
                           Clock::duration leeway) {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->deadline = deadline;
    state_->interval = interval;
    state_->leeway = leeway < Clock::duration::zero() ? Clock::duration::zero() : leeway;
    state_->arm(++state_->generation);
}

void TimerSource::cancel() {
    std::function<void()> cancelHandler;
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->cancelled) {
            state_->cancelled = true;
            ++state_->generation;
            // Moved out under the lock by the first cancel only, so repeated calls do not post it
            // again.
            cancelHandler = std::move(state_->cancelHandler);
            state_->cancelHandler = nullptr;
        }
        state_->waitUntilIdle(lock);
    }
    if (cancelHandler) state_->target.async(std::move(cancelHandler));
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace corvane
