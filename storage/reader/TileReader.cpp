/*
 * Reads byte regions of one file into slots of a shared buffer pool ahead of the consumers that
 * will ask for them, and hands each finished slot to one consumer as a lease. A region becomes an
 * entry, queued by schedule() or on demand by acquireRegion(); the dispatcher thread takes it and
 * waits for a pool slot, a reader thread fills that slot, and acquireRegion() collects the
 * outcome. `monitor_` guards the entries, the queues, the counters and the statistics, while file
 * reads, slot waits and the observer run outside it. close() ends the threads before it gives back
 * the remaining slots and the descriptor.
 */
#include "storage/reader/TileReader.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

// Regions carry unsigned 64-bit offsets but pread takes a signed off_t, so validateRegion() holds
// offsets and ends to this limit.
constexpr std::uint64_t largestFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// A negative descriptor is ignored, so close() can pass on whatever it took out of
// `fileDescriptor_`. The close is not retried, because the number may already belong to another
// open file.
void closeQuietly(int fd) noexcept {
    if (fd >= 0) ::close(fd);  // EINTR on close still releases the descriptor on Linux
}

// The builtin stores the wrapped sum even when it overflows, so the total is then overwritten with
// the maximum: the counter sticks there instead of starting again near zero.
void addSaturating(std::uint64_t& total, std::uint64_t amount) {
    if (__builtin_add_overflow(total, amount, &total)) total = std::numeric_limits<std::uint64_t>::max();
}

[[noreturn]] void rejectConfiguration(std::string message) {
    throw PagerError(PagerError::Configuration{std::move(message)});
}

}  // namespace

// Construction ------------------------------------------------------------------------------------

std::shared_ptr<TileReader> TileReader::openPath(const std::string& path, TileReaderConfiguration configuration,
                                                 std::shared_ptr<BufferPool> pool,
                                                 SuccessfulReadObserver successfulReadObserver,
                                                 std::shared_ptr<DecodedRangeSource> decodedSource) {
    // A signal can interrupt open() before it yields a descriptor, so EINTR tries again while any
    // other error is reported.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw StorageCoreError::posix("open", path, errno);
    // From here create() owns the descriptor and closes it on its own failures, so nothing is
    // closed here.
    return create(fd, path, configuration, std::move(pool), std::move(successfulReadObserver),
                  std::move(decodedSource));
}

// Takes ownership of the descriptor, also when it throws: each failure before the reader exists
// closes it here, and afterwards the reader's close() does.
std::shared_ptr<TileReader> TileReader::create(int fileDescriptor, const std::string& path,
                                               TileReaderConfiguration configuration, std::shared_ptr<BufferPool> pool,
                                               SuccessfulReadObserver successfulReadObserver,
                                               std::shared_ptr<DecodedRangeSource> decodedSource,
                                               std::shared_ptr<ReadActivityMeter> activity) {
    if (fileDescriptor < 0) throw StorageCoreError::posix("open", path, EBADF);
    try {
        configuration.validate();
        if (!pool) rejectConfiguration("a tile reader needs a buffer pool");
    } catch (...) {
        closeQuietly(fileDescriptor);
        throw;
    }
    struct stat facts {};
    if (::fstat(fileDescriptor, &facts) != 0) {
        // Closing may overwrite errno, so the fstat error is saved first.
        const int error = errno;
        closeQuietly(fileDescriptor);
        throw StorageCoreError::posix("fstat", path, error);
    }
    if (facts.st_size < 0) {
        closeQuietly(fileDescriptor);
        rejectConfiguration("'" + path + "' reports a negative byte length");
    }
    const auto fileBytes = static_cast<std::uint64_t>(facts.st_size);
    std::uint64_t sourceBytes = fileBytes;
    if (decodedSource) {
        // The tables locate coded data by position in the stored file, so a file of another size
        // cannot be the one they describe. From here on the source size is the decoded size, and
        // region offsets count decoded bytes.
        if (fileBytes != decodedSource->storedBytes()) {
            closeQuietly(fileDescriptor);
            rejectConfiguration("'" + path + "' is " + std::to_string(fileBytes) +
                                " B, its coded-region tables describe " + std::to_string(decodedSource->storedBytes()) +
                                " B");
        }
        sourceBytes = decodedSource->decodedBytes();
    }
    std::unique_ptr<UncachedFile> uncached;
    if (configuration.noCache) {
        try {
            uncached = std::make_unique<UncachedFile>(UncachedFile::overDescriptor(fileDescriptor, path));
        } catch (...) {
            // Without the bypass the reader still reads; its statistics then show no uncached route.
        }
    }
    std::shared_ptr<TileReader> reader;
    try {
        // The descriptor is still this function's to close until construction succeeds.
        reader = std::make_shared<TileReader>(Passkey{}, fileDescriptor, path, configuration, std::move(pool),
                                              std::move(successfulReadObserver), std::move(decodedSource), sourceBytes,
                                              std::move(uncached), std::move(activity));
    } catch (...) {
        closeQuietly(fileDescriptor);
        throw;
    }
    // Threads start after construction, so they see a complete object. They capture a plain `this`
    // and keep no reference to the reader, which lets its destructor run and stop them.
    reader->startThreads();  // on failure the reader has closed itself
    return reader;
}

