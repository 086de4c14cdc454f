// The io_uring device: one thread of the device's own both submits every read and reaps every
// completion. A read started on any other thread is handed to it (a queue and an eventfd the ring
// itself waits on), so that every read at the device was issued by the thread that waits for it:
// the kernel then posts a completion by waking that thread, never by interrupting a thread busy
// computing, and the next read goes out in the same system call that waits for the one after.
// Reads into the arena use it as a registered buffer when the kernel takes it, so that no read
// pins its pages one by one.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <liburing.h>
#include <sys/uio.h>

#include "platform/concurrency/NamedThread.hpp"
#include "storage/pipeline/ReadDevice.hpp"

namespace corvane {
namespace {

// The user data of the ring's own read of its eventfd: no read of the pipeline's has this id.
constexpr std::uint64_t wakeTag = ~std::uint64_t{0};

class RingReadDevice final : public ReadDevice {
public:
    // Sets the ring up in place; `ready()` says whether that worked.
    explicit RingReadDevice(unsigned entries) {
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) return;
        // One more entry for the ring's read of its eventfd.
        if (io_uring_queue_init(std::max(2U, entries) + 1, &ring_, 0) != 0) return;
        initialised_ = true;
        // The thread waits with a timeout that takes no submission entry.
        if ((ring_.features & IORING_FEAT_EXT_ARG) == 0) return;
        ready_ = true;
    }
    ~RingReadDevice() override {
        stop();
        if (initialised_) io_uring_queue_exit(&ring_);
        if (wake_ >= 0) ::close(wake_);
    }
    RingReadDevice(const RingReadDevice&) = delete;
    RingReadDevice& operator=(const RingReadDevice&) = delete;

    bool ready() const { return ready_; }

    void open(CompletionSink sink) override { sink_ = std::move(sink); }

    bool registerBuffer(std::byte* base, std::size_t bytes) override {
        std::lock_guard lock(lock_);
        // Before the ring's thread waits on the ring: it begins with the first start.
        if (registeredBase_ != nullptr || bytes == 0 || thread_.joinable()) return false;
        const iovec vector{base, bytes};
        if (io_uring_register_buffers(&ring_, &vector, 1) != 0) return false;
        registeredBase_ = base;
        registeredBytes_ = bytes;
        return true;
    }

    void start(std::vector<DeviceRead> reads) override {
        if (reads.empty()) return;
        bool wake = false;
        {
            std::lock_guard lock(lock_);
            if (stopped_ || stopping_ || broken_) {
                throw std::system_error(ESHUTDOWN, std::generic_category(), "the ring has stopped");
            }
            if (!thread_.joinable()) {
                thread_ = NamedThread(ThreadOptions("corvane.read.ring", 262144), [this] { serve(); });
            }
            for (DeviceRead& read : reads) pending_.push_back(read);
            // The ring's thread takes what is pending before it waits again: only a wait needs waking.
            wake = std::this_thread::get_id() != threadId_ && !woken_;
            if (wake) woken_ = true;
        }
        if (wake) signal();
    }

    void stop() override {
        bool running = false;
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            running = thread_.joinable();
        }
        if (running) {
            signal();
            thread_.join();
        }
        std::lock_guard lock(lock_);
        stopped_ = true;
    }

    std::string name() const override { return "io_uring"; }
    bool decodes() const override { return false; }

private:
    void signal() {
        const std::uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {}
    }

    bool registered(const DeviceRead& read) const {
        return registeredBase_ != nullptr && read.destination >= registeredBase_ &&
               read.destination + read.length <= registeredBase_ + registeredBytes_;
    }

