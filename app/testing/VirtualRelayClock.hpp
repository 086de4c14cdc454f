// A virtual clock for main-executor timers: time moves only when the test advances it, due timers
// are queued on the main executor when the test fires them, and worker threads can wait for a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "app/volumes/MainDelayScheduler.hpp"

namespace corvane::testing {

class VirtualRelayClock final : public MainDelayScheduler {
public:
    using Duration = Executor::Clock::duration;

    explicit VirtualRelayClock(MainExecutor& main) : main_(main) {}

    void runAfter(Duration delay, Executor::Work work) override {
        std::lock_guard guard(lock_);
        pending_.emplace(now_ + delay, std::move(work));
    }
    Duration now() const {
        std::lock_guard guard(lock_);
        return now_;
    }
    std::size_t pendingCount() const {
        std::lock_guard guard(lock_);
        return pending_.size();
    }
    // Moves the time on and wakes the threads waiting for it; timers stay pending until fireDue.
    void advance(Duration step) {
        {
            std::lock_guard guard(lock_);
            now_ += step;
        }
        changed_.notify_all();
    }
    // Queues every timer now due on the main executor, earliest first.
    void fireDue() {
        std::vector<Executor::Work> due;
        {
            std::lock_guard guard(lock_);
            while (!pending_.empty() && pending_.begin()->first <= now_) {
                due.push_back(std::move(pending_.begin()->second));
                pending_.erase(pending_.begin());
            }
        }
        for (auto& work : due) main_.async(std::move(work));
    }
    // Blocks until the clock reads at least `time` or `stop` answers true (asked at every wake-up).
    void waitUntil(Duration time, const std::function<bool()>& stop) {
        std::unique_lock guard(lock_);
        while (now_ < time && !stop()) changed_.wait_for(guard, std::chrono::milliseconds(1));
    }

private:
    MainExecutor& main_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Duration now_{};
    std::multimap<Duration, Executor::Work> pending_;
};

}  // namespace corvane::testing