// The descriptor is kept twice. `descriptor_` is what the reader threads use without locking;
// `fileDescriptor_` is guarded by the monitor and becomes -1 when close() takes it.
TileReader::TileReader(Passkey, int fileDescriptor, std::string path, TileReaderConfiguration configuration,
                       std::shared_ptr<BufferPool> pool, SuccessfulReadObserver observer,
                       std::shared_ptr<DecodedRangeSource> decodedSource, std::uint64_t sourceBytes,
                       std::unique_ptr<UncachedFile> uncached, std::shared_ptr<ReadActivityMeter> activity)
    : path_(std::move(path)),
      configuration_(configuration),
      pool_(std::move(pool)),
      successfulReadObserver_(std::move(observer)),
      decodedSource_(std::move(decodedSource)),
      activity_(std::move(activity)),
      sourceBytes_(sourceBytes),
      uncached_(std::move(uncached)),
      descriptor_(fileDescriptor),
      fileDescriptor_(fileDescriptor) {
    // Present with zero counts, the routes tell a reader asked to bypass the cache from one that
    // was not, where they stay absent.
    if (configuration_.noCache) statisticsAccumulator_.uncachedRoutes = UncachedReadRoutes{};
}

// close() waits for the threads, which use this object's members, so they are gone before the
// members are destroyed. An exception must not leave a destructor.
TileReader::~TileReader() {
    try {
        close();
    } catch (...) {}
}

void TileReader::startThreads() {
    const std::int64_t threadCount = configuration_.queueDepth + 1;
    {
        std::lock_guard lock(monitor_);
        // The full count is set before the first thread starts, because a thread subtracts itself
        // on exit and may do so before the others exist.
        liveThreads_ = threadCount;
    }
    try {
        threads_.reserve(static_cast<std::size_t>(threadCount));
        threads_.emplace_back(ThreadOptions(dispatcherLabel, threadStackBytes, QoSClass::userInitiated),
                              [this] { runDispatcher(); });
        for (std::int64_t index = 0; index < configuration_.queueDepth; ++index) {
            threads_.emplace_back(
                ThreadOptions(readerLabelPrefix + std::to_string(index), threadStackBytes, QoSClass::userInitiated),
                [this] { runReader(); });
        }
    } catch (...) {
        {
            std::lock_guard lock(monitor_);
            // Threads that were not created will not count themselves out, and close() would wait
            // for them without end. With queueDepth 4 the count is 5; if the third thread fails to
            // start, two exist, so 3 are subtracted and close() waits for 2.
            liveThreads_ -= threadCount - static_cast<std::int64_t>(threads_.size());
        }
        close();
        throw;
    }
}

// Consumer side -----------------------------------------------------------------------------------

void TileReader::validateRegion(const RegionDescriptor& region) const {
    // Runs without the monitor: it reads just the region, the pool's slot size and the source size
    // fixed at construction.
    auto invalid = [&](std::string reason) {
        throw PagerError(
            PagerError::InvalidRegion{region.identity, region.offset, region.length, sourceBytes_, std::move(reason)});
    };
    // This comes first because the length is converted to unsigned further down, where a negative
    // one would turn into a huge value.
    if (region.length < 1) invalid("length must be positive");
    if (region.length > pool_->slotBytes()) {
        throw PagerError(PagerError::RegionTooLarge{region.identity, region.length, pool_->slotBytes()});
    }
    std::uint64_t end = 0;
    // Without the overflow check, an offset of 2^64 - 1 with length 1 would wrap to an end of 0
    // and pass the bounds test below. An end equal to the source size is allowed.
    if (__builtin_add_overflow(region.offset, static_cast<std::uint64_t>(region.length), &end)) {
        invalid("offset + length exceeds UInt64.max");
    }
    if (end > sourceBytes_) invalid("end offset " + std::to_string(end) + " is beyond end of source");
    if (region.offset > largestFileOffset || end > largestFileOffset) {
        invalid("range cannot be represented by pread's off_t");
    }
}

