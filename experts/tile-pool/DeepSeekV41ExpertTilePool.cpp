/*
 * Serves expert tiles from a bounded set of memory entries and reads the missing ones from their
 * containers. schedule marks keys in flight and queues reads ahead; acquire waits for such a read,
 * takes the resident entry or reads on the caller's thread, and both paths meet in readEntry and
 * admit. The copying, viewing and holding calls are built on acquire and endLease. A buffer goes
 * from reading to resident to spare, or straight to spare or release when it gets no slot. The
 * maps, stamps and counters share mutex_, which admit and recycle expect to be held already.
 */
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/tile-pool/TilePoolErrors.hpp"
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

using tilepool::expertsError;
using Pool = DeepSeekV41ExpertTilePool;

namespace {

// A reading that is not later than start gives 0, because the unsigned subtraction would otherwise
// wrap to a huge duration.
std::uint64_t elapsedSince(std::uint64_t start) {
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    return now > start ? now - start : 0;
}

std::string unrepresentableRange(const std::string& reference) {
    return reference + " has an unrepresentable expert tile range";
}

}  // namespace

std::size_t Pool::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t hash = std::hash<std::string>{}(key.unit);
    const auto mix = [&hash](std::uint64_t value) {
        hash ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    };
    mix(static_cast<std::uint64_t>(key.projection));
    mix(static_cast<std::uint64_t>(key.tile));
    // An absent half mixes in 0 and expert half 0 mixes in 1, so a whole tile and its first half
    // do not share a hash input.
    mix(key.half ? static_cast<std::uint64_t>(*key.half) + 1 : 0);
    return hash;
}

std::optional<std::int64_t> Pool::Request::entryBytes(bool wholeTile) const {
    if (wholeTile) return tileStride;
    return checkedAdd(packedBytes, scaleBytes);
}

// A count of 0 still gets one byte of memory, while count() goes on reporting 0 as the usable
// size.
Pool::TileBuffer::TileBuffer(std::int64_t count) : memory_(std::max<std::int64_t>(count, 1)), count_(count) {}

// The bytes are left uninitialized, so a borrower has to write them before reading them.
Pool::StackScratch::StackScratch(std::int64_t count)
    : memory_(new std::byte[static_cast<std::size_t>(std::max<std::int64_t>(count, 1))]), count_(count) {}

std::shared_ptr<Pool> Pool::create(Configuration configuration) {
    if (configuration.slots < 1 || configuration.workers < 1) {
        throw expertsError("an expert tile pool needs at least one slot and one worker; got " +
                           std::to_string(configuration.slots) + " and " + std::to_string(configuration.workers));
    }
    // Four workers give a read concurrency of 5, so 0 to 5 spares are accepted and 5 is the
    // default. The INT64_MAX fallback only fills the error message, since an overflowed sum is
    // refused below.
    const auto concurrency = checkedAdd<std::int64_t>(configuration.workers, 1);
    const std::int64_t readConcurrency = concurrency.value_or(INT64_MAX);
    const std::int64_t spareLimit = configuration.spareEntryLimit.value_or(readConcurrency);
    if (!concurrency || spareLimit < 0 || spareLimit > readConcurrency || configuration.stackScratchLimitBytes < 0) {
        throw expertsError("an expert tile pool keeps 0..." + std::to_string(readConcurrency) +
                           " spare entries and a " + "non-negative stack scratch; got " + std::to_string(spareLimit) +
                           " and " + std::to_string(configuration.stackScratchLimitBytes) + " bytes");
    }
    // The resolved limit is written back because the constructor dereferences this optional
    // without testing it.
    configuration.spareEntryLimit = spareLimit;
    // The constructor is private, which rules out make_shared. The pool must be owned by a
    // shared_ptr, since schedule and holdEntry call weak_from_this.
    return std::shared_ptr<Pool>(new Pool(std::move(configuration)));
}

