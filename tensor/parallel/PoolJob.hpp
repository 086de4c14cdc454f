// One loop posted to the kernel pool: its chunks, the threads that take them, and the hand-off
// delay a helper thread reports when it starts one of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace tensor::detail {

// A running average of how long a posted loop's chunk waits before a helper thread starts it: the
// least time a piece of work must take for handing it over to pay. Polling helpers start within
// microseconds, parked ones after a wake-up, so the average follows what the machine does now.
// Zero until the first sample. Lost updates between threads only drop a sample.
class HandoffAverage {
public:
    void record(int64_t nanoseconds) {
        const int64_t sample = std::max<int64_t>(0, nanoseconds);
        const int64_t previous = average_.load(std::memory_order_relaxed);
        // An eighth of each new sample: a few loops follow a change, one outlier moves it little.
        average_.store(previous == 0 ? sample : previous + (sample - previous) / 8, std::memory_order_relaxed);
    }
    int64_t nanoseconds() const { return average_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> average_{0};
};

struct PoolJob {
    using Clock = std::chrono::steady_clock;

    const std::function<void(size_t, size_t)>* body = nullptr;
    size_t count = 0;
    size_t chunk = 0;
    size_t chunks = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex mutex;
    std::condition_variable done;
    std::exception_ptr error;  // guarded by mutex
    bool kernel = false;       // the caller is running a kernel
    Clock::time_point posted;  // when the job was queued

    // Runs chunks until none is left. A helper (not the caller) passes `handoff` and reports how
    // long its first chunk waited; a helper that comes when every chunk is taken reports nothing,
    // since no chunk waited for it (counting its late arrival would make handing over look dearer
    // than it is, and the kernels would cut their work into ever fewer tasks).
    void work(HandoffAverage* handoff = nullptr);
};

}  // namespace tensor::detail
