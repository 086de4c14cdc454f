// A queue for pool tests that runs nothing until the test runs its items, one at a time on the
// test's thread, so that the order of background reads, leases and shutdown is the test's choice.
#pragma once

#include <deque>
#include <mutex>

#include "platform/concurrency/Executor.hpp"

namespace corvane::v41experttesting {

class ManualQueue final : public Executor {
public:
    bool isCurrent() const override {
        const std::lock_guard held(lock_);
        return running_;
    }
    std::size_t pending() const {
        const std::lock_guard held(lock_);
        return work_.size();
    }
    // Runs the oldest item; false when none is queued.
    bool runNext() {
        Work work;
        {
            const std::lock_guard held(lock_);
            if (work_.empty()) return false;
            work = std::move(work_.front());
            work_.pop_front();
            running_ = true;
        }
        work();
        const std::lock_guard held(lock_);
        running_ = false;
        return true;
    }
    int runAll() {
        int count = 0;
        while (runNext()) ++count;
        return count;
    }
    // Drops the queued items unrun.
    void discard() {
        const std::lock_guard held(lock_);
        work_.clear();
    }

protected:
    void enqueue(Work work) override {
        const std::lock_guard held(lock_);
        work_.push_back(std::move(work));
    }
    void enqueueAt(Clock::time_point, Clock::duration, Work work) override { enqueue(std::move(work)); }

private:
    mutable std::mutex lock_;
    std::deque<Work> work_;
    bool running_ = false;
};

}  // namespace corvane::v41experttesting
