// The engine behind serial and concurrent queues: a fixed set of named worker threads
// taking work in submission order, plus delayed work released when due (with leeway
// coalescing). Destroying the pool runs the work already submitted, drops delayed work
// that is not yet due, and joins the workers; it must not be destroyed from a worker.
#pragma once

#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/NamedThread.hpp"
#include "platform/concurrency/QoS.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

struct WorkerPoolOptions {
    std::string label;
    QoSClass qos = QoSClass::defaultClass;
    std::size_t threadCount = 1;
    std::size_t stackSize = 0;
    // Serial pools name their one thread with the label; others append ".<index>".
    bool indexThreadLabels = false;
};

class WorkerPool {
public:
    using Work = Executor::Work;
    using Clock = Executor::Clock;

    explicit WorkerPool(WorkerPoolOptions options);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Work work);
    void submitAt(Clock::time_point deadline, Clock::duration leeway, Work work);
    bool isWorkerThread() const noexcept;
    std::size_t threadCount() const noexcept { return threads_.size(); }
    const std::string& label() const noexcept { return label_; }

private:
    struct Delayed {
        Clock::time_point deadline;
        Clock::duration leeway;
        std::uint64_t sequence;
        Work work;
    };

    void runWorker();
    // Moves delayed items whose deadline has passed to the ready queue, in deadline order.
    void promoteDue(Clock::time_point now);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> ready_;
    std::vector<Delayed> delayed_;
    std::uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    std::vector<NamedThread> threads_;
};

}  // namespace corvane
