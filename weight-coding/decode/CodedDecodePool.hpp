// A fixed set of long-lived decode threads, each with its own ZstdFrameDecoder, serving
// batches of jobs from one first-in, first-out queue shared by every caller. A caller's
// batch ends when all its jobs have ended; the first job error reaches the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/concurrency/NamedThread.hpp"
#include "platform/concurrency/QoS.hpp"
#include "weight-coding/decode/ZstdFrameDecoder.hpp"

namespace corvane {

class CodedDecodePool {
public:
    using Work = std::function<void(ZstdFrameDecoder&)>;
    static constexpr std::size_t workerStackBytes = 524288;
    // How long a worker that ran out of jobs polls for the next batch before it sleeps, and how
    // long a caller whose last jobs are running polls for their end before it sleeps. Both only
    // cut the wake-up latency of a hand-off that is about to happen; neither changes an outcome.
    static constexpr std::uint64_t workerPollNanoseconds = 100'000;
    static constexpr std::uint64_t callerPollNanoseconds = 500'000;

    // The larger of 8 and the number of active processors.
    static std::int64_t maximumWorkers();
    static std::int64_t maximumWorkers(std::int64_t activeProcessors);

    // Refuses a count outside 1...maximumWorkers() with CodedDecodeError::Configuration, builds
    // one decoder per worker, then starts the threads "corvane.coded.decode.<index>".
    CodedDecodePool(std::int64_t workerCount, QoSClass qualityOfService);
    ~CodedDecodePool();
    CodedDecodePool(const CodedDecodePool&) = delete;
    CodedDecodePool& operator=(const CodedDecodePool&) = delete;

    // Runs one batch and returns when every job of it has ended; rethrows the batch's first
    // error. Refused with CodedDecodeError::Configuration once the pool has been shut down.
    void run(std::vector<Work> jobs);
    // Ends the workers: queued jobs fail their batches, running jobs finish, threads are
    // joined. Idempotent; also run by the destructor.
    void shutdown();

    std::int64_t workerCount() const noexcept { return static_cast<std::int64_t>(decoders_.size()); }
    QoSClass qualityOfService() const noexcept { return qualityOfService_; }
    // Decoders × (decoding context + scratch).
    std::uint64_t workingBytes() const;

private:
    // Lives on its caller's stack for the duration of run(); every member but `ended` is
    // guarded by monitor_.
    struct Batch {
        std::size_t remaining = 0;  // jobs not yet ended
        std::size_t untaken = 0;    // jobs no worker has taken yet
        std::exception_ptr firstError;
        std::condition_variable changed;  // the caller waits here: its last jobs were taken, or all ended
        std::atomic<bool> ended{false};   // remaining reached 0; polled by the caller outside the monitor
    };
    struct Job {
        Work work;
        Batch* batch = nullptr;
    };

    void workerLoop(ZstdFrameDecoder& decoder);
    // With monitor_ held: one job of `batch` ended or was dropped.
    static void jobEnded(Batch& batch);

    QoSClass qualityOfService_;
    std::vector<std::unique_ptr<ZstdFrameDecoder>> decoders_;

    std::mutex monitor_;
    std::condition_variable jobsQueued_;         // idle workers wait here
    std::condition_variable threadsEnded_;       // shutdown waits here for liveThreads_ to reach 0
    std::atomic<std::uint64_t> submissions_{0};  // grows under monitor_ with every append and at shutdown
    std::vector<Job> queue_;
    std::size_t head_ = 0;
    bool finished_ = false;
    std::int64_t liveThreads_ = 0;

    std::mutex joinMutex_;  // serialises joining the threads; never taken with monitor_ held
    std::vector<NamedThread> threads_;
};

}  // namespace corvane