    // The ring's read of its eventfd, so that a start on another thread ends the wait.
    bool armWake() {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) return false;
        io_uring_prep_read(sqe, wake_, &wakeCount_, sizeof wakeCount_, 0);
        io_uring_sqe_set_data64(sqe, wakeTag);
        return true;
    }

    // Prepares the pending reads there is room for (a read the ring cannot take stays pending).
    void preparePending() {
        std::lock_guard lock(lock_);
        while (!pending_.empty()) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            if (sqe == nullptr) return;
            const DeviceRead& read = pending_.front();
            const auto length = static_cast<unsigned>(read.length);
            if (registered(read)) {
                io_uring_prep_read_fixed(sqe, read.descriptor, read.destination, length, read.offset, 0);
            } else {
                io_uring_prep_read(sqe, read.descriptor, read.destination, length, read.offset);
            }
            io_uring_sqe_set_data64(sqe, read.id);
            prepared_.push_back(read.id);
            pending_.pop_front();
            ++inFlight_;
        }
    }

    // The ring refused to take reads: it is broken. Reads prepared or pending end with the error,
    // later starts are refused, and reads already at the kernel complete nowhere (the pipeline's
    // shutdown ends them).
    void breakDown(int errorNumber) {
        std::vector<std::uint64_t> failed;
        failed.swap(prepared_);
        {
            std::lock_guard lock(lock_);
            broken_ = true;
            for (const DeviceRead& read : pending_) failed.push_back(read.id);
            pending_.clear();
        }
        for (const std::uint64_t id : failed) sink_(DeviceCompletion{id, -errorNumber, std::nullopt});
    }

    void serve() {
        {
            std::lock_guard lock(lock_);
            threadId_ = std::this_thread::get_id();
        }
        bool wakeArmed = false;
        int busyAttempts = 0;
        for (;;) {
            if (!wakeArmed) wakeArmed = armWake();
            preparePending();
            io_uring_cqe* cqe = nullptr;
            __kernel_timespec wait{0, 20'000'000};
            // Submits what was prepared and waits for a completion, in one call.
            const int rc = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &wait, nullptr);
            if (rc == -EAGAIN || rc == -EBUSY) {
                // The kernel takes no more for now: completions are reaped below, the rest retried.
                if (++busyAttempts >= 10000) {
                    breakDown(-rc);
                    return;
                }
                if (io_uring_cq_ready(&ring_) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            } else if (rc < 0 && rc != -ETIME && rc != -EINTR) {
                breakDown(-rc);
                return;
            } else {
                busyAttempts = 0;
                prepared_.clear();  // taken by the kernel: a read it refuses completes with its error
            }
            unsigned head = 0;
            unsigned seen = 0;
            completions_.clear();
            io_uring_for_each_cqe(&ring_, head, cqe) {
                const std::uint64_t id = io_uring_cqe_get_data64(cqe);
                if (id == wakeTag) {
                    wakeArmed = false;
                } else {
                    completions_.push_back(DeviceCompletion{id, cqe->res, std::nullopt});
                }
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
            if (!wakeArmed) {
                std::lock_guard lock(lock_);
                woken_ = false;
            }
            for (const DeviceCompletion& completion : completions_) {
                --inFlight_;
                // The pipeline starts the next reads from here: they join the pending ones.
                sink_(completion);
            }
            std::lock_guard lock(lock_);
            // Every read started has completed before the thread ends.
            if (stopping_ && pending_.empty() && inFlight_ == 0) return;
        }
    }

    io_uring ring_{};
    bool initialised_ = false;
    bool ready_ = false;
    int wake_ = -1;
    std::uint64_t wakeCount_ = 0;  // where the ring reads its eventfd
    CompletionSink sink_;
    std::mutex lock_;  // pending_, the flags, threadId_
    std::deque<DeviceRead> pending_;
    bool woken_ = false;  // the eventfd was written and the ring has not read it yet
    bool broken_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread::id threadId_;
    // The ring's thread's own: reads prepared for the next submission, and those at the kernel.
    std::vector<std::uint64_t> prepared_;
    std::vector<DeviceCompletion> completions_;
    std::int64_t inFlight_ = 0;
    std::byte* registeredBase_ = nullptr;
    std::size_t registeredBytes_ = 0;
    NamedThread thread_;
};

}  // namespace

std::unique_ptr<ReadDevice> makeRingReadDevice(unsigned entries) {
    auto device = std::make_unique<RingReadDevice>(entries);
    if (!device->ready()) return nullptr;
    return device;
}

}  // namespace corvane