// Runs only after create has checked the configuration, so workers + 1 cannot overflow here and
// the spare limit is present.
Pool::DeepSeekV41ExpertTilePool(Configuration configuration)
    : slots_(configuration.slots),
      workers_(configuration.workers),
      verifiesTileDigests_(configuration.verifiesTileDigests),
      readConcurrency_(configuration.workers + 1),
      readAccounting_(std::move(configuration.readAccounting)),
      readTimings_(std::move(configuration.readTimings)),
      phaseAccounting_(std::move(configuration.phaseAccounting)),
      read_(std::move(configuration.read)),
      spareTileBufferLimit_(*configuration.spareEntryLimit),
      stackScratchLimitBytes_(configuration.stackScratchLimitBytes),
      semaphore_(configuration.workers),
      queue_(std::move(configuration.queue)) {
    if (!read_) {
        files_ = std::make_shared<ExpertContainerFiles>(std::move(configuration.open));
        // The closure shares ownership of the files and timings and does not capture the pool, so
        // storing it in the pool makes no ownership cycle.
        read_ = [files = files_, timings = readTimings_, positionalRead = std::move(configuration.positionalRead)](
                    const Request& request, bool verify, std::byte* destination, std::int64_t bytes) {
            readTile(request, verify, destination, bytes, *files, timings.get(), positionalRead);
        };
    }
    if (!queue_) {
        queue_ = std::make_shared<ConcurrentQueue>("corvane.v41-expert-pool", QoSClass::userInitiated,
                                                   static_cast<std::size_t>(workers_));
    }
}

Pool::~DeepSeekV41ExpertTilePool() {
    // The last owner can be a background read on one of the queue's own workers, which cannot join
    // itself: the queue then ends on a thread of its own once that read has returned.
    if (queue_ && queue_->isCurrent()) {
        // Moving queue_ out leaves the member null, so the member destruction that follows on this
        // worker has no queue left to join.
        std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
    }
}

// ---- Scheduling and background reads -------------------------------------------------------------

void Pool::schedule(const std::vector<Request>& requests) {
    std::vector<Request> kept;
    {
        const std::lock_guard lock(mutex_);
        if (shuttingDown_) return;
        // One call starts at most slots - 1 reads: 4 slots allow 3, and a single slot allows none.
        // Requests skipped below as resident or in flight do not use up the budget.
        std::int64_t budget = slots_ - 1;
        for (const Request& request : requests) {
            if (budget <= 0) break;
            if (resident_.contains(request.key) || inFlight_.contains(request.key)) continue;
            // Marking the key under the same lock as the test drops duplicates later in this batch
            // and makes acquire wait for this read rather than start a second one.
            inFlight_.insert(request.key);
            kept.push_back(request);
            --budget;
        }
    }
    if (readTimings_) {
        std::set<std::string> names;
        for (const Request& request : kept)
            names.insert(request.fileReference + "#" + std::to_string(request.key.tile));
        // Counts the kept requests whose previous or next tile in the same file is also kept:
        // tiles 3, 4 and 9 of one file give 2.
        std::int64_t adjacent = 0;
        for (const Request& request : kept) {
            if (names.contains(request.fileReference + "#" + std::to_string(request.key.tile - 1)) ||
                names.contains(request.fileReference + "#" + std::to_string(request.key.tile + 1))) {
                ++adjacent;
            }
        }
        readTimings_->recordBatch(static_cast<std::int64_t>(kept.size()), adjacent);
    }
    // Queued jobs hold only a weak reference, so a backlog does not keep an abandoned pool alive;
    // a job that starts too late simply returns.
    const std::weak_ptr<Pool> weak = weak_from_this();
    for (Request& request : kept) {
        const std::uint64_t enqueued = readTimings_ ? MonotonicClock::nowNanoseconds() : 0;
        queue_->async([weak, request = std::move(request), enqueued] { backgroundRead(weak, request, enqueued); });
    }
}

void Pool::backgroundRead(const std::weak_ptr<Pool>& weak, const Request& request, std::uint64_t enqueued) {
    // From here the job is an owner of the pool, so state and buffers stay valid through the read
    // even if every other owner lets go.
    const std::shared_ptr<Pool> pool = weak.lock();
    if (!pool) return;
    // Bounds the running background reads at the worker count even when the configured queue runs
    // more jobs at once. The time spent waiting here counts as queue time.
    pool->semaphore_.wait();
    if (pool->readTimings_) pool->readTimings_->addQueueNanoseconds(elapsedSince(enqueued));
    std::shared_ptr<TileBuffer> buffer;
    try {
        buffer = pool->readEntry(request, false);
    } catch (...) {
        // Dropped: a later lease reads the key on demand and reports the error there.
    }
    {
        const std::lock_guard lock(pool->mutex_);
        // The key leaves the in-flight set and the entry becomes resident under one lock, so a
        // woken waiter finds it. If the read failed or got no slot, the waiter finds neither and
        // reads for itself.
        pool->inFlight_.erase(request.key);
        if (buffer && !pool->admit(request.key, buffer)) pool->recycle(buffer);
        pool->condition_.notify_all();
    }
    pool->semaphore_.signal();
}

