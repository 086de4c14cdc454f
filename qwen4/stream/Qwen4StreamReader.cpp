// The stream reader's take, its thread's loop, stopping and the read-ahead report.
#include "qwen4/stream/Qwen4StreamReader.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

Qwen4Error operatorInput(const std::string& message) { return Qwen4Error(Qwen4Error::OperatorInput{message}); }

// A wrapped sum would look small and slip under the read-ahead bound; a saturated one stays large.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

NamedThread startNamedThread(ThreadOptions options, std::function<void()> body) {
    return NamedThread(std::move(options), std::move(body));
}

}  // namespace

// Starts no thread; the first take does that. The checks look at the members because the
// parameters have already been moved from.
Qwen4StreamReader::Qwen4StreamReader(std::vector<Qwen4StreamItem> items, std::vector<std::int64_t> itemBytes,
                                     std::uint64_t aheadBytes, Read read, StartThread startThread,
                                     ThreadRegistry* registry)
    : items_(std::move(items)),
      itemBytes_(std::move(itemBytes)),
      aheadBytes_(aheadBytes),
      read_(std::move(read)),
      startThread_(startThread ? std::move(startThread) : StartThread(&startNamedThread)),
      registry_(registry) {
    if (items_.empty()) throw operatorInput("a stream reader needs at least one item");
    if (itemBytes_.size() != items_.size()) {
        throw operatorInput("a stream reader has " + std::to_string(items_.size()) + " items and " +
                            std::to_string(itemBytes_.size()) + " byte counts");
    }
    // Byte counts are later cast to unsigned, where a negative one would turn into an enormous
    // charge.
    if (std::any_of(itemBytes_.begin(), itemBytes_.end(), [](std::int64_t bytes) { return bytes < 0; })) {
        throw operatorInput("a stream item's byte count is negative");
    }
    if (!read_) throw operatorInput("a stream reader needs a read operation");
}

// Joins the thread before the members that run() uses are destroyed.
Qwen4StreamReader::~Qwen4StreamReader() { stop(); }

std::int64_t Qwen4StreamReader::successor(std::int64_t position) const {
    return (position + 1) % static_cast<std::int64_t>(items_.size());
}

// Hands over the item at this position, waiting until the reader thread has queued it. Taking
// positions in cycle order uses what was read ahead; any other position drops the queue and
// restarts reading there. An item's read failure travels in its queue entry and is thrown by the
// take that reaches it, after which the following positions can still be taken.
std::unique_ptr<Qwen4ReadBytes> Qwen4StreamReader::take(std::int64_t position) {
    const auto count = static_cast<std::int64_t>(items_.size());
    if (position < 0 || position >= count) {
        throw operatorInput("stream position " + std::to_string(position) + " is outside the cycle of " +
                            std::to_string(count) + " items");
    }
    std::deque<Entry> dropped;  // freed after the lock is given back
    Entry entry;
    {
        std::unique_lock lock(lock_);
        // A failed thread start is remembered, so later takes throw the same error instead of
        // waiting for a thread that does not exist.
        if (startFailure_) std::rethrow_exception(startFailure_);
        if (stopped_) throw operatorInput("the weight stream reader was stopped");
        if (!started_) {
            started_ = true;
            try {
                ThreadOptions options(threadLabel, 0, QoSClass::userInitiated);
                options.registry = registry_;
                // The new thread's first act is to lock lock_, so it cannot look at the state
                // until this call releases the lock in its wait.
                thread_ = startThread_(std::move(options), [this] { run(); });
            } catch (...) {
                startFailure_ = std::current_exception();
                throw;
            }
        }
        if (position != expected_) {
            // The new generation marks a read still in flight as outdated; without it, run() would
            // queue that item ahead of the wanted one.
            ++generation_;
            dropped.swap(queue_);
            queuedBytes_ = 0;
            next_ = position;
            expected_ = position;
        }
        // Must be set before the thread is woken: it is what lets an item larger than the whole
        // bound be read on demand.
        waiting_ = true;
        condition_.notify_all();
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        condition_.wait(lock, [&] { return stopped_ || (!queue_.empty() && queue_.front().position == position); });
        waitNanoseconds_ = saturatingAdd(waitNanoseconds_, MonotonicClock::nowNanoseconds() - start);
        waiting_ = false;
        if (stopped_) {
            condition_.notify_all();
            throw operatorInput("the weight stream reader was stopped");
        }
        entry = std::move(queue_.front());
        queue_.pop_front();
        // Gives back the same charge run() added for this item, which makes room for reading
        // further ahead.
        queuedBytes_ -= static_cast<std::uint64_t>(itemBytes_[static_cast<std::size_t>(position)]);
        expected_ = successor(position);
        condition_.notify_all();
    }
    if (entry.failure) std::rethrow_exception(entry.failure);
    return std::move(entry.bytes);
}