// Queues regions for read-ahead in the order given and returns without waiting for them.
void TileReader::schedule(const std::vector<RegionDescriptor>& regions) {
    // All regions are validated before any is queued, so an invalid range leaves the queue as it
    // was. An identity conflict is found later, inside the loop, and leaves the earlier regions
    // queued.
    for (const auto& region : regions) validateRegion(region);
    std::unique_lock lock(monitor_);
    if (cancellationReason_) throw PagerError(PagerError::Cancelled{*cancellationReason_});
    if (finished_) rejectConfiguration("schedule after shutdown");
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    for (const auto& region : regions) {
        const auto existing = entries_.find(region.identity);
        if (existing != entries_.end()) {
            // Scheduling the same region again while its entry exists adds nothing: there is one
            // read and one delivery for both requests.
            if (existing->second->region == region) continue;
            lock.unlock();
            dispatcherWake_.notify_one();  // the regions queued before this one stay queued
            throw PagerError(PagerError::InvalidRegion{region.identity, region.offset, region.length, sourceBytes_,
                                                       "identity is already assigned to a different byte range"});
        }
        auto entry = std::make_shared<Entry>();
        entry->region = region;
        entry->moments.queued = now;
        pending_.push_back(entry);
        // The entry remembers its own list position, so it can be moved or removed without
        // searching the queue. List iterators stay valid while other entries come and go.
        entry->pendingPosition = std::prev(pending_.end());
        entry->isPending = true;
        entries_.emplace(region.identity, std::move(entry));
    }
    lock.unlock();
    dispatcherWake_.notify_one();
}

// The monitor must be held. `isPending` tells whether `pendingPosition` still points into the
// list; erasing through a stale position would be undefined.
void TileReader::removePending(Entry& entry) {
    if (!entry.isPending) return;
    pending_.erase(entry.pendingPosition);
    entry.isPending = false;
}

// Takes an entry out of the window, with the monitor held. The map is changed only if the identity
// still leads to this very entry, so another entry under the same identity would stay. It must run
// once per entry, or `inFlight_` falls too low and the window grows.
void TileReader::collectEntry(const EntryHandle& entry) {
    const auto found = entries_.find(entry->region.identity);
    if (found != entries_.end() && found->second == entry) entries_.erase(found);
    --inFlight_;
}

// Tells whether acquireRegion() has an outcome to give without waiting, so a failed read counts
// too. The answer is a snapshot: another consumer may take the region right after. The pool is
// asked by identity alone; the byte range is compared when the region is acquired.
bool TileReader::isRegionReady(const RegionDescriptor& region) const {
    if (pool_->holdsCachedRegion(region.identity)) return true;
    std::lock_guard lock(monitor_);
    const auto found = entries_.find(region.identity);
    if (found == entries_.end()) return false;
    const EntryState state = found->second->state;
    return state == EntryState::ready || state == EntryState::failed;
}

// Hands out a region from the pool's cache, from its existing entry, or from a new entry put at
// the head of the queue, and blocks until that entry has an outcome. A successful read goes to one
// consumer; a failure is thrown to all who wait for it.
std::shared_ptr<SlotLease> TileReader::acquireRegion(const RegionDescriptor& region) {
    validateRegion(region);

    if (auto cached = pool_->leaseCached(region.identity)) {
        if (cached->region() == region) return cached;
        try {
            // The lease was already granted, so it must be given back before throwing or the slot
            // would stay in use.
            pool_->release(cached->slot());
        } catch (...) {
            // The lease was granted a moment ago; giving it back cannot meet another state.
        }
        throw PagerError(PagerError::InvalidRegion{region.identity, region.offset, region.length, sourceBytes_,
                                                   "identity names cached bytes from a different range"});
    }

    std::unique_lock lock(monitor_);
    EntryHandle entry;
    if (const auto found = entries_.find(region.identity); found != entries_.end()) {
        if (found->second->region != region) {
            throw PagerError(PagerError::InvalidRegion{region.identity, region.offset, region.length, sourceBytes_,
                                                       "identity is scheduled for a different byte range"});
        }
        entry = found->second;
    } else {
        // Just new work is refused here. An entry that is already ready can still be collected
        // after cancel(), whereas a new one would wait for a dispatcher that has stopped.
        if (cancellationReason_) throw PagerError(PagerError::Cancelled{*cancellationReason_});
        if (finished_) throw PagerError(PagerError::RegionNotScheduled{region.identity});
        entry = std::make_shared<Entry>();
        entry->region = region;
        entry->moments.queued = MonotonicClock::nowNanoseconds();
        // A consumer is waiting for this region now, so it goes ahead of everything queued for
        // later.
        pending_.push_front(entry);
        entry->pendingPosition = pending_.begin();
        entry->isPending = true;
        entries_.emplace(region.identity, entry);
    }
    if (entry->state == EntryState::queued) {
        // Urgency lets the dispatcher exceed the read-ahead window. With readAhead 4 and four
        // ready regions that nobody has collected, a consumer asking for a fifth would otherwise
        // wait for room that its own waiting may prevent.
        entry->urgent = true;
        // A queued entry that the dispatcher has already taken waits for its slot outside the queue.
        if (entry->isPending && pending_.begin() != entry->pendingPosition) {
            // Splicing moves the list node itself, so `pendingPosition` stays valid. The latest
            // request ends up in front of earlier urgent ones.
            pending_.splice(pending_.begin(), pending_, entry->pendingPosition);
        }
        // An urgent head is taken whatever the window: the dispatcher must look again.
        if (entry->isPending) dispatcherWake_.notify_one();
    }

    // One condition variable serves the consumers of all regions, so a wake-up may concern another
    // entry; the state is examined afresh each time.
    for (;;) {
        switch (entry->state) {
            case EntryState::ready: {
                if (configuration_.recordStageTimings) {
                    stageSamples_.addDelivery(entry->moments, entry->consumerWaitingSince,
                                              MonotonicClock::nowNanoseconds());
                }
                // The state changes and the slot pointer is taken under one hold of the monitor,
                // so no second consumer and no abandon() or close() can reach the same slot. Other
                // waiters find `delivered` and get RegionNotScheduled.
                entry->state = EntryState::delivered;
                BufferSlot* slot = std::exchange(entry->slot, nullptr);
                collectEntry(entry);
                // Another consumer of the same entry learns that it was taken.
                const bool othersWaiting = waitingConsumers_ > 0;
                lock.unlock();
                dispatcherWake_.notify_one();  // the window has room again
                if (othersWaiting) consumersChanged_.notify_all();
                try {
                    // The pool is called without the monitor. The entry has let go of the slot by
                    // now, so if leasing fails this is the last place that can return it.
                    return pool_->leaseReady(*slot);
                } catch (...) {
                    try {
                        pool_->releaseUnleased(*slot);
                    } catch (...) {}
                    throw;
                }
            }
            case EntryState::failed:
                // Every consumer of the entry receives its failure; only the first gives up its place.
                {
                    const bool collects = !entry->failureCollected;
                    if (collects) {
                        entry->failureCollected = true;
                        collectEntry(entry);
                    }
                    // The error is copied while the monitor is held, and each consumer throws an
                    // exception built from its own copy.
                    const EntryError error = *entry->error;
                    lock.unlock();
                    if (collects) dispatcherWake_.notify_one();
                    throwError(error);
                }
            case EntryState::delivered:
                throw PagerError(PagerError::RegionNotScheduled{region.identity});
            case EntryState::abandoned:
                if (cancellationReason_) throw PagerError(PagerError::Cancelled{*cancellationReason_});
                throw PagerError(PagerError::RegionNotScheduled{region.identity});
            case EntryState::queued:
            case EntryState::dispatched:
                if (cancellationReason_) throw PagerError(PagerError::Cancelled{*cancellationReason_});
                ++waitingConsumers_;
                // The first consumer's start is kept when several wait. Zero means nobody waited,
                // which addDelivery() uses to leave out the wake-up stage.
                if (entry->consumerWaitingSince == 0) entry->consumerWaitingSince = MonotonicClock::nowNanoseconds();
                consumersChanged_.wait(lock);
                --waitingConsumers_;
                break;
        }
    }
}