// ---- Reading entries ------------------------------------------------------------------------------

std::shared_ptr<Pool::TileBuffer> Pool::readEntry(const Request& request, bool onDemand) {
    const std::optional<std::int64_t> needed = request.entryBytes(verifiesTileDigests_);
    if (!needed || *needed < 0) throw expertsError(unrepresentableRange(request.fileReference));
    const std::int64_t bytes = *needed;
    // The buffer is taken before the read is recorded as started, so a failed allocation leaves no
    // started read without its finish.
    std::shared_ptr<TileBuffer> buffer = takeTileBuffer(bytes);
    if (readTimings_) readTimings_->recordStartedRead();
    try {
        read_(request, verifiesTileDigests_, buffer->pointer(), buffer->count());
    } catch (...) {
        {
            // The destination may be partly written, but its contents no longer matter: as a spare
            // it is filled again by its next read.
            const std::lock_guard lock(mutex_);
            recycle(buffer);
        }
        // A failed read delivered nothing: it is finished with no bytes credited.
        if (readTimings_) readTimings_->recordFinishedRead(0, onDemand);
        throw;
    }
    {
        const std::lock_guard lock(mutex_);
        ++tileReads_;
        // The read is credited to the phase that is current when it finishes, which can differ
        // from the phase in which it was requested. Failed reads do not get here.
        ++phaseCounts_[static_cast<std::size_t>(phase_)].reads;
    }
    if (readAccounting_) readAccounting_->recordExpertRead(static_cast<std::uint64_t>(bytes));
    if (readTimings_) readTimings_->recordFinishedRead(bytes, onDemand);
    return buffer;
}

std::shared_ptr<Pool::TileBuffer> Pool::takeTileBuffer(std::int64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        // Only a spare of exactly the requested size matches; a larger one is not cut down,
        // because count() is passed on as the length to read.
        const auto found = spareTileBuffers_.find(bytes);
        if (found != spareTileBuffers_.end() && !found->second.empty()) {
            std::shared_ptr<TileBuffer> buffer = std::move(found->second.back());
            found->second.pop_back();
            // Sizes with no spares left are removed, so the map does not gather empty lists.
            if (found->second.empty()) spareTileBuffers_.erase(found);
            --spareTileBufferCount_;
            spareTileBufferBytes_ -= bytes;
            buffer->state = TileBuffer::State::reading;
            ++tileBufferReuses_;
            return buffer;
        }
        ++tileBufferAllocations_;
        // The buffer is counted as live before the allocation, which runs without the lock, and
        // the count is taken back if that allocation throws.
        ++liveTileBufferCount_;
    }
    try {
        return std::make_shared<TileBuffer>(bytes);
    } catch (...) {
        const std::lock_guard lock(mutex_);
        --liveTileBufferCount_;
        throw;
    }
}

bool Pool::admit(const Key& key, const std::shared_ptr<TileBuffer>& buffer) {
    // The first nonzero buffer size offered becomes the entry size that entryCapacityBytes
    // multiplies by the slots, and later sizes do not change it.
    if (tileStrideBytes_ == 0) tileStrideBytes_ = buffer->count();
    if (shuttingDown_ || resident_.contains(key)) return false;
    while (static_cast<std::int64_t>(resident_.size()) >= slots_) {
        auto victim = resident_.end();
        for (auto it = resident_.begin(); it != resident_.end(); ++it) {
            // Picks the lowest stamp among entries without readers. With stamps 5, 7 and 9 where 5
            // is leased, 7 is evicted.
            if (it->second.readers == 0 && (victim == resident_.end() || it->second.stamp < victim->second.stamp)) {
                victim = it;
            }
        }
        // Every slot is leased, so nothing can be evicted. The caller keeps its buffer outside the
        // resident map and must recycle it itself.
        if (victim == resident_.end()) return false;
        // Taken out of the entry first, since erase destroys the entry and recycle still needs the
        // buffer.
        const std::shared_ptr<TileBuffer> evicted = std::move(victim->second.buffer);
        resident_.erase(victim);
        recycle(evicted);
    }
    ++clock_;
    buffer->state = TileBuffer::State::resident;
    resident_.emplace(key, Entry{buffer, 0, clock_});
    return true;
}

