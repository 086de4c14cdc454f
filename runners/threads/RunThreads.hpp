#pragma once

// The decode threads of a runner's runs: finished ones are joined when the next run starts, so that
// their stacks are given back before a new run's thread starts (and the new run's resident size at
// its start does not hold them); the rest are cancelled and joined when the runner goes.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/concurrency/NamedThread.hpp"

namespace corvane {

// `Cancellation` is the run's stop handle: anything with a `cancel()` callable from any thread.
template <class Cancellation>
class RunThreads {
public:
    RunThreads() = default;
    RunThreads(const RunThreads&) = delete;
    RunThreads& operator=(const RunThreads&) = delete;

    ~RunThreads() {
        std::vector<Entry> remaining;
        {
            std::lock_guard guard(lock_);
            remaining.swap(entries_);
        }
        for (auto& entry : remaining) entry.cancellation->cancel();
        for (auto& entry : remaining) entry.thread.join();
    }

    void joinFinished() {
        std::vector<Entry> finished;
        {
            std::lock_guard guard(lock_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->done->load()) {
                    finished.push_back(std::move(*it));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& entry : finished) entry.thread.join();
    }

    void add(NamedThread thread, std::shared_ptr<Cancellation> cancellation, std::shared_ptr<std::atomic<bool>> done) {
        joinFinished();
        std::lock_guard guard(lock_);
        entries_.push_back({std::move(thread), std::move(cancellation), std::move(done)});
    }

private:
    struct Entry {
        NamedThread thread;
        std::shared_ptr<Cancellation> cancellation;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
};

}  // namespace corvane
