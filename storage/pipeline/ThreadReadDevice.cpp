// The thread-per-slot device: blocking positional reads (or decodes) on a fixed set of threads,
// taken from one queue in the order they were started.
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/concurrency/NamedThread.hpp"
#include "platform/concurrency/ThreadRunQueueWait.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/pipeline/ReadDevice.hpp"

namespace corvane {
namespace {

// Reads go through start() into queue_, run() takes them out under mutex_, and perform() does the
// blocking work with no lock held. Completions reach the sink on the reader threads, so with more
// than one thread the sink can be entered concurrently and in another order than the reads were
// queued.
class ThreadReadDevice final : public ReadDevice {
public:
    // A count of 0 or below becomes 1, because with no threads a queued read would never complete.
    explicit ThreadReadDevice(std::int64_t threads) : threadCount_(std::max<std::int64_t>(1, threads)) {}
    ~ThreadReadDevice() override { stop(); }

    void open(CompletionSink sink) override {
        // The sink is in place before the first thread exists, since run() calls it without taking
        // mutex_.
        sink_ = std::move(sink);
        threads_.reserve(static_cast<std::size_t>(threadCount_));
        for (std::int64_t i = 0; i < threadCount_; ++i) {
            threads_.emplace_back(ThreadOptions("corvane.read." + std::to_string(i), 262144, readerQoS),
                                  [this] { run(); });
        }
    }

    void start(std::vector<DeviceRead> reads) override {
        {
            std::lock_guard lock(mutex_);
            for (DeviceRead& read : reads) queue_.push_back(read);
        }
        // One batch can hold work for several threads, so all of them are woken.
        wake_.notify_all();
    }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            // Set under mutex_, so that a thread between testing its wait condition and going to
            // sleep cannot miss the change.
            stopping_ = true;
        }
        wake_.notify_all();
        for (NamedThread& thread : threads_) {
            // Joining waits until the queue has been drained. A repeated call, such as the
            // destructor's after an explicit stop(), finds threads_ empty and does nothing here.
            if (thread.joinable()) thread.join();
        }
        threads_.clear();
    }

    double runQueueSeconds() const override {
        std::lock_guard lock(mutex_);
        std::uint64_t nanoseconds = 0;
        // A thread without a reading adds 0 to the sum.
        for (const pid_t tid : tids_) nanoseconds += threadRunQueueNanoseconds(tid).value_or(0);
        return static_cast<double>(nanoseconds) / 1e9;
    }

    std::string name() const override { return "threads"; }
    bool decodes() const override { return true; }

private:
    void run() {
        {
            std::lock_guard lock(mutex_);
            // gettid() names the calling thread, so each reader has to register itself.
            tids_.push_back(::gettid());
        }
        for (;;) {
            DeviceRead read;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Reads already started finish before the thread ends.
                if (queue_.empty()) return;
                read = queue_.front();
                queue_.pop_front();
            }
            // Called outside the lock, so that a slow read or sink does not keep the other threads
            // from the queue.
            sink_(perform(read));
        }
    }

    static DeviceCompletion perform(const DeviceRead& read) {
        DeviceCompletion completion{read.id, 0, std::nullopt};
        if (read.decoded != nullptr) {
            try {
                (void)read.decoded->readDecodedRange(read.descriptor, read.offset,
                                                     static_cast<std::int64_t>(read.length), read.destination);
                completion.result = static_cast<std::int64_t>(read.length);
            } catch (const std::exception& error) {
                // A decode that throws is reported as text with result still 0, which keeps the
                // exception from ending the reader thread's loop.
                completion.failure = error.what();
            }
            return completion;
        }
        const PositionalTransfer transfer = preadFull(read.descriptor, read.destination, read.length, read.offset);
        // An error counts only when nothing was transferred: EIO (5) with 0 bytes gives -5, while
        // EIO after 4096 of 8192 bytes gives 4096, a short read.
        completion.result = transfer.errorNumber != 0 && transfer.bytes == 0
                                ? -transfer.errorNumber
                                : static_cast<std::int64_t>(transfer.bytes);
        return completion;
    }

    const std::int64_t threadCount_;
    CompletionSink sink_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pid_t> tids_;  // of the threads that have begun
    std::deque<DeviceRead> queue_;
    bool stopping_ = false;
    std::vector<NamedThread> threads_;
};

}  // namespace

std::unique_ptr<ReadDevice> makeThreadReadDevice(std::int64_t threads) {
    return std::make_unique<ThreadReadDevice>(threads);
}

}  // namespace corvane