// Threads ----------------------------------------------------------------------------------------

void TileReader::runDispatcher() {
    // A single thread runs this loop and handles one entry at a time, so slots are requested in
    // queue order. An entry it has taken keeps the state `queued` until its slot is held, with
    // `isPending` false to mark the difference.
    for (;;) {
        EntryHandle entry;
        std::uint64_t generation = 0;
        for (;;) {
            // Read before looking at `finished_`: an interrupt sent by close() after this point makes
            // the slot request below fail even if it had not started waiting yet.
            generation = pool_->interruptGeneration();
            std::unique_lock lock(monitor_);
            if (finished_ || cancellationReason_) {
                // close() waits for this count to reach zero, so each way out of the thread must
                // subtract exactly once and notify.
                --liveThreads_;
                threadsExited_.notify_all();
                return;
            }
            // `inFlight_` includes regions that are ready or failed but not yet collected, so the
            // window bounds what consumers have left lying as well as what is being read. An
            // urgent entry is noticed at the front, which is why acquireRegion() moves it there.
            if (!pending_.empty() && (pending_.front()->urgent || inFlight_ < configuration_.readAhead)) {
                entry = pending_.front();
                removePending(*entry);
                ++inFlight_;
                entry->moments.taken = MonotonicClock::nowNanoseconds();
                break;
            }
            dispatcherWake_.wait(lock);
        }

        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        BufferSlot* slot = nullptr;
        std::optional<EntryError> failure;
        try {
            // This may block for the whole timeout, so it runs without the monitor; consumers can
            // meanwhile collect regions and abandon() can change this entry. Its state is
            // therefore checked again below.
            slot = &pool_->acquire(configuration_.slotAcquireTimeout, generation);
        } catch (...) {
            failure = currentError(entry->region.identity);
        }

        std::unique_lock lock(monitor_);
        statisticsAccumulator_.slotWaitSeconds += MonotonicClock::secondsSince(start);
        // The slot has not been stored in the entry, so close() cannot see it and it is returned
        // here. Marking the entry abandoned and waking the consumers gives its waiters an answer.
        if (finished_ || cancellationReason_) {
            --inFlight_;
            entry->state = EntryState::abandoned;
            --liveThreads_;
            threadsExited_.notify_all();
            consumersChanged_.notify_all();
            lock.unlock();
            if (slot != nullptr) {
                try {
                    pool_->releaseUnleased(*slot);
                } catch (...) {}
            }
            return;
        }
        if (entry->state == EntryState::abandoned) {
            // Abandoned while waiting for its slot: the window has room again.
            --inFlight_;
            lock.unlock();
            if (slot != nullptr) {
                try {
                    pool_->releaseUnleased(*slot);
                } catch (...) {}
            }
            continue;
        }
        if (failure) {
            // A failed entry keeps its place in the window until a consumer or abandon() collects
            // it, so `inFlight_` is not lowered here.
            entry->state = EntryState::failed;
            entry->error = failure;
            recordError(*failure);
            lock.unlock();
            consumersChanged_.notify_all();
        } else {
            entry->state = EntryState::dispatched;
            entry->slot = slot;
            entry->moments.slotHeld = MonotonicClock::nowNanoseconds();
            dispatched_.push_back(entry);
            lock.unlock();
            readersWake_.notify_one();  // one entry, one reader
        }
    }
}

