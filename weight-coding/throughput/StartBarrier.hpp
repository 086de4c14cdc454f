// A one-shot start line for a set of benchmark threads: no thread passes before the expected
// number has arrived. When a thread cannot be started, the expected number is lowered to the
// threads that did start, so they are let through and can be joined.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane::CodedDecodeThroughput {

class StartBarrier {
public:
    explicit StartBarrier(std::int64_t expected) : expected_(expected) {}
    StartBarrier(const StartBarrier&) = delete;
    StartBarrier& operator=(const StartBarrier&) = delete;

    // Counts the caller in and waits until every expected thread has arrived.
    void arriveAndWait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        if (arrived_ >= expected_) {
            changed_.notify_all();
        } else {
            changed_.wait(lock, [this] { return arrived_ >= expected_; });
        }
    }

    // Only `started` threads will ever arrive.
    void expectOnly(std::int64_t started) {
        std::lock_guard lock(mutex_);
        expected_ = started;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t arrived_ = 0;
    std::int64_t expected_;
};

}  // namespace corvane::CodedDecodeThroughput
