// A main executor for tests that runs nothing until the test drains it, on the test's thread.
#pragma once

#include <deque>
#include <mutex>

#include "platform/concurrency/MainExecutor.hpp"

namespace corvane {

class ManualMainExecutor final : public MainExecutor {
public:
    bool isCurrent() const override { return draining_; }
    // Runs queued work (and work it queues) until none is left; returns how many ran.
    int drain() {
        int count = 0;
        while (true) {
            Work work;
            {
                std::lock_guard guard(lock_);
                if (queue_.empty()) return count;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            draining_ = true;
            work();
            draining_ = false;
            ++count;
        }
    }

protected:
    void enqueue(Work work) override {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(work));
    }
    void enqueueAt(Clock::time_point, Clock::duration, Work work) override { enqueue(std::move(work)); }

private:
    std::mutex lock_;
    std::deque<Work> queue_;
    bool draining_ = false;
};

}  // namespace corvane