// Takes the next readable entry with the monitor held by the caller. With `wait` it sleeps until
// there is one and returns nothing just when the reader stops; without it, an empty queue returns
// nothing at once.
std::optional<TileReader::ReaderJob> TileReader::takeDispatched(std::unique_lock<std::mutex>& lock, bool wait) {
    while (!finished_ && !cancellationReason_) {
        while (!dispatched_.empty()) {
            EntryHandle next = std::move(dispatched_.front());
            dispatched_.pop_front();
            // abandon() leaves its entries in this queue after freeing their slots, so they are
            // skipped here; reading into such a slot could overwrite another region's bytes.
            if (next->state == EntryState::dispatched) {
                // From here the slot belongs to the reader thread: abandon() sees the flag and
                // leaves the release to readEntry().
                next->reading = true;
                // Braced initialisers are evaluated from left to right, so region and slot are
                // copied before `next` is moved away.
                ReaderJob job{next->region, next->slot, std::move(next)};
                return job;
            }
        }
        if (!wait) break;
        readersWake_.wait(lock);
    }
    return std::nullopt;
}

void TileReader::runReader() {
    // Belongs to this thread alone, so idle time is measured per reader. Zero means it has not
    // read yet.
    std::uint64_t lastReadEnded = 0;
    std::optional<ReaderJob> job;
    for (;;) {
        if (!job) {
            std::unique_lock lock(monitor_);
            job = takeDispatched(lock, true);
        }
        if (!job) break;
        // readEntry() returns the job it picked up while publishing its result. The thread goes to
        // sleep only when that came back empty.
        job = readEntry(*job, lastReadEnded);
    }
    std::lock_guard lock(monitor_);
    --liveThreads_;
    threadsExited_.notify_all();
}

// Fills the destination with the whole region or throws. The result is the number of stored bytes
// a decoded source read, or nothing for a plain read, where disk bytes equal the region's length.
// `shortRead` and `route` are parameters because `shortRead` must reach the caller even when this
// throws.
std::optional<std::uint64_t> TileReader::readInto(const RegionDescriptor& region, std::byte* destination,
                                                  bool& shortRead, std::optional<UncachedRoute>& route) {
    const auto length = static_cast<std::size_t>(region.length);
    if (decodedSource_) {
        std::uint64_t stored = 0;
        try {
            stored = decodedSource_->readDecodedRange(descriptor_, region.offset, region.length, destination);
        } catch (const StorageCoreError& error) {
            // A short transfer keeps its own error type and is counted separately; other failures
            // become ReadFailed with the region's identity.
            if (std::holds_alternative<StorageCoreError::ShortTransfer>(error.errorCase())) {
                shortRead = true;
                throw;
            }
            throw PagerError(PagerError::ReadFailed{region.identity, error.what()});
        } catch (const std::exception& error) {
            throw PagerError(PagerError::ReadFailed{region.identity, error.what()});
        } catch (...) {
            throw PagerError(PagerError::ReadFailed{region.identity, "unknown error"});
        }
        if (configuration_.noCache) {
            // The source reads stored ranges this reader does not know, so the whole file's cached
            // pages are dropped.
            ::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_DONTNEED);
            route = UncachedRoute::cacheDropped;
        }
        return stored;
    }

    PositionalTransfer transfer;
    if (uncached_) {
        const UncachedTransfer uncached = uncached_->read(destination, length, region.offset);
        transfer = uncached.transfer;
        route = uncached.route;
    } else {
        transfer = preadFull(descriptor_, destination, length, region.offset);
    }
    // The error number is examined before the byte count, so a read that failed partway is
    // reported with its cause and not as a short one.
    if (transfer.errorNumber != 0) {
        throw PagerError(PagerError::ReadFailed{region.identity,
                                                StorageCoreError::posix("pread", path_, transfer.errorNumber).what()});
    }
    // The range lay within the size found when the reader was created, so this can happen when the
    // file has shrunk since.
    if (transfer.bytes < length) {
        shortRead = true;
        throw StorageCoreError::shortTransfer("pread", path_, region.offset, region.length,
                                              static_cast<std::int64_t>(transfer.bytes));
    }
    return std::nullopt;
}