// Reads items in cycle order until stopped. The lock is held except while an item is read or a
// discarded one is freed, so take, stop and status get through during a long read.
void Qwen4StreamReader::run() {
    std::unique_lock lock(lock_);
    while (!stopped_) {
        const std::int64_t i = next_;
        const auto bytes = static_cast<std::uint64_t>(itemBytes_[static_cast<std::size_t>(i)]);
        const std::uint64_t ahead = saturatingAdd(queuedBytes_, bytes);
        const bool onDemand = isDemandLocked();
        // The idle flag is announced before waiting so that waitForStatus can notice it. After a
        // wake-up the loop starts over, because next_ may have moved.
        if (!mayReadLocked()) {
            readerIdle_ = true;
            condition_.notify_all();
            condition_.wait(lock);
            readerIdle_ = false;
            continue;
        }
        // A demand read is not ahead of the pass, so it leaves the peak alone.
        if (!onDemand) peakAhead_ = std::max(peakAhead_, ahead);
        const std::int64_t generation = generation_;
        lock.unlock();
        Entry entry{i, nullptr, nullptr};
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        try {
            entry.bytes = read_(items_[static_cast<std::size_t>(i)]);
        } catch (...) {
            entry.failure = std::current_exception();
        }
        const std::uint64_t elapsed = MonotonicClock::nowNanoseconds() - start;
        lock.lock();
        readNanoseconds_ = saturatingAdd(readNanoseconds_, elapsed);
        ++itemsRead_;
        // A jump or a stop came during the read. next_ is not advanced here: if item 2 was being
        // read when take(5) arrived, next_ is already 5.
        if (generation != generation_ || stopped_) {
            condition_.notify_all();
            lock.unlock();
            entry = Entry{};  // the discarded read is freed outside the lock
            lock.lock();
            continue;
        }
        queue_.push_back(std::move(entry));
        queuedBytes_ = saturatingAdd(queuedBytes_, bytes);
        next_ = successor(i);
        condition_.notify_all();
    }
    std::deque<Entry> dropped;
    dropped.swap(queue_);
    queuedBytes_ = 0;
    // The lock is released by hand because dropped was declared after it and would otherwise be
    // destroyed first, freeing the entries under the lock.
    lock.unlock();
}

// May be called repeatedly. The thread handle is moved out under the lock, so of several callers
// just one joins it; a call from the reader thread itself leaves the handle in place, since a
// thread cannot join itself.
void Qwen4StreamReader::stop() {
    std::deque<Entry> dropped;
    NamedThread thread;
    {
        const std::lock_guard guard(lock_);
        stopped_ = true;
        dropped.swap(queue_);
        queuedBytes_ = 0;
        if (!thread_.isCurrent()) thread = std::move(thread_);
        condition_.notify_all();
    }
    if (thread.joinable()) thread.join();
}

// True when a take is waiting for exactly the item that comes next and nothing is queued. Needs
// lock_ held.
bool Qwen4StreamReader::isDemandLocked() const { return queue_.empty() && waiting_ && next_ == expected_; }

// With a bound of 100 and 70 bytes queued, an item of 40 has to wait, while one of 30 may be read.
// The queue is also capped at one cycle, so a generous bound never queues an item twice.
bool Qwen4StreamReader::mayReadLocked() const {
    if (stopped_ || queue_.size() >= items_.size()) return false;
    const auto bytes = static_cast<std::uint64_t>(itemBytes_[static_cast<std::size_t>(next_)]);
    return saturatingAdd(queuedBytes_, bytes) <= aheadBytes_ || isDemandLocked();
}

Qwen4StreamReader::Status Qwen4StreamReader::statusLocked() const {
    Status status;
    for (const auto& entry : queue_) status.queued.push_back(entry.position);
    status.queuedBytes = queuedBytes_;
    status.next = next_;
    status.expected = expected_;
    status.waiting = waiting_;
    status.generation = generation_;
    status.started = started_;
    status.stopped = stopped_;
    status.failed = static_cast<bool>(startFailure_);
    // Idle only while the thread waits and nothing it may read has come up since.
    status.readerIdle = readerIdle_ && !mayReadLocked();
    status.peakAhead = peakAhead_;
    status.itemsRead = itemsRead_;
    return status;
}

Qwen4StreamReader::Status Qwen4StreamReader::status() const {
    const std::lock_guard guard(lock_);
    return statusLocked();
}

// The predicate runs with lock_ held, so it should work from the status it is given and not call
// back into the reader. Returns false if it is still unmet at the timeout.
bool Qwen4StreamReader::waitForStatus(const std::function<bool(const Status&)>& until,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    return condition_.wait_for(lock, timeout, [&] { return until(statusLocked()); });
}

// The counters are copied under one lock so that they belong to the same moment. The items, their
// byte counts and the bound do not change after construction and are read without it.
Qwen4StreamReadAhead Qwen4StreamReader::readAhead() const {
    std::uint64_t peak = 0, readNanoseconds = 0, waitNanoseconds = 0;
    std::int64_t itemsRead = 0;
    {
        const std::lock_guard guard(lock_);
        peak = peakAhead_;
        itemsRead = itemsRead_;
        readNanoseconds = readNanoseconds_;
        waitNanoseconds = waitNanoseconds_;
    }
    std::uint64_t cycleBytes = 0;
    for (const auto bytes : itemBytes_) cycleBytes = saturatingAdd(cycleBytes, static_cast<std::uint64_t>(bytes));
    return Qwen4StreamReadAhead{aheadBytes_,
                                peak,
                                static_cast<std::int64_t>(items_.size()),
                                cycleBytes,
                                itemsRead,
                                static_cast<double>(readNanoseconds) / 1e9,
                                static_cast<double>(waitNanoseconds) / 1e9};
}

}  // namespace corvane
