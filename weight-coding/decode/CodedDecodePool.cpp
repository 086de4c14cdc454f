/*
 * Shares a fixed set of decoder threads among callers that each submit a batch and block until it
 * ends. run() queues jobs that point at a Batch on the caller's stack, workers take them in order,
 * and jobEnded counts them down until the caller may leave. One mutex guards the queue and the
 * batch counters, while two atomics let either side poll briefly without holding it. shutdown()
 * fails the jobs still queued, lets running ones finish and then joins the threads.
 */
#include "weight-coding/decode/CodedDecodePool.hpp"

#include <algorithm>
#include <string>

#include "platform/device/CpuTopology.hpp"
#include "weight-coding/decode/BriefPoll.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {

std::int64_t CodedDecodePool::maximumWorkers() {
    return maximumWorkers(CpuTopology::read().logicalCpusOnline.value_or(1));
}

std::int64_t CodedDecodePool::maximumWorkers(std::int64_t activeProcessors) {
    // With 4 processors the limit is 8, and with 32 it is 32.
    return std::max<std::int64_t>(8, activeProcessors);
}

CodedDecodePool::CodedDecodePool(std::int64_t workerCount, QoSClass qualityOfService)
    : qualityOfService_(qualityOfService) {
    const std::int64_t maximum = maximumWorkers();
    if (workerCount < 1 || workerCount > maximum) {
        throw CodedDecodeError::configuration("decode workers " + std::to_string(workerCount) + " is outside 1..." +
                                              std::to_string(maximum));
    }
    decoders_.reserve(static_cast<std::size_t>(workerCount));
    // Each decoder is allocated separately and used by one thread only, so jobs need no lock
    // around it.
    for (std::int64_t i = 0; i < workerCount; ++i) decoders_.push_back(std::make_unique<ZstdFrameDecoder>(i));

    threads_.reserve(decoders_.size());
    try {
        for (auto& decoder : decoders_) {
            {
                std::lock_guard lock(monitor_);
                // Counted before the thread starts, so a shutdown cannot overlook it. If the start
                // fails the count is taken back, or shutdown would wait forever for a thread that
                // never ran.
                ++liveThreads_;
            }
            ZstdFrameDecoder* own = decoder.get();
            try {
                threads_.emplace_back(ThreadOptions{"corvane.coded.decode." + std::to_string(own->workerIndex()),
                                                    workerStackBytes, qualityOfService_},
                                      [this, own] { workerLoop(*own); });
            } catch (...) {
                std::lock_guard lock(monitor_);
                --liveThreads_;
                throw;
            }
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the workers already started must
        // be ended here.
        shutdown();
        throw;
    }
}

CodedDecodePool::~CodedDecodePool() { shutdown(); }

std::uint64_t CodedDecodePool::workingBytes() const {
    return decoders_.size() * (corvane_zstd_dctx_size() + ZstdFrameDecoder::scratchBytes);
}

// The monitor must be held: it keeps a caller that has already seen `ended` from returning and
// destroying the batch before notify_all is done.
void CodedDecodePool::jobEnded(Batch& batch) {
    if (--batch.remaining == 0) {
        batch.ended.store(true, std::memory_order_release);
        batch.changed.notify_all();
    }
}

void CodedDecodePool::workerLoop(ZstdFrameDecoder& decoder) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(monitor_);
            bool polled = false;
            while (head_ == queue_.size()) {
                if (finished_) {
                    --liveThreads_;
                    threadsEnded_.notify_all();
                    return;
                }
                if (!polled) {
                    // The next batch often follows within microseconds: look for it before sleeping.
                    const std::uint64_t seen = submissions_.load(std::memory_order_relaxed);
                    lock.unlock();
                    pollBriefly(workerPollNanoseconds,
                                [this, seen] { return submissions_.load(std::memory_order_acquire) != seen; });
                    lock.lock();
                    polled = true;
                    continue;
                }
                jobsQueued_.wait(lock);
            }
            // Jobs are taken by moving an index instead of erasing from the front. After three
            // jobs head_ is 3, equal to the size, and both start again from empty.
            job = std::move(queue_[head_]);
            ++head_;
            if (head_ == queue_.size()) {
                queue_.clear();
                head_ = 0;
            }
            // The caller wakes while its last jobs run, so that it is awake when they end.
            if (--job.batch->untaken == 0) job.batch->changed.notify_all();
        }
        std::exception_ptr error;
        try {
            job.work(decoder);
        } catch (...) {
            error = std::current_exception();
        }
        job.work = nullptr;  // drop what the job captured before the caller may leave run()
        std::lock_guard lock(monitor_);
        // The error moves into the batch (or, a later one, is dropped) while the monitor is held, so
        // this thread keeps no reference that outlives the caller's handling of it.
        if (error && !job.batch->firstError) job.batch->firstError = std::move(error);
        error = nullptr;
        jobEnded(*job.batch);
    }
}

void CodedDecodePool::run(std::vector<Work> jobs) {
    Batch batch;
    batch.remaining = jobs.size();
    batch.untaken = jobs.size();
    std::unique_lock lock(monitor_);
    // Tested before the empty case, so even an empty batch is refused after shutdown.
    if (finished_) throw CodedDecodeError::configuration("the decode pool has been shut down");
    if (jobs.empty()) return;
    for (auto& work : jobs) queue_.push_back(Job{std::move(work), &batch});
    submissions_.fetch_add(1, std::memory_order_release);
    jobsQueued_.notify_all();
    // Being fully taken is enough to wake, which starts the short poll below while the last jobs
    // still run.
    batch.changed.wait(lock, [&batch] { return batch.remaining == 0 || batch.untaken == 0; });
    if (batch.remaining != 0) {
        // Every job is running: poll for their end rather than sleep through it.
        lock.unlock();
        pollBriefly(callerPollNanoseconds, [&batch] { return batch.ended.load(std::memory_order_acquire); });
        lock.lock();
        batch.changed.wait(lock, [&batch] { return batch.remaining == 0; });
    }
    // An error does not stop the batch: its other jobs have all run or been dropped by now, so
    // nothing still refers to the stack object.
    if (batch.firstError) std::rethrow_exception(batch.firstError);
}

// Must not be called from a job, because that worker would wait for its own end.
void CodedDecodePool::shutdown() {
    {
        std::unique_lock lock(monitor_);
        if (!finished_) {
            finished_ = true;
            for (std::size_t i = head_; i < queue_.size(); ++i) {
                Batch* batch = queue_[i].batch;
                if (!batch->firstError) {
                    batch->firstError = std::make_exception_ptr(
                        CodedDecodeError::configuration("the decode pool was shut down with this read queued"));
                }
                // Dropped jobs count as both taken and ended. In a batch of 5 with 2 running,
                // untaken falls from 3 to 0 and remaining from 5 to 2, so the caller still waits
                // for the running pair.
                --batch->untaken;
                jobEnded(*batch);
            }
            // Callers whose jobs are all running or dropped poll for, or wait on, their batch's end.
            for (std::size_t i = head_; i < queue_.size(); ++i) queue_[i].batch->changed.notify_all();
            queue_.clear();
            head_ = 0;
            // Changes the number that idle workers poll, so they stop polling at once and find
            // finished_ set.
            submissions_.fetch_add(1, std::memory_order_release);
            jobsQueued_.notify_all();
        }
        // Outside the finished_ test, so a second caller also returns only after the workers have
        // ended.
        threadsEnded_.wait(lock, [this] { return liveThreads_ == 0; });
    }
    std::lock_guard join(joinMutex_);
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace corvane