// Performs one read, publishes its outcome and returns the next job if one is waiting. The read,
// the observer and the pool calls run without the monitor; the `reading` flag keeps the slot with
// this thread meanwhile.
std::optional<TileReader::ReaderJob> TileReader::readEntry(const ReaderJob& job, std::uint64_t& lastReadEnded) {
    const RegionDescriptor& region = job.region;
    BufferSlot* const slot = job.slot;
    const EntryHandle& entry = job.entry;
    bool shortRead = false;
    std::optional<UncachedRoute> route;
    std::optional<std::uint64_t> storedBytes;
    std::optional<EntryError> failure;
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    try {
        // The mark lives as long as the try block, so it ends with the read, also when the read
        // throws.
        const ReadActivityMeter::Read marked(activity_.get());
        storedBytes = readInto(region, slot->baseAddress(), shortRead, route);
    } catch (...) {
        failure = currentError(region.identity);
    }
    const std::uint64_t end = MonotonicClock::nowNanoseconds();
    const std::uint64_t latency = end - start;
    // Updated after failed reads too, since the thread was busy then and not idle.
    const std::uint64_t previousReadEnded = std::exchange(lastReadEnded, end);

    if (failure) {
        // The slot goes back before the failure is published, so a consumer that sees the
        // failure finds the slot free again.
        try {
            pool_->releaseUnleased(*slot);
        } catch (...) {}
        std::unique_lock lock(monitor_);
        if (shortRead) ++statisticsAccumulator_.shortReadCount;
        recordError(*failure);
        // The slot is already back in the pool; a pointer left here would outlive this thread's
        // claim to it.
        entry->slot = nullptr;
        // abandon() has taken the entry out of the map but left its place in the window, because
        // the read was still running. That place is given up here and the dispatcher told.
        if (entry->state == EntryState::abandoned) {
            --inFlight_;
            auto next = takeDispatched(lock, false);
            lock.unlock();
            dispatcherWake_.notify_one();
            return next;
        }
        entry->state = EntryState::failed;
        entry->error = failure;
        auto next = takeDispatched(lock, false);
        lock.unlock();
        consumersChanged_.notify_all();
        return next;
    }

    if (successfulReadObserver_) {
        try {
            // Called outside the monitor and before the region is published. It sees successful
            // reads that were abandoned meanwhile as well.
            successfulReadObserver_(static_cast<std::uint64_t>(region.length));
        } catch (...) {
            // An observer only watches; its failure does not fail the read.
        }
    }
    std::optional<EntryError> markFailure;
    try {
        // Must come before the entry becomes `ready`, because a consumer that sees that state
        // leases the slot from the pool at once.
        pool_->markReady(*slot, region);
    } catch (...) {
        markFailure = currentError(region.identity);
        try {
            pool_->releaseUnleased(*slot);  // whatever state it is in, the reader no longer holds it
        } catch (...) {}
    }
    std::unique_lock lock(monitor_);
    // Counted even if the slot could not be marked or the region was abandoned, since the bytes
    // were read all the same.
    statisticsAccumulator_.recordRead(static_cast<std::uint64_t>(region.length), storedBytes);
    if (route && statisticsAccumulator_.uncachedRoutes) {
        auto& routes = *statisticsAccumulator_.uncachedRoutes;
        // Routes count what came from disk: a region of 1000 bytes decoded from 300 stored ones
        // adds 300.
        const std::uint64_t diskBytes = storedBytes.value_or(static_cast<std::uint64_t>(region.length));
        if (*route == UncachedRoute::direct) {
            ++routes.directReadCount;
            addSaturating(routes.directBytes, diskBytes);
        } else {
            ++routes.cacheDroppedReadCount;
            addSaturating(routes.cacheDroppedBytes, diskBytes);
        }
    }
    latencySamplesNs_.push_back(latency);
    entry->moments.readStarted = start;
    entry->moments.readEnded = end;
    entry->moments.ready = MonotonicClock::nowNanoseconds();
    // A reader's first read has no predecessor. If the previous read ended at 2000 and this one
    // began at 2600, the sample is 600.
    if (configuration_.recordStageTimings && previousReadEnded != 0) {
        stageSamples_.readerIdle.push_back(start - previousReadEnded);
    }
    if (entry->state == EntryState::abandoned) {
        // Nobody wants the bytes any more: the slot goes back (already free after a failed mark).
        --inFlight_;
        entry->slot = nullptr;
        auto next = takeDispatched(lock, false);
        lock.unlock();
        // After a failed mark the slot was already returned above, and returning it twice could
        // free it under a new holder.
        if (!markFailure) {
            try {
                pool_->releaseUnleased(*slot);
            } catch (...) {}
        }
        dispatcherWake_.notify_one();
        return next;
    }
    if (markFailure) {
        recordError(*markFailure);
        entry->state = EntryState::failed;
        entry->error = markFailure;
        entry->slot = nullptr;
    } else {
        entry->state = EntryState::ready;
    }
    // The next read starts without another trip through the monitor, and the consumer is woken
    // after the monitor is free, so that neither waits for the other.
    auto next = takeDispatched(lock, false);
    lock.unlock();
    consumersChanged_.notify_all();
    return next;
}

