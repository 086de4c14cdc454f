// Stream workers: one thread per stream runs the tasks submitted to it in order. A caller
// that would only wait for its own work may claim an idle stream and run that work itself,
// in the stream's order: the worker runs nothing while the stream is claimed.
#pragma once

#include <condition_variable>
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
    // Claims the stream when it has nothing queued or running; the caller then runs its work
    // as the stream's next task and must call unclaim. False (nothing changes) otherwise.
    bool claim(Stream s);
    void unclaim(Stream s);
    // Blocks until every task submitted to the stream so far has run.
    void synchronize(Stream s);
    // At process exit: no worker starts another task, and a task still running is waited for
    // (up to a bound), so that no kernel runs while the libraries under it are torn down.
    void quiesce();

private:
    class Worker {
    public:
        explicit Worker(int index);
        void submit(std::function<void()> task);
        bool claim();
        void unclaim();
        void quiesce();

    private:
        void run();
        std::mutex mutex_;
        std::condition_variable wake_;
        std::condition_variable idle_;
        bool stopping_ = false;  // the process is exiting (guarded by mutex_)
        int process_ = 0;        // the process whose thread runs this worker (a forked child has none)
        std::deque<std::function<void()>> tasks_;
        bool busy_ = false;  // a task runs, here or on a claiming caller (guarded by mutex_)
        std::thread thread_;
    };

    Scheduler() = default;
    Worker& worker(Stream s);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;  // by stream index
    int defaultCpuStream_ = -1;
};

}  // namespace tensor::detail
