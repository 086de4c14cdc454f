#include "tensor/parallel/ThreadPool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tensor/core/KernelContext.hpp"
#include "tensor/parallel/Handoff.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/PoolJob.hpp"
#include "tensor/parallel/SpinWait.hpp"

namespace tensor {
namespace {

thread_local bool insidePool = false;

// Evaluations running now (ParallelBurst); idle workers poll only while one is.
std::atomic<size_t> openBursts{0};

using detail::lockPolling;
using detail::spinUntil;

using Clock = std::chrono::steady_clock;
using Job = detail::PoolJob;

// The processors this process may run on: its affinity mask when the system reports one (a
// process started under taskset or in a cpuset gets fewer than the machine has), else the
// machine's count. More workers than processors only take turns and spin against each other.
unsigned usableProcessors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Process-wide pool (documented: the one kernel pool of tensor/), never destroyed.
class ThreadPool {
public:
    ThreadPool() {
        const unsigned hardware = usableProcessors();
        threadCount_ = hardware;
        for (unsigned i = 1; i < hardware; ++i) {
            std::thread worker([this] { run(); });
            const std::string name = "tensor.pool." + std::to_string(i);
            pthread_setname_np(worker.native_handle(), name.substr(0, 15).c_str());
            worker.detach();
        }
    }

    size_t threadCount() const { return threadCount_; }
    int64_t handoffNanoseconds() const { return handoff_.nanoseconds(); }

    void execute(const std::shared_ptr<Job>& job) {
        // Wakes only as many parked workers as the job has chunks beside the caller's: waking
        // every worker for a product of a few chunks costs more than the chunks themselves.
        size_t wake = 0;
        {
            std::unique_lock lock(mutex_, std::defer_lock);
            lockPolling(lock);
            job->posted = Clock::now();
            jobs_.push_back(job);
            posted_.fetch_add(1, std::memory_order_release);
            wake = std::min(static_cast<size_t>(sleeping_), job->chunks - 1);
        }
        for (size_t i = 0; i < wake; ++i) wake_.notify_one();
        job->work();
        const auto allDone = [&] { return job->finished.load(std::memory_order_acquire) == job->chunks; };
        if (!spinUntil(allDone)) {
            std::unique_lock lock(job->mutex);
            job->done.wait(lock, allDone);
        }
        std::unique_lock lock(mutex_, std::defer_lock);
        lockPolling(lock);
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    }

private:
    void run() {
        insidePool = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            std::shared_ptr<Job> job = nextJob();
            if (job) {
                lock.unlock();
                job->work(&handoff_);
                job.reset();
                lockPolling(lock);
                continue;
            }
            // Idle: while an evaluation runs, poll for the next posted job, then block; outside
            // every evaluation no loop is expected soon, so park at once. Waiting for a new post
            // (not for "has work") means a post that other threads emptied first only restarts
            // the polling, instead of sending this thread to sleep while loops keep coming.
            const uint64_t seen = posted_.load(std::memory_order_relaxed);
            if (openBursts.load(std::memory_order_relaxed) > 0) {
                lock.unlock();
                (void)spinUntil([&] {
                    return posted_.load(std::memory_order_acquire) != seen ||
                           openBursts.load(std::memory_order_relaxed) == 0;
                });
                lockPolling(lock);
            }
            if (posted_.load(std::memory_order_relaxed) != seen) continue;
            ++sleeping_;
            wake_.wait(lock, [&] { return posted_.load(std::memory_order_relaxed) != seen; });
            --sleeping_;
        }
    }

    // A queued job with chunks left, or null (mutex_ held).
    std::shared_ptr<Job> nextJob() const {
        for (const auto& candidate : jobs_) {
            if (candidate->next.load(std::memory_order_relaxed) < candidate->chunks) return candidate;
        }
        return nullptr;
    }

    size_t threadCount_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> posted_{0};  // jobs ever queued; polled by idle workers
    int sleeping_ = 0;                 // workers blocked on wake_ (guarded by mutex_)
    std::deque<std::shared_ptr<Job>> jobs_;
    detail::HandoffAverage handoff_;
};

ThreadPool& pool() {
    static ThreadPool* instance = new ThreadPool();
    return *instance;
}

// Runs body over [0, count) in chunks of `chunk` items on the pool and the caller.
void runChunks(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& body) {
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->kernel = detail::runningKernel;
    job->count = count;
    job->chunk = chunk;
    job->chunks = (count + chunk - 1) / chunk;
    pool().execute(job);
    if (job->error) std::rethrow_exception(job->error);
}

bool runsInline(size_t count) { return insidePool || count <= 1 || pool().threadCount() <= 1; }

}  // namespace

size_t parallel_thread_count() { return pool().threadCount(); }

int64_t parallel_handoff_nanoseconds() { return pool().handoffNanoseconds(); }

namespace detail {

ParallelBurst::ParallelBurst() { openBursts.fetch_add(1, std::memory_order_relaxed); }

ParallelBurst::~ParallelBurst() { openBursts.fetch_sub(1, std::memory_order_relaxed); }

size_t open_parallel_bursts() { return openBursts.load(std::memory_order_relaxed); }

}  // namespace detail

void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (count == 0) return;
    grain = std::max<size_t>(grain, 1);
    if (runsInline(count) || count <= grain) {
        body(0, count);
        return;
    }
    const size_t pieces = std::min(pool().threadCount() * 4, (count + grain - 1) / grain);
    runChunks(count, (count + pieces - 1) / pieces, body);
}

void parallel_for_each(size_t count, const std::function<void(size_t)>& body) {
    if (count == 0) return;
    if (runsInline(count)) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    runChunks(count, 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) body(i);
    });
}

}  // namespace tensor