// Called with the monitor held, after a stop flag was set under it, so a thread about to sleep
// either sees the flag or receives the notification.
void TileReader::notifyEveryone() {
    dispatcherWake_.notify_all();
    readersWake_.notify_all();
    consumersChanged_.notify_all();
    threadsExited_.notify_all();
}

// Requires the monitor, which guards the accumulator. An error is one of two kinds, and each has
// its own description.
void TileReader::recordError(const EntryError& error) {
    if (const auto* pager = std::get_if<PagerError::Case>(&error)) {
        statisticsAccumulator_.recordError(PagerError::describe(*pager));
    } else {
        statisticsAccumulator_.recordError(StorageCoreError::describe(std::get<StorageCoreError::Case>(error)));
    }
}

void TileReader::throwError(const EntryError& error) {
    if (const auto* pager = std::get_if<PagerError::Case>(&error)) throw PagerError(*pager);
    throw StorageCoreError(std::get<StorageCoreError::Case>(error));
}

// Turns the exception being handled into a value that can be stored and thrown again on consumers'
// threads. It must be called from a catch block: `throw;` without a current exception terminates
// the program.
TileReader::EntryError TileReader::currentError(const RegionIdentity& identity) {
    try {
        throw;
    } catch (const PagerError& error) {
        return error.value();
    } catch (const StorageCoreError& error) {
        return error.errorCase();
    } catch (const std::exception& error) {
        return PagerError::ReadFailed{identity, error.what()};
    } catch (...) {
        return PagerError::ReadFailed{identity, "unknown error"};
    }
}

// Stopping ---------------------------------------------------------------------------------------

void TileReader::cancel(const std::string& reason) {
    {
        // The reason is set before the pool is cancelled, so a dispatcher whose slot request fails
        // because of it finds the reason and stops instead of recording a failed region. The
        // threads leave on their own; close() is still what joins them and releases the rest.
        std::lock_guard lock(monitor_);
        cancellationReason_ = reason;
        notifyEveryone();
    }
    pool_->cancel(reason);
}

// Gives up regions nobody wants any more, whatever stage they have reached. Slots are gathered
// under the monitor and returned to the pool after it is released.
void TileReader::abandon(const std::vector<RegionDescriptor>& regions) {
    std::vector<BufferSlot*> freed;
    {
        std::lock_guard lock(monitor_);
        for (const auto& region : regions) {
            const auto found = entries_.find(region.identity);
            // Unknown identities and those assigned to another range are passed over, so repeating
            // a region does no harm.
            if (found == entries_.end() || found->second->region != region) continue;
            // A copy of the handle, because erasing the map element destroys the one stored there
            // while the entry is still in use.
            const EntryHandle entry = found->second;
            switch (entry->state) {
                // A pending entry holds no place in the window, so `inFlight_` stays as it is; for
                // one already taken the dispatcher lowers it.
                case EntryState::queued:
                    // Still pending: dropped. Taken by the dispatcher: it gives the slot back.
                    removePending(*entry);
                    entry->state = EntryState::abandoned;
                    entries_.erase(found);
                    break;
                case EntryState::dispatched:
                    entry->state = EntryState::abandoned;
                    entries_.erase(found);
                    // One being read gives its slot back when its read ends.
                    if (!entry->reading) {
                        freed.push_back(std::exchange(entry->slot, nullptr));
                        --inFlight_;
                    }
                    break;
                case EntryState::ready:
                    entry->state = EntryState::abandoned;
                    freed.push_back(std::exchange(entry->slot, nullptr));
                    entries_.erase(found);
                    --inFlight_;
                    break;
                case EntryState::failed:
                    // If a consumer collected the failure first, the place is already given up and
                    // must not be subtracted again.
                    if (!entry->failureCollected) {
                        entry->failureCollected = true;
                        collectEntry(entry);
                    }
                    break;
                case EntryState::delivered:
                case EntryState::abandoned:
                    break;
            }
        }
    }
    for (BufferSlot* slot : freed) {
        try {
            pool_->releaseUnleased(*slot);
        } catch (...) {}
    }
    dispatcherWake_.notify_one();
    // Consumers waiting for an abandoned region wake up and get RegionNotScheduled, or Cancelled
    // if the reader was cancelled.
    consumersChanged_.notify_all();
}

