// The io_uring device: one thread of the device's own submits every read and reaps every
// completion. The kernel finishes a read on the thread that submitted it, so a read submitted by
// a model's thread would land only once that thread gets to run again (woken from its wait, or
// between its kernels on a busy core); submitted by the ring's thread, it lands in that thread's
// wait for completions, with the reads after it started in the same pass. Another thread starts
// reads by queueing them and waking the ring's thread with a no-op entry. Reads into the arena use
// it as a registered buffer when the kernel takes it, so that no read pins its pages one by one.
// The ring's thread asks to run above the default priority (where the process may raise it): it
// starts the next reads as completions arrive, so while a model's compute keeps every core busy,
// each wait it makes for a core leaves the device short of reads.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <liburing.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/concurrency/NamedThread.hpp"
#include "platform/concurrency/ThreadRunQueueWait.hpp"
#include "storage/pipeline/ReadDevice.hpp"

namespace corvane {
namespace {

class RingReadDevice final : public ReadDevice {
public:
    // Sets the ring up in place; `ready()` says whether that worked.
    explicit RingReadDevice(unsigned entries) {
        if (io_uring_queue_init(std::max(2U, entries), &ring_, 0) != 0) return;
        // The reaper waits with a timeout that takes no submission entry, so it never touches the
        // submission side.
        if ((ring_.features & IORING_FEAT_EXT_ARG) == 0) {
            io_uring_queue_exit(&ring_);
            return;
        }
        ready_ = true;
    }
    ~RingReadDevice() override {
        stop();
        if (ready_) io_uring_queue_exit(&ring_);
    }
    RingReadDevice(const RingReadDevice&) = delete;
    RingReadDevice& operator=(const RingReadDevice&) = delete;

    bool ready() const { return ready_; }

    void open(CompletionSink sink) override {
        sink_ = std::move(sink);
        reaper_ = NamedThread(ThreadOptions("corvane.read.ring", 262144, readerQoS), [this] { reap(); });
    }

    bool registerBuffer(std::byte* base, std::size_t bytes) override {
        std::lock_guard lock(submission_);
        if (registeredBase_ != nullptr || bytes == 0) return false;
        const iovec vector{base, bytes};
        if (io_uring_register_buffers(&ring_, &vector, 1) != 0) return false;
        registeredBase_ = base;
        registeredBytes_ = bytes;
        return true;
    }

    void start(std::vector<DeviceRead> reads) override {
        if (reads.empty()) return;
        std::lock_guard lock(submission_);
        if (stopped_) throw std::system_error(ESHUTDOWN, std::generic_category(), "the ring has stopped");
        inFlight_.fetch_add(static_cast<std::int64_t>(reads.size()));
        queued_.insert(queued_.end(), reads.begin(), reads.end());
        // The ring's own thread submits what it queued after the completions it is handing on; any
        // other thread wakes it, once until it takes the queue.
        if (reaping == this || woken_) return;
        woken_ = true;
        // Where no no-op can be handed over now (the ring refuses entries for a while), the ring's
        // thread takes the queue when its wait for completions times out.
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) return;
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, wakeUp);
        std::size_t prepared = 1;
        try {
            submitPrepared(prepared);
        } catch (const std::system_error&) {
            // The entry stays in the ring, for the next submission.
        }
    }

    void stop() override {
        stopping_.store(true);
        if (reaper_.joinable()) reaper_.join();
        std::lock_guard lock(submission_);
        stopped_ = true;
    }

    double runQueueSeconds() const override {
        return static_cast<double>(threadRunQueueNanoseconds(reaperTid_.load()).value_or(0)) / 1e9;
    }

    std::string name() const override { return "io_uring"; }
    bool decodes() const override { return false; }

private:
    bool registered(const DeviceRead& read) const {
        return registeredBase_ != nullptr && read.destination >= registeredBase_ &&
               read.destination + read.length <= registeredBase_ + registeredBytes_;
    }