// The buffer must be neither resident nor in use by a reader, because the next takeTileBuffer of
// its size may hand it out to be overwritten.
void Pool::recycle(const std::shared_ptr<TileBuffer>& buffer) {
    buffer->state = TileBuffer::State::spare;
    if (!shuttingDown_ && spareTileBufferCount_ < spareTileBufferLimit_) {
        spareTileBuffers_[buffer->count()].push_back(buffer);
        ++spareTileBufferCount_;
        spareTileBufferBytes_ += buffer->count();
        peakSpares_ = std::max(peakSpares_, spareTileBufferCount_);
        peakSpareBytes_ = std::max(peakSpareBytes_, spareTileBufferBytes_);
    } else {
        // The pool keeps no reference on this path, so the memory is freed when the caller's last
        // reference goes.
        --liveTileBufferCount_;
    }
}

// ---- Leases ---------------------------------------------------------------------------------------

Pool::Acquired Pool::acquire(const Request& request) {
    const Key& key = request.key;
    // Started before the wait, so the recorded time covers waiting for another thread's read as
    // well as reading here.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    std::unique_lock lock(mutex_);
    // A key that another thread is reading is waited for. Waking does not promise an entry, since
    // that read may have failed or found no slot.
    condition_.wait(lock, [&] { return !inFlight_.contains(key) || resident_.contains(key); });
    if (const auto found = resident_.find(key); found != resident_.end()) {
        Entry& entry = found->second;
        // The reader is counted before the lock is dropped; otherwise the entry could be evicted
        // and its buffer refilled while the caller uses it.
        ++entry.readers;
        entry.stamp = ++clock_;
        ++tileHits_;
        ++phaseCounts_[static_cast<std::size_t>(phase_)].hits;
        Acquired acquired{entry.buffer, true};
        lock.unlock();
        if (phaseAccounting_)
            phaseAccounting_->add(DeepSeekV4PhaseAccounting::Phase::expertIOWait, elapsedSince(start));
        return acquired;
    }
    // From here this thread owns the read, and other callers of the same key wait until the key is
    // erased on the success or failure path.
    inFlight_.insert(key);
    lock.unlock();
    std::shared_ptr<TileBuffer> buffer;
    try {
        buffer = readEntry(request, true);
    } catch (...) {
        lock.lock();
        // Without this erase the key would stay in flight and its waiters would sleep on. Once
        // woken, they try the read themselves and meet their own error.
        inFlight_.erase(key);
        condition_.notify_all();
        throw;
    }
    lock.lock();
    inFlight_.erase(key);
    const bool admitted = admit(key, buffer);
    // Done under the same lock as the admission, so no other thread can evict the new entry before
    // its first reader is counted.
    if (admitted) ++resident_.at(key).readers;
    condition_.notify_all();
    lock.unlock();
    if (phaseAccounting_) phaseAccounting_->add(DeepSeekV4PhaseAccounting::Phase::expertIOWait, elapsedSince(start));
    return {std::move(buffer), admitted};
}

void Pool::endLease(const Key& key, const Acquired& acquired) {
    if (acquired.admitted) {
        release(key);
    } else {
        const std::lock_guard held(mutex_);
        // This buffer was never resident, so no other lease can share it and it goes straight to
        // the spares.
        recycle(acquired.buffer);
    }
}

void Pool::lease(const Request& request, const std::function<void(const TileBuffer&)>& use) {
    const Acquired acquired = acquire(request);
    try {
        use(*acquired.buffer);
    } catch (...) {
        // The lease ends before the exception travels on, since a reader left counted would block
        // eviction of the entry.
        endLease(request.key, acquired);
        throw;
    }
    endLease(request.key, acquired);
}