// Stops the threads, then returns what the entries still hold. Repeated calls do nothing, and a
// concurrent caller waits on `closeMutex_` until the first has finished.
void TileReader::close() {
    std::lock_guard closeLock(closeMutex_);
    {
        std::lock_guard lock(monitor_);
        if (closed_) return;
        finished_ = true;
        notifyEveryone();
    }
    // A dispatcher waiting inside the pool does not hear the reader's own condition variables, so
    // the pool must wake it. This follows `finished_`, so the woken dispatcher sees that it has to
    // stop.
    pool_->interrupt();
    {
        std::unique_lock lock(monitor_);
        // Waiting releases the monitor, which the threads need to publish their last result and
        // count themselves out. A read in progress runs to its end first.
        threadsExited_.wait(lock, [this] { return liveThreads_ == 0; });
    }
    for (auto& thread : threads_) {
        // A thread cannot join itself, so the one running close() is left out.
        if (thread.joinable() && !thread.isCurrent()) thread.join();
    }

    std::vector<BufferSlot*> heldSlots;
    int descriptor = -1;
    {
        std::lock_guard lock(monitor_);
        // The threads have finished with the entries, so slots still stored here have no other
        // holder. Regions already delivered have left the map, and their leases are not touched.
        for (auto& [identity, entry] : entries_) {
            switch (entry->state) {
                case EntryState::dispatched:
                case EntryState::ready:
                    heldSlots.push_back(std::exchange(entry->slot, nullptr));
                    entry->state = EntryState::abandoned;
                    break;
                case EntryState::queued:
                    // Nobody will read it any more: its waiters must learn that now.
                    entry->state = EntryState::abandoned;
                    break;
                default:
                    break;
            }
        }
        // Waiting consumers hold their own handles, so their entries survive this and show them
        // the `abandoned` state.
        entries_.clear();
        pending_.clear();
        dispatched_.clear();
        inFlight_ = 0;
        closed_ = true;
        descriptor = std::exchange(fileDescriptor_, -1);
        consumersChanged_.notify_all();
    }
    for (BufferSlot* slot : heldSlots) {
        try {
            pool_->releaseUnleased(*slot);
        } catch (...) {}
    }
    if (uncached_) {
        try {
            uncached_->close();
        } catch (...) {}
    }
    // The descriptor goes last, when no thread can read through it. Closed earlier, its number
    // could be reused and a read would return another file's bytes.
    closeQuietly(descriptor);
}

// Observation ------------------------------------------------------------------------------------

TileReaderStatistics TileReader::statistics() const {
    // Guards the sorted copy kept between calls. It is taken before the monitor, and sorting under
    // it does not hold up the readers.
    std::lock_guard summaryLock(summaryMutex_);
    TileReaderStatistics snapshot;
    std::vector<std::uint64_t> tail;
    {
        std::lock_guard lock(monitor_);
        snapshot = statisticsAccumulator_;
        // A changed generation means resetStatistics() discarded the samples this copy was built
        // from, so sorting starts over.
        if (sortedGeneration_ != sampleGeneration_ || sortedSamples_.size() > latencySamplesNs_.size()) {
            sortedSamples_.clear();
            sortedGeneration_ = sampleGeneration_;
        }
        // Just the samples added since the last call are copied: with 1000 already sorted and 1010
        // recorded, 10 are copied, sorted and merged in.
        tail.assign(latencySamplesNs_.begin() + static_cast<std::ptrdiff_t>(sortedSamples_.size()),
                    latencySamplesNs_.end());
    }
    std::sort(tail.begin(), tail.end());
    // The boundary between the two sorted runs is taken before the insertion, as inplace_merge
    // needs it.
    const auto middle = static_cast<std::ptrdiff_t>(sortedSamples_.size());
    sortedSamples_.insert(sortedSamples_.end(), tail.begin(), tail.end());
    std::inplace_merge(sortedSamples_.begin(), sortedSamples_.begin() + middle, sortedSamples_.end());
    snapshot.latency = LatencyStatistics::summarize(sortedSamples_);
    return snapshot;
}

ReadStageTimings TileReader::stageTimings() const {
    ReadStageSamples samples;
    {
        std::lock_guard lock(monitor_);
        // Copied under the monitor and summarised after it, so the work on long sample lists does
        // not delay reads.
        samples = stageSamples_;
    }
    return ReadStageTimings::summarize(samples);
}

std::vector<std::uint64_t> TileReader::latencySamplesNanoseconds() const {
    std::lock_guard lock(monitor_);
    return latencySamplesNs_;
}

// Regions under way keep their moments, so one delivered after a reset can add stage times that
// began before it.
void TileReader::resetStatistics() {
    std::lock_guard lock(monitor_);
    statisticsAccumulator_ = TileReaderStatistics{};
    if (configuration_.noCache) statisticsAccumulator_.uncachedRoutes = UncachedReadRoutes{};
    latencySamplesNs_.clear();
    stageSamples_.clear();
    // The sorted copy belongs to `summaryMutex_`, which is not held here. The new generation makes
    // statistics() drop it on its next call, even if as many samples have gathered again.
    ++sampleGeneration_;
}

// Returns -1 once close() has taken the descriptor. The number stays the reader's property, so it
// must not be closed by the caller.
int TileReader::fileDescriptor() const {
    std::lock_guard lock(monitor_);
    return fileDescriptor_;
}

std::int64_t TileReader::waitingConsumerCount() const {
    std::lock_guard lock(monitor_);
    return waitingConsumers_;
}

}  // namespace corvane
