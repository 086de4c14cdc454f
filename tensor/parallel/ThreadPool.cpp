#include "tensor/parallel/ThreadPool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/Parking.hpp"
#include "tensor/core/KernelContext.hpp"
#include "tensor/parallel/Handoff.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/PoolJob.hpp"
#include "tensor/parallel/PoolWalk.hpp"
#include "tensor/parallel/SpinWait.hpp"

namespace tensor {
namespace {

thread_local bool insidePool = false;
thread_local bool walkingHere = false;      // this thread has the pool's walk open
thread_local bool walkLoopHere = false;     // and runs a loop on it (a loop nested in it is queued)
thread_local uint64_t loopsPostedHere = 0;  // loops this thread handed to the pool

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

// The loop a walk is running now. `ticket` packs the loop's generation, its chunk count and the
// next chunk to take, so that a thread taking a chunk knows the loop it took it of; the loop's
// other fields are written before its ticket is published and not again until every chunk of it
// has finished (a loop is posted only after the one before it finished).
class Walk {
public:
    static constexpr uint64_t indexBits = 20;
    // Half the index bits: the rest take the additions of threads that came after the last chunk.
    static constexpr uint64_t maxChunks = uint64_t{1} << (indexBits - 1);
    static constexpr uint64_t generationMask = (uint64_t{1} << (64 - 2 * indexBits)) - 1;

    // Publishes a loop: threads that joined the walk start taking its chunks.
    void post(size_t count, size_t chunk, size_t chunks, const std::function<void(size_t, size_t)>& body) {
        body_ = &body;
        count_ = count;
        chunk_ = chunk;
        kernel_ = detail::runningKernel;
        error_ = nullptr;
        finished_.store(0, std::memory_order_relaxed);
        generation_ = (generation_ + 1) & generationMask;
        if (generation_ == 0) generation_ = 1;
        // Sequentially consistent with the look at `joined_` that follows, against a worker's
        // leaving (join): either the walking thread sees the worker gone and invites another, or
        // the worker sees this loop.
        ticket_.store((generation_ << (2 * indexBits)) | (uint64_t{chunks} << indexBits), std::memory_order_seq_cst);
    }

    // Runs chunks of the posted loop beside the threads that joined; returns when all of them
    // have finished, rethrowing the first error of one.
    void finish(size_t chunks) {
        takeChunks(generation_);
        // The last chunks are running on threads that took them; one of them may have been
        // preempted (a busy machine), so after the usual polling this thread yields its core.
        const auto allDone = [&] { return finished_.load(std::memory_order_acquire) == chunks; };
        if (!detail::spinUntil(allDone)) {
            while (!allDone()) std::this_thread::yield();
        }
        if (error_) std::rethrow_exception(error_);
    }

    // A joined worker's part: chunks of every loop published until the walk closes, or until no
    // loop came for a while (then it leaves, and the next loop invites it again).
    void join() {
        joined_.fetch_add(1, std::memory_order_seq_cst);
        uint64_t seen = 0;
        auto idleSince = Clock::now();
        for (unsigned spins = 0; !closed_.load(std::memory_order_acquire);) {
            const uint64_t generation = ticket_.load(std::memory_order_acquire) >> (2 * indexBits);
            if (generation != seen) {
                takeChunks(generation);
                seen = generation;
                idleSince = Clock::now();
                spins = 0;
                continue;
            }
            detail::cpuRelax();
            if (++spins % 256 != 0) continue;
            if (Clock::now() - idleSince > detail::kSpinTime) break;
            // As every poller of the pool does now and then: a core a runnable thread waits for
            // is not held for long.
            if (spins % 4096 == 0) std::this_thread::yield();
        }
        joined_.fetch_sub(1, std::memory_order_seq_cst);
        // A loop posted while this thread was leaving may have counted it still here and invited
        // no one else (see post): its chunks are taken before leaving.
        takeChunks(ticket_.load(std::memory_order_seq_cst) >> (2 * indexBits));
    }