Pool::HeldEntry Pool::holdEntry(const Request& request) {
    Acquired acquired = acquire(request);
    const std::span<const std::byte> bytes{
        acquired.buffer->pointer(), static_cast<std::size_t>(std::max<std::int64_t>(acquired.buffer->count(), 0))};
    // The hold owns the buffer too, so that its bytes outlive a pool that shuts down meanwhile.
    auto hold = std::shared_ptr<const void>(acquired.buffer.get(),
                                            [weak = weak_from_this(), key = request.key, acquired](const void*) {
                                                // The deleter frees nothing itself. It ends the
                                                // lease if the pool still exists, and the captured
                                                // Acquired then drops its own reference to the
                                                // buffer. Until then the entry occupies its slot.
                                                if (const auto pool = weak.lock()) pool->endLease(key, acquired);
                                            });
    return {bytes, std::move(hold)};
}

void Pool::release(const Key& key) {
    const std::lock_guard lock(mutex_);
    // After a shutdown the key can be gone from the map; the lease then has no count to lower, and
    // its buffer lives on through the caller's reference.
    if (const auto found = resident_.find(key); found != resident_.end()) {
        found->second.readers = std::max<std::int64_t>(found->second.readers - 1, 0);
    }
    condition_.notify_all();
}

void Pool::copyOut(const Request& request, const TileBuffer& buffer, const CopyTarget& target, std::int64_t expert,
                   std::uint64_t& copyNanoseconds) const {
    // A whole-tile entry uses the offsets within the tile. Otherwise the entry holds only the two
    // runs, so with 4096 packed bytes the scales begin at 4096.
    const std::int64_t packedAt = verifiesTileDigests_ ? request.packedOffsetInTile : 0;
    const std::int64_t scaleAt = verifiesTileDigests_ ? request.scaleOffsetInTile : request.packedBytes;
    const auto inside = [&buffer](std::int64_t offset, std::int64_t length) {
        const auto end = checkedAdd(offset, length);
        return offset >= 0 && length >= 0 && end && *end <= buffer.count();
    };
    // Row 3 with a stride of 4096 lands at byte 12288. The target carries no size, so the caller
    // must provide room for both runs at their offsets.
    const auto packedTo = checkedMultiply(target.row, target.packedStride);
    const auto scaleTo = checkedMultiply(target.row, target.scaleStride);
    if (!inside(packedAt, request.packedBytes) || !inside(scaleAt, request.scaleBytes)) {
        throw expertsError("expert source: expert " + std::to_string(expert) + " does not lie inside its " +
                           std::to_string(buffer.count()) + "-byte pool entry");
    }
    if (!packedTo || !scaleTo || *packedTo < 0 || *scaleTo < 0) {
        throw expertsError("expert source: expert " + std::to_string(expert) + " has a stack offset that does not " +
                           "fit in 64 bits");
    }
    // All range checks come before the first copy, so a refused request leaves the target
    // untouched.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    std::memcpy(target.base + *packedTo, buffer.pointer() + packedAt, static_cast<std::size_t>(request.packedBytes));
    std::memcpy(target.scaleRegionBase + *scaleTo, buffer.pointer() + scaleAt,
                static_cast<std::size_t>(request.scaleBytes));
    copyNanoseconds += elapsedSince(start);
}

void Pool::copyRuns(const Request& request, const CopyTarget& target, std::uint64_t& copyNanoseconds) {
    lease(request, [&](const TileBuffer& buffer) { copyOut(request, buffer, target, target.row, copyNanoseconds); });
}

void Pool::copyCheckedRuns(const Request& request, const CopyTarget& target, const std::vector<std::int64_t>& experts,
                           std::uint64_t& copyNanoseconds) {
    // A row outside the list is reported by its own number. The expert number only serves the
    // error text; the copy position still comes from target.row.
    const bool named = target.row >= 0 && target.row < static_cast<std::int64_t>(experts.size());
    const std::int64_t expert = named ? experts[static_cast<std::size_t>(target.row)] : target.row;
    lease(request, [&](const TileBuffer& buffer) { copyOut(request, buffer, target, expert, copyNanoseconds); });
}

