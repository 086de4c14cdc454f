/*
 * Runs submitted work on a fixed set of threads that share one mutex, one condition variable, a
 * ready queue and a list of delayed items. Each worker moves due items into the ready queue, runs
 * the front one with the mutex released, and sleeps when nothing is ready. Shutdown sets the stop
 * flag under the mutex and wakes every worker; each leaves its loop once it finds the ready queue
 * empty.
 */
#include "platform/concurrency/WorkerPool.hpp"

#include "platform/concurrency/TimerCoalescing.hpp"

#include <algorithm>
#include <exception>

namespace corvane {

namespace {
// Set per thread for the length of runWorker, so isWorkerThread needs no lock and tells one pool's
// workers from another's.
thread_local const WorkerPool* currentPool = nullptr;
}

WorkerPool::WorkerPool(WorkerPoolOptions options) : label_(options.label) {
    const std::size_t count = std::max<std::size_t>(1, options.threadCount);
    threads_.reserve(count);
    try {
        for (std::size_t index = 0; index < count; ++index) {
            ThreadOptions thread(
                options.indexThreadLabels ? options.label + "." + std::to_string(index) : options.label,
                options.stackSize, options.qos);
            threads_.emplace_back(std::move(thread), [this] { runWorker(); });
        }
    } catch (...) {
        {
            // A constructor that throws gets no destructor call, so the workers already started
            // must be told to stop here, or joining them would never return.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        threads_.clear();  // joins the workers already started
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();
}

void WorkerPool::submit(Work work) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void WorkerPool::submitAt(Clock::time_point deadline, Clock::duration leeway, Work work) {
    {
        std::lock_guard lock(mutex_);
        if (leeway < Clock::duration::zero()) leeway = Clock::duration::zero();
        delayed_.push_back(Delayed{deadline, leeway, nextSequence_++, std::move(work)});
    }
    // Every sleeper recomputes its wake time: the new item may be due sooner.
    wake_.notify_all();
}

bool WorkerPool::isWorkerThread() const noexcept { return currentPool == this; }

void WorkerPool::promoteDue(Clock::time_point now) {
    auto due = std::stable_partition(delayed_.begin(), delayed_.end(), [&](const Delayed& d) {
        return !isDue(TimerWindow{d.deadline, d.leeway}, now);
    });
    if (due == delayed_.end()) return;
    // std::sort is not stable, so the sequence number settles ties: deadlines 30, 10, 10 submitted
    // as 0, 1, 2 are queued as 1, 2, 0.
    std::sort(due, delayed_.end(), [](const Delayed& a, const Delayed& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.sequence < b.sequence;
    });
    for (auto it = due; it != delayed_.end(); ++it) ready_.push_back(std::move(it->work));
    delayed_.erase(due, delayed_.end());
}

void WorkerPool::runWorker() {
    currentPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Once stopping, nothing more is promoted: what is still in delayed_ is dropped, while
        // ready_ is drained first.
        if (!stopping_) promoteDue(Clock::now());
        if (!ready_.empty()) {
            Work work = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
                std::terminate();  // queue work has no one to report to
            }
            work = nullptr;  // release captures outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;
        // Rebuilt before each sleep, since any wake-up, spurious ones included, goes round the
        // loop and checks everything again.
        std::vector<TimerWindow> windows;
        windows.reserve(delayed_.size());
        for (const Delayed& d : delayed_) windows.push_back(TimerWindow{d.deadline, d.leeway});
        if (auto wake = coalescedWakeTime(windows)) {
            wake_.wait_until(lock, *wake);
        } else {
            wake_.wait(lock);
        }
    }
    currentPool = nullptr;
}

}  // namespace corvane
