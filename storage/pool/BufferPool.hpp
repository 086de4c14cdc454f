// BufferPool: a fixed set of equally sized aligned slots, allocated once, that bounds the memory of
// one stream of reads. The slots lie side by side in one read buffer arena, backed by huge pages
// where the kernel has them, which makes direct-I/O transfers into them markedly cheaper. Producers acquire a slot, fill it, mark it ready and lease it; consumers hold
// the lease while they use the bytes; the last release frees the slot or keeps it as a cached copy
// of its region, per the cache policy. The pool never does I/O and never calls out under its lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/core/ReadBufferArena.hpp"
#include "storage/pool/BufferPoolConfiguration.hpp"
#include "storage/pool/BufferPoolStatistics.hpp"
#include "storage/pool/BufferSlot.hpp"
#include "storage/pool/CachePolicy.hpp"
#include "storage/pool/PagerError.hpp"
#include "storage/pool/RegionDescriptor.hpp"
#include "storage/pool/SlotLease.hpp"

namespace corvane {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    static constexpr std::uint8_t poisonByte = 0xDE;

    // Allocates every slot. Throws PagerError case configuration ("slotCount must be positive",
    // "slotBytes must be positive", a pinned set too large) or StorageCoreError when memory is short.
    static std::shared_ptr<BufferPool> create(BufferPoolConfiguration configuration);

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    const BufferPoolConfiguration& configuration() const noexcept { return configuration_; }
    std::int64_t slotCount() const noexcept { return configuration_.slotCount; }
    std::int64_t slotBytes() const noexcept { return configuration_.slotBytes; }

    // Slot `index` (0 ... slotCount - 1); throws std::out_of_range otherwise.
    BufferSlot& slot(std::int64_t index) const;

    // Slot life ---------------------------------------------------------------------------------

    // A slot in state filling with no region: the lowest free one, else the oldest unprotected
    // cached copy is evicted, else waits (without limit when no timeout is given). Throws PagerError
    // cancelled, timedOut ("BufferPool.acquire") or interrupted; a failed acquisition holds nothing.
    BufferSlot& acquire(std::optional<double> timeoutSeconds = std::nullopt);
    // The same, but an interrupt after the caller read `observedInterruptGeneration` (from
    // interruptGeneration()) fails the acquisition even when it came before the call started
    // waiting, so that a caller that checks its own stop flag and then acquires cannot miss the
    // interrupt sent between the two.
    BufferSlot& acquire(std::optional<double> timeoutSeconds, std::uint64_t observedInterruptGeneration);

    // filling -> ready with the region stored.
    void markReady(BufferSlot& slot, const RegionDescriptor& region);
    // ready -> leased with one holder; the lease carries the slot's region.
    std::shared_ptr<SlotLease> leaseReady(BufferSlot& slot);
    // filling or ready -> free (a fill that failed or was abandoned); wakes waiters.
    void releaseUnleased(BufferSlot& slot);
    // The cached copy of `identity` as a lease with one holder (a hit), or null (a miss).
    std::shared_ptr<SlotLease> leaseCached(const RegionIdentity& identity);
    // Whether a cached copy of `identity` exists; counts nothing.
    bool holdsCachedRegion(const RegionIdentity& identity) const;
    // One more holder of a leased slot.
    void retain(BufferSlot& slot);
    // One holder leaves; the last one frees the slot or caches its region.
    void release(BufferSlot& slot);

    // Cache control -----------------------------------------------------------------------------

    void setCachePolicy(CachePolicy policy);
    CachePolicy cachePolicy() const;
    void dropCachedSlots();

    // Cancellation ------------------------------------------------------------------------------

    // Every acquisition fails with `reason` until clearCancellation(); waiters wake at once.
    void cancel(std::string reason);
    void clearCancellation();
    bool isCancelled() const;
    // Fails every acquisition waiting at this moment with interrupted; later ones are unaffected.
    void interrupt();
    std::uint64_t interruptGeneration() const;

    // Observation -------------------------------------------------------------------------------

    SlotCensus census() const;
    BufferPoolStatistics statistics() const;
    // Refused (PagerError configuration) while any slot is filling, ready or leased.
    void resetStatistics();
    SlotSnapshot slotSnapshot(const BufferSlot& slot) const;
    // Which pages back the slots, as the kernel reports them now.
    ReadBufferPages readBufferPages() const;
    // Acquisitions blocked in acquire() right now.
    std::int64_t waitingAcquireCount() const;

private:
    friend class SlotLease;

    struct Passkey {};

public:
    BufferPool(Passkey, BufferPoolConfiguration configuration);

private:
    // Under the monitor unless noted.
    void checkOwned(const BufferSlot& slot) const;
    BufferSlot* takeSlot();
    void setState(BufferSlot& slot, SlotState state);
    void freeSlot(BufferSlot& slot);
    void evictCached(BufferSlot& slot);
    void recountPeaks();
    void countWait(std::uint64_t startNanoseconds);
    std::shared_ptr<SlotLease> makeLease(BufferSlot& slot);
    BufferSlot& acquireLocked(std::unique_lock<std::mutex>& lock, std::uint64_t start,
                              std::optional<double> timeoutSeconds, std::optional<std::uint64_t> observedGeneration);
    std::int64_t& censusCount(SlotState state);

    // Takes the monitor itself; never throws.
    void recordFault(std::string_view text) noexcept;
    void noteLeaseDropped(const BufferSlot& slot, std::uint64_t epoch, const RegionDescriptor& region) noexcept;

    const BufferPoolConfiguration configuration_;
    ReadBufferArena memory_;  // every slot's bytes

    mutable std::mutex monitor_;
    std::condition_variable wakeUp_;
    std::vector<std::unique_ptr<BufferSlot>> slots_;
    std::unordered_map<RegionIdentity, BufferSlot*> cachedByIdentity_;
    std::optional<std::string> cancellationReason_;
    std::uint64_t interruptGeneration_ = 0;
    std::uint64_t nextCacheSequence_ = 0;
    std::int64_t waitingAcquisitions_ = 0;
    SlotCensus counts_;  // kept current on every state change
    std::int64_t peakInUseSlots_ = 0;
    std::int64_t peakLeasedSlots_ = 0;
    std::int64_t peakCachedSlots_ = 0;
    std::int64_t acquireCount_ = 0;
    std::int64_t blockedAcquireCount_ = 0;
    std::uint64_t blockedNanoseconds_ = 0;
    bool blockedTimeOverflowed_ = false;
    std::int64_t cacheHitCount_ = 0;
    std::int64_t cacheMissCount_ = 0;
    std::int64_t cacheEvictionCount_ = 0;
    std::int64_t cacheAdmissionCount_ = 0;
    std::int64_t cacheRejectedAdmissionCount_ = 0;
    CachePolicy policy_;
    std::vector<std::string> faults_;
};

}  // namespace corvane