// The span is valid only while body runs, because afterwards the buffer may be evicted and
// refilled. Use holdEntry to keep the bytes longer.
void Pool::withEntry(const Request& request, const std::function<void(std::span<const std::byte>)>& body) {
    lease(request, [&](const TileBuffer& buffer) {
        body({buffer.pointer(), static_cast<std::size_t>(std::max<std::int64_t>(buffer.count(), 0))});
    });
}

// ---- Stack scratch and operand buffers ------------------------------------------------------------

Pool::LentScratch Pool::takeStackScratch(std::int64_t bytes) {
    bool keep = false;
    {
        const std::lock_guard lock(mutex_);
        // A kept scratch serves any request up to its size, so the borrower must go by the bytes
        // it asked for and not by count().
        if (!stackScratchLeased_ && stackScratch_ && stackScratch_->count() >= bytes) {
            stackScratchLeased_ = true;
            ++stackScratchReuses_;
            return {stackScratch_, true, false};
        }
        // Only one scratch at a time is the pool's to keep. A request made while it is lent, or
        // one above the limit, gets a private scratch that is not taken back.
        keep = !stackScratchLeased_ && bytes <= stackScratchLimitBytes_;
        if (keep) {
            // The kept scratch is too small at this point, and the pool lets it go before the
            // larger one is allocated so that it does not hold both.
            stackScratch_.reset();
            stackScratchLeased_ = true;
        }
        ++stackScratchAllocations_;
    }
    try {
        return {std::make_shared<StackScratch>(bytes), keep, true};
    } catch (...) {
        if (keep) {
            const std::lock_guard lock(mutex_);
            // Gives up the claim made above; if it stayed set, every later request would be
            // treated as if the scratch were still lent.
            stackScratchLeased_ = false;
        }
        throw;
    }
}

void Pool::returnStackScratch(const LentScratch& scratch) {
    // A private scratch is simply freed with its last reference. A lent one must come back, or
    // later calls keep allocating private ones.
    if (!scratch.lent) return;
    const std::lock_guard lock(mutex_);
    stackScratchLeased_ = false;
    if (!shuttingDown_) {
        stackScratch_ = scratch.scratch;
        peakStackScratch_ = std::max(peakStackScratch_, stackScratch_->count());
    }
}

std::unique_ptr<AlignedBuffer> Pool::takeOperandBuffer(std::int64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        const auto found = spareOperandBuffers_.find(bytes);
        if (found != spareOperandBuffers_.end() && !found->second.empty()) {
            std::unique_ptr<AlignedBuffer> buffer = std::move(found->second.back());
            found->second.pop_back();
            if (found->second.empty()) spareOperandBuffers_.erase(found);
            --spareOperandCount_;
            spareOperandBytes_ -= bytes;
            return buffer;
        }
    }
    return std::make_unique<AlignedBuffer>(bytes, systemPageSize());
}

void Pool::recycleOperandBuffer(std::unique_ptr<AlignedBuffer> buffer) {
    if (!buffer) return;
    // Declared before the lock guard so that it is destroyed after it, which frees the dropped
    // buffer with the mutex already released.
    std::unique_ptr<AlignedBuffer> dropped;
    const std::lock_guard lock(mutex_);
    // The limit of four covers all sizes together, not each size.
    if (!shuttingDown_ && spareOperandCount_ < 4) {
        const std::int64_t bytes = buffer->count();
        spareOperandBuffers_[bytes].push_back(std::move(buffer));
        ++spareOperandCount_;
        spareOperandBytes_ += bytes;
        peakOperandSpareBytes_ = std::max(peakOperandSpareBytes_, spareOperandBytes_);
    } else {
        dropped = std::move(buffer);
    }
}

void Pool::shutdown() {
    // These locals receive the pool's contents under the lock and are destroyed at the end of the
    // function, when the lock is long released.
    std::unordered_map<Key, Entry, KeyHash> resident;
    std::map<std::int64_t, std::vector<std::shared_ptr<TileBuffer>>> spares;
    std::map<std::int64_t, std::vector<std::unique_ptr<AlignedBuffer>>> operands;
    std::shared_ptr<StackScratch> scratch;
    {
        const std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        // Buffers being read or leased outside the resident map stay counted until they are
        // recycled: 5 live with 3 resident and 1 spare leaves 1. A second shutdown subtracts 0.
        liveTileBufferCount_ -= static_cast<std::int64_t>(resident_.size()) + spareTileBufferCount_;
        resident.swap(resident_);
        spares.swap(spareTileBuffers_);
        operands.swap(spareOperandBuffers_);
        scratch = std::move(stackScratch_);
        spareTileBufferCount_ = 0;
        spareTileBufferBytes_ = 0;
        spareOperandCount_ = 0;
        spareOperandBytes_ = 0;
        condition_.notify_all();
    }
    if (files_) files_->clear();
    // The memory goes here, outside the lock.
}

