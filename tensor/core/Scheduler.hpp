// Stream workers: one thread per stream runs the tasks submitted to it in order. An idle
// worker polls briefly for the next task before it blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tensor/core/Device.hpp"

namespace tensor::detail {

// Process-wide registry of streams (documented: the one scheduler of tensor/).
class Scheduler {
public:
    static Scheduler& instance();

    // The CPU's default stream (created on first use, index 0).
    Stream defaultStream(Device d);
    Stream newStream(Device d);
    bool hasStream(Stream s);
    // Runs `task` on the stream's worker after everything submitted before it.
    void submit(Stream s, std::function<void()> task);
    // Blocks until every task submitted to the stream so far has run.
    void synchronize(Stream s);

private:
    class Worker {
    public:
        explicit Worker(int index);
        void submit(std::function<void()> task);

    private:
        void run();
        std::mutex mutex_;
        std::condition_variable wake_;
        std::deque<std::function<void()>> tasks_;
        std::atomic<uint64_t> submitted_{0};  // tasks ever submitted; polled while idle
        bool sleeping_ = false;               // blocked on wake_ (guarded by mutex_)
        std::thread thread_;
    };

    Scheduler() = default;
    Worker& worker(Stream s);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;  // by stream index
    int defaultCpuStream_ = -1;
};

}  // namespace tensor::detail