    void open() { closed_.store(false, std::memory_order_release); }
    // Closes the walk: its threads leave when they next look. One that looks only after the next
    // walk opened stays for that one, which is as good: a thread takes a chunk only of the loop
    // whose ticket it claimed. (Waiting for them to leave would hold the walking thread for a
    // scheduler tick whenever one of them is preempted.)
    void close() { closed_.store(true, std::memory_order_release); }
    int joined() const { return joined_.load(std::memory_order_seq_cst); }

private:
    // Takes chunks of the loop of `generation` (or of the one posted after it) until none is left.
    // A chunk is taken by adding one to the ticket: the value before the addition names the loop
    // and the chunk this thread took, and an index past the loop's chunks took none. (Adding never
    // fails, where swapping in the next value fails for all but one of the threads that try it at
    // once.) A thread adds at most once past the end in a call, which the index bits leave room for.
    void takeChunks(uint64_t generation) {
        constexpr uint64_t indexMask = (uint64_t{1} << indexBits) - 1;
        for (;;) {
            const uint64_t look = ticket_.load(std::memory_order_acquire);
            if ((look >> (2 * indexBits)) != generation || (look & indexMask) >= ((look >> indexBits) & indexMask)) {
                return;
            }
            const uint64_t ticket = ticket_.fetch_add(1, std::memory_order_acq_rel);
            const uint64_t index = ticket & indexMask;
            if (index >= ((ticket >> indexBits) & indexMask)) return;
            generation = ticket >> (2 * indexBits);
            const size_t begin = static_cast<size_t>(index) * chunk_;
            try {
                detail::KernelScope scope(kernel_);
                (*body_)(begin, std::min(count_, begin + chunk_));
            } catch (...) {
                std::lock_guard lock(errorMutex_);
                if (!error_) error_ = std::current_exception();
            }
            finished_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    // Each on a cache line of its own: every chunk taken writes the ticket, which the joined
    // workers poll, and every chunk done writes the count, which the walking thread polls; neither
    // write should take the line of the other, nor the loop's fields each thread reads.
    alignas(64) std::atomic<uint64_t> ticket_{0};
    alignas(64) std::atomic<size_t> finished_{0};
    alignas(64) std::atomic<bool> closed_{true};
    std::atomic<int> joined_{0};
    uint64_t generation_ = 0;  // the walking thread's
    const std::function<void(size_t, size_t)>* body_ = nullptr;
    size_t count_ = 0;
    size_t chunk_ = 0;
    bool kernel_ = false;
    std::mutex errorMutex_;
    std::exception_ptr error_;  // guarded by errorMutex_
};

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

    // Opens the pool's one walk for the calling thread; false when another thread has it.
    bool openWalk() {
        if (walkTaken_.exchange(true, std::memory_order_acq_rel)) return false;
        walk_.open();
        invite(0);
        return true;
    }
    void closeWalk() {
        walk_.close();
        walkTaken_.store(false, std::memory_order_release);
    }
    // Runs a loop on the open walk, inviting the workers again when all of them left it.
    void walk(size_t count, size_t chunk, size_t chunks, const std::function<void(size_t, size_t)>& body) {
        walk_.post(count, chunk, chunks, body);
        if (walk_.joined() == 0) invite(chunks - 1);
        walk_.finish(chunks);
    }
    int64_t handoffNanoseconds() const { return handoff_.nanoseconds(); }

    void execute(const std::shared_ptr<Job>& job) {
        // Wakes only as many parked workers as the job has chunks beside the caller's: waking
        // every worker for a product of a few chunks costs more than the chunks themselves.
        {
            std::unique_lock lock(mutex_, std::defer_lock);
            lockPolling(lock);
            job->posted = Clock::now();
            jobs_.push_back(job);
        }
        parking_.post(job->chunks - 1);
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
    // Asks idle workers into the walk: polling workers see the post; at most `wanted` parked ones
    // are woken (waking all of them for a loop of a few chunks costs more than the chunks, as with
    // queued jobs).
    void invite(size_t wanted) {
        {
            std::unique_lock lock(mutex_, std::defer_lock);
            lockPolling(lock);
            ++walkInvitation_;
        }
        parking_.post(wanted);
    }

    void run() {
        insidePool = true;
        std::unique_lock lock(mutex_);
        uint64_t invitationSeen = 0;
        for (;;) {
            if (walkInvitation_ != invitationSeen) {
                invitationSeen = walkInvitation_;
                if (walkTaken_.load(std::memory_order_acquire)) {
                    lock.unlock();
                    walk_.join();
                    lockPolling(lock);
                    continue;
                }
            }
            std::shared_ptr<Job> job = nextJob();
            if (job) {
                lock.unlock();
                job->work(&handoff_);
                job.reset();
                lockPolling(lock);
                continue;
            }
            // Idle: while a burst is open, poll for the next post for a while, then park; outside
            // every burst no loop is expected soon, so park at once. Waiting for a new post (not
            // for "has work") means a post that other threads emptied first only restarts the
            // polling, instead of sending this thread to sleep while loops keep coming. A job (and
            // an invitation) is queued under the lock before it is posted: either the looks above
            // found it, or its post comes after this read of the posts.
            const uint32_t seen = parking_.posts();
            if (openBursts.load(std::memory_order_relaxed) > 0) {
                lock.unlock();
                (void)spinUntil(
                    [&] { return parking_.posts() != seen || openBursts.load(std::memory_order_relaxed) == 0; });
                lockPolling(lock);
            }
            if (parking_.posts() != seen) continue;
            lock.unlock();
            parking_.sleep(seen);
            lockPolling(lock);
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
    corvane::Parking parking_;  // every queued job and walk invitation is a post; idle workers sleep here
    std::deque<std::shared_ptr<Job>> jobs_;
    detail::HandoffAverage handoff_;
    Walk walk_;
    std::atomic<bool> walkTaken_{false};  // a thread has the walk open
    uint64_t walkInvitation_ = 0;         // guarded by mutex_
};

ThreadPool& pool() {
    static ThreadPool* instance = new ThreadPool();
    return *instance;
}

// Runs body over [0, count) in chunks of `chunk` items on the pool and the caller.
void runChunks(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& body) {
    ++loopsPostedHere;
    const size_t chunks = (count + chunk - 1) / chunk;
    if (walkingHere && !walkLoopHere && chunks <= Walk::maxChunks) {
        walkLoopHere = true;
        struct Done {
            ~Done() { walkLoopHere = false; }
        } done;
        pool().walk(count, chunk, chunks, body);
        return;
    }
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

PoolWalk::PoolWalk() {
    if (insidePool || walkingHere || pool().threadCount() <= 1) return;
    open_ = pool().openWalk();
    walkingHere = open_;
}

PoolWalk::~PoolWalk() {
    if (!open_) return;
    walkingHere = false;
    pool().closeWalk();
}

uint64_t parallel_loops_posted() { return loopsPostedHere; }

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