// ---- Accessors ------------------------------------------------------------------------------------

std::int64_t Pool::tileStrideBytes() const {
    const std::lock_guard lock(mutex_);
    return tileStrideBytes_;
}

std::int64_t Pool::tileBufferAllocations() const {
    const std::lock_guard lock(mutex_);
    return tileBufferAllocations_;
}

std::int64_t Pool::tileBufferReuses() const {
    const std::lock_guard lock(mutex_);
    return tileBufferReuses_;
}

std::int64_t Pool::stackScratchAllocations() const {
    const std::lock_guard lock(mutex_);
    return stackScratchAllocations_;
}

std::int64_t Pool::stackScratchReuses() const {
    const std::lock_guard lock(mutex_);
    return stackScratchReuses_;
}

std::int64_t Pool::liveTileBufferCount() const {
    const std::lock_guard lock(mutex_);
    return liveTileBufferCount_;
}

std::int64_t Pool::residentCount() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(resident_.size());
}

std::int64_t Pool::leasedEntryCount() const {
    const std::lock_guard lock(mutex_);
    // Counts entries, not leases, so an entry with three readers adds 1; buffers leased without a
    // slot are not included.
    return std::count_if(resident_.begin(), resident_.end(),
                         [](const auto& entry) { return entry.second.readers > 0; });
}

std::int64_t Pool::inFlightCount() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(inFlight_.size());
}

std::int64_t Pool::spareEntryCount() const {
    const std::lock_guard lock(mutex_);
    return spareTileBufferCount_;
}

DeepSeekV41ExpertCountingPhase Pool::phase() const {
    const std::lock_guard lock(mutex_);
    return phase_;
}

void Pool::setPhase(DeepSeekV41ExpertCountingPhase phase) {
    const std::lock_guard lock(mutex_);
    phase_ = phase;
}

DeepSeekV41ExpertTileCounts Pool::counts(DeepSeekV41ExpertCountingPhase phase) const {
    const std::lock_guard lock(mutex_);
    return phaseCounts_[static_cast<std::size_t>(phase)];
}

std::int64_t Pool::entryCapacityBytes() const {
    const std::lock_guard lock(mutex_);
    // With 8 slots and entries of 4160 bytes this is 33280: the room for a full pool, not what is
    // resident now.
    const auto capacity = checkedMultiply(slots_, std::max<std::int64_t>(tileStrideBytes_, 0));
    if (!capacity) throw expertsError("expert pool: " + std::to_string(slots_) + " entries do not fit in 64 bits");
    return *capacity;
}

Pool::RetainedHost Pool::retainedHost() const {
    const std::lock_guard lock(mutex_);
    // A freshly allocated scratch counts only once it has been returned, while a reused one is
    // still held by the pool and counts even while lent.
    return {spareTileBufferCount_, spareTileBufferBytes_, stackScratch_ ? stackScratch_->count() : 0,
            spareOperandCount_, spareOperandBytes_};
}

Pool::RetainedHost Pool::peakRetainedHost() const {
    const std::lock_guard lock(mutex_);
    // Each peak was recorded on its own, so they need not have occurred together. No peak is kept
    // for the number of operand spares, hence the 0.
    return {peakSpares_, peakSpareBytes_, peakStackScratch_, 0, peakOperandSpareBytes_};
}

std::int64_t Pool::retainedBytes() const {
    // retainedHost takes the mutex itself, so this must not be called with the lock held; the sum
    // then works on one consistent snapshot.
    const RetainedHost held = retainedHost();
    const auto total = checkedAdd(checkedAdd(held.spareEntryBytes, held.stackScratchBytes), held.operandSpareBytes);
    if (!total) throw expertsError("expert pool: the retained host bytes do not fit in 64 bits");
    return *total;
}

}  // namespace corvane