    // Hands every prepared entry to the kernel, retrying while it is only busy for now.
    void submitPrepared(std::size_t& prepared) {
        int attempts = 0;
        while (prepared > 0) {
            const int rc = io_uring_submit(&ring_);
            if (rc > 0) {
                prepared -= std::min(prepared, static_cast<std::size_t>(rc));
                continue;
            }
            if ((rc == -EINTR || rc == -EAGAIN || rc == -EBUSY || rc == 0) && ++attempts < 10000) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            throw std::system_error(rc < 0 ? -rc : EIO, std::generic_category(), "io_uring_submit");
        }
    }

    // Submits the queued reads; a read the kernel refuses to take completes with its errno.
    void submitQueued() {
        std::vector<DeviceRead> refused;
        int refusal = 0;
        {
            std::lock_guard lock(submission_);
            woken_ = false;
            std::size_t prepared = 0;
            std::size_t taken = 0;  // of the queue
            try {
                for (; taken < queued_.size(); ++taken) {
                    const DeviceRead& read = queued_[taken];
                    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
                    while (sqe == nullptr) {
                        submitPrepared(prepared);
                        sqe = io_uring_get_sqe(&ring_);
                    }
                    const auto length = static_cast<unsigned>(read.length);
                    if (registered(read)) {
                        io_uring_prep_read_fixed(sqe, read.descriptor, read.destination, length, read.offset, 0);
                    } else {
                        io_uring_prep_read(sqe, read.descriptor, read.destination, length, read.offset);
                    }
                    io_uring_sqe_set_data64(sqe, read.id);
                    ++prepared;
                }
                submitPrepared(prepared);
            } catch (const std::system_error& error) {
                // Entries prepared and not taken stay in the ring and are retried with the next
                // submission; the reads not prepared yet fail.
                refusal = error.code().value();
                refused.assign(queued_.begin() + static_cast<std::ptrdiff_t>(taken), queued_.end());
            }
            queued_.clear();
        }
        for (const DeviceRead& read : refused) {
            sink_(DeviceCompletion{read.id, -refusal, std::nullopt});
            inFlight_.fetch_sub(1);
        }
    }

    void reap() {
        reaperTid_.store(::gettid());
        reaping = this;
        for (;;) {
            submitQueued();
            io_uring_cqe* cqe = nullptr;
            __kernel_timespec wait{0, 20'000'000};
            const int rc = io_uring_wait_cqe_timeout(&ring_, &cqe, &wait);
            if (rc == 0) {
                unsigned head = 0;
                unsigned seen = 0;
                std::int64_t reads = 0;
                io_uring_for_each_cqe(&ring_, head, cqe) {
                    ++seen;
                    const std::uint64_t id = io_uring_cqe_get_data64(cqe);
                    if (id == wakeUp) continue;
                    sink_(DeviceCompletion{id, cqe->res, std::nullopt});
                    ++reads;
                }
                io_uring_cq_advance(&ring_, seen);
                inFlight_.fetch_sub(reads);
            } else if (rc != -ETIME && rc != -EINTR && rc != -EAGAIN) {
                return;  // the ring itself failed; nothing more will complete
            }
            // Every read started has completed before the thread ends.
            if (stopping_.load() && inFlight_.load() == 0) return;
        }
    }

    // The no-op entry's tag: no read of the pipeline has it (ids start at 1 and count up).
    static constexpr std::uint64_t wakeUp = ~std::uint64_t{0};
    // The device whose ring the calling thread reaps, if any.
    static thread_local const RingReadDevice* reaping;

    io_uring ring_{};
    bool ready_ = false;
    CompletionSink sink_;
    std::mutex submission_;
    std::vector<DeviceRead> queued_;  // started, for the ring's thread to submit (guarded by submission_)
    bool woken_ = false;              // a no-op is on its way to wake it (guarded by submission_)
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> inFlight_{0};  // prepared and not yet reaped
    std::byte* registeredBase_ = nullptr;
    std::size_t registeredBytes_ = 0;
    std::atomic<pid_t> reaperTid_{0};
    NamedThread reaper_;
};

thread_local const RingReadDevice* RingReadDevice::reaping = nullptr;

}  // namespace

std::unique_ptr<ReadDevice> makeRingReadDevice(unsigned entries) {
    auto device = std::make_unique<RingReadDevice>(entries);
    if (!device->ready()) return nullptr;
    return device;
}

}  // namespace corvane
