// Reads the Qwen4 weight stream's cycle on a thread of its own ("Qwen4 stream reader") ahead of
// the forward pass, which takes the items one by one in cycle order. At most `aheadBytes` of items
// (by their charged byte counts) wait read and untaken; an item larger than the bound is read only
// when the pass waits for it on an empty queue. After the last item the reader goes on with the
// first, so the next pass's first layers are read while this pass computes its head. A take out
// of turn starts reading afresh at the position asked for; reads of the old run are discarded.
//
// The thread starts on the first take. Stopping is for good and joins the thread, so once `stop`
// (or the destructor) returns, `read` is no longer running and whatever it uses may go. A failed
// read is handed to the take of its own position; a thread that cannot start fails every take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/concurrency/NamedThread.hpp"
#include "qwen4/containers/Qwen4ReadBytes.hpp"
#include "qwen4/stream/Qwen4StreamReadAhead.hpp"
#include "qwen4/stream/Qwen4StreamSchedule.hpp"

namespace corvane {

class Qwen4StreamReader {
public:
    static constexpr const char* threadLabel = "Qwen4 stream reader";

    // Reads one item; may throw. Called on the reader thread without the reader's lock.
    using Read = std::function<std::unique_ptr<Qwen4ReadBytes>(const Qwen4StreamItem&)>;
    // Starts a thread running the body (NamedThread by default); tests stand in a failing one.
    using StartThread = std::function<NamedThread(ThreadOptions, std::function<void()>)>;

    // The reader's state, copied under its lock (tests and diagnostics).
    struct Status {
        std::vector<std::int64_t> queued;  // positions read and not yet taken, in order
        std::uint64_t queuedBytes = 0;
        std::int64_t next = 0;
        std::int64_t expected = 0;
        bool waiting = false;
        std::int64_t generation = 0;
        bool started = false;
        bool stopped = false;
        bool failed = false;      // the thread could not start
        bool readerIdle = false;  // the thread waits with nothing it may read
        std::uint64_t peakAhead = 0;
        std::int64_t itemsRead = 0;
    };

    // Throws Qwen4Error (operatorInput) for an empty cycle, byte counts that do not match the
    // items one for one or are negative, or no read operation.
    Qwen4StreamReader(std::vector<Qwen4StreamItem> items, std::vector<std::int64_t> itemBytes, std::uint64_t aheadBytes,
                      Read read, StartThread startThread = {}, ThreadRegistry* registry = nullptr);
    // Stops and joins.
    ~Qwen4StreamReader();
    Qwen4StreamReader(const Qwen4StreamReader&) = delete;
    Qwen4StreamReader& operator=(const Qwen4StreamReader&) = delete;

    // Blocks until the item at `position` is read and returns it, or rethrows its read's failure.
    // One consumer thread takes at a time. Throws Qwen4Error (operatorInput) for a position
    // outside the cycle or a stopped reader, and the thread's start failure when it could not start.
    std::unique_ptr<Qwen4ReadBytes> take(std::int64_t position);
    // Stops for good: the queue is emptied, a read under way finishes and is discarded, and the
    // thread is joined (unless called on the reader thread itself). Calling it again does nothing.
    void stop();

    Qwen4StreamReadAhead readAhead() const;
    Status status() const;
    // Waits until `until` holds for the status (checked at every change) or the timeout passes;
    // returns whether it held.
    bool waitForStatus(const std::function<bool(const Status&)>& until, std::chrono::milliseconds timeout) const;

    const std::vector<Qwen4StreamItem>& items() const { return items_; }
    const std::vector<std::int64_t>& itemBytes() const { return itemBytes_; }
    std::uint64_t aheadBytes() const { return aheadBytes_; }

private:
    struct Entry {
        std::int64_t position = 0;
        std::unique_ptr<Qwen4ReadBytes> bytes;
        std::exception_ptr failure;
    };

    void run();
    Status statusLocked() const;
    // The pass waits, on an empty queue, for the item the reader reads next.
    bool isDemandLocked() const;
    // The reader may read its next item now: not stopped, the queue not full, and the item fits
    // the bound or is read on demand.
    bool mayReadLocked() const;
    std::int64_t successor(std::int64_t position) const;

    const std::vector<Qwen4StreamItem> items_;
    const std::vector<std::int64_t> itemBytes_;
    const std::uint64_t aheadBytes_;
    const Read read_;
    const StartThread startThread_;
    ThreadRegistry* const registry_;

    mutable std::mutex lock_;
    mutable std::condition_variable condition_;
    std::deque<Entry> queue_;
    std::uint64_t queuedBytes_ = 0;
    std::int64_t next_ = 0;
    std::int64_t expected_ = 0;
    bool waiting_ = false;
    std::int64_t generation_ = 0;
    bool started_ = false;
    bool stopped_ = false;
    bool readerIdle_ = false;
    std::exception_ptr startFailure_;
    std::uint64_t peakAhead_ = 0;
    std::uint64_t readNanoseconds_ = 0;
    std::int64_t itemsRead_ = 0;
    std::uint64_t waitNanoseconds_ = 0;
    NamedThread thread_;
};

}  // namespace corvane
