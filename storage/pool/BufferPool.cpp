/*
 * Moves slots from free through filling, ready and leased, then back to free or into cached, with
 * monitor_ guarding the states, the census, the identity index and the statistics. A new region
 * passes through acquire, markReady, leaseReady and release; a region still cached enters at
 * leaseCached instead. takeSlot prefers a free slot and otherwise evicts a cached one, so both
 * count as available to a producer. Whatever makes a slot available, cancels or interrupts wakes
 * all waiters, and each one checks again in acquireLocked what it may do.
 */
#include "storage/pool/BufferPool.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ReadBufferArena.hpp"

namespace corvane {
namespace {

// A timeout as a steady-clock span: NaN and negatives are 0, and anything beyond a century is
// clamped so that the deadline stays representable.
std::chrono::steady_clock::duration timeoutDuration(double seconds) {
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    // Written as a negation because NaN fails every comparison: a test for seconds <= 0 would let
    // it through to the cast.
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, longest)));
}

// Callers test the state before they change anything, so a refused operation leaves the slot as it
// was.
[[noreturn]] void illegal(const BufferSlot& slot, SlotState from, const char* operation) {
    throw PagerError(PagerError::IllegalTransition{slot.index(), from, operation});
}

}  // namespace

// The checks run before the constructor, so a refused configuration never gets as far as
// allocating the arena.
std::shared_ptr<BufferPool> BufferPool::create(BufferPoolConfiguration configuration) {
    if (configuration.slotCount < 1) throw PagerError(PagerError::Configuration{"slotCount must be positive"});
    if (configuration.slotBytes < 1) throw PagerError(PagerError::Configuration{"slotBytes must be positive"});
    configuration.cachePolicy.validate(configuration.slotCount);
    configuration.allocationBytes();  // refuses a pool whose memory cannot even be addressed
    return std::make_shared<BufferPool>(Passkey{}, std::move(configuration));
}

BufferPool::BufferPool(Passkey, BufferPoolConfiguration configuration)
    : configuration_(std::move(configuration)),
      memory_(configuration_.slotCount, configuration_.slotBytes, configuration_.alignment),
      policy_(configuration_.cachePolicy) {
    // Poisoning at the start gives a slot that was never filled the same pattern as a released
    // one. It also writes to the whole mapping.
    if (configuration_.poisonOnRelease)
        std::memset(memory_.base(), poisonByte, static_cast<std::size_t>(memory_.mappedBytes()));
    slots_.reserve(static_cast<std::size_t>(configuration_.slotCount));
    for (std::int64_t index = 0; index < configuration_.slotCount; ++index) {
        // Each slot is its own heap object, so the references handed out and the pointers in
        // cachedByIdentity_ stay valid for the life of the pool.
        slots_.push_back(
            std::unique_ptr<BufferSlot>(new BufferSlot(index, configuration_.slotBytes, memory_.slot(index))));
    }
    // setState only moves a slot from one count to another, so the counts must start out adding up
    // to slotCount.
    counts_.free = configuration_.slotCount;
}

BufferSlot& BufferPool::slot(std::int64_t index) const {
    if (index < 0 || index >= configuration_.slotCount) {
        throw std::out_of_range("slot index " + std::to_string(index) + " outside 0..." +
                                std::to_string(configuration_.slotCount - 1));
    }
    return *slots_[static_cast<std::size_t>(index)];
}

// The address decides, not the index alone: slot 3 of another pool has an index that is valid here
// but is a different object.
void BufferPool::checkOwned(const BufferSlot& slot) const {
    const auto index = slot.index();
    if (index < 0 || index >= configuration_.slotCount || slots_[static_cast<std::size_t>(index)].get() != &slot) {
        throw PagerError(PagerError::Configuration{"slot " + std::to_string(index) + " belongs to another pool"});
    }
}

std::int64_t& BufferPool::censusCount(SlotState state) {
    switch (state) {
        case SlotState::free:
            return counts_.free;
        case SlotState::filling:
            return counts_.filling;
        case SlotState::ready:
            return counts_.ready;
        case SlotState::leased:
            return counts_.leased;
        case SlotState::cached:
            return counts_.cached;
    }
    return counts_.free;
}

// The old state's count is lowered before state_ is overwritten, since state_ is what names that
// count. State changes must go through here, or the census drifts and takeSlot, which relies on
// it, goes wrong.
void BufferPool::setState(BufferSlot& slot, SlotState state) {
    --censusCount(slot.state_);
    ++censusCount(state);
    slot.state_ = state;
}

// Leaves cachedByIdentity_ alone and wakes nobody; both are up to the caller.
void BufferPool::freeSlot(BufferSlot& slot) {
    if (configuration_.poisonOnRelease) {
        std::memset(slot.baseAddress(), poisonByte, static_cast<std::size_t>(slot.capacity()));
    }
    setState(slot, SlotState::free);
    slot.refcount_ = 0;
    slot.region_.reset();
}

// The caller must also remove or replace the slot's entry in cachedByIdentity_, which would
// otherwise point to a slot that is free or reused.
void BufferPool::evictCached(BufferSlot& slot) {
    ++cacheEvictionCount_;
    freeSlot(slot);
}

void BufferPool::recountPeaks() {
    peakInUseSlots_ = std::max(peakInUseSlots_, counts_.inUse());
    peakLeasedSlots_ = std::max(peakLeasedSlots_, counts_.leased);
    peakCachedSlots_ = std::max(peakCachedSlots_, counts_.cached);
}

// Called once for an acquisition that waited, whether it got a slot or failed. After an overflow
// the total stays at its maximum, while the number of blocked acquisitions goes on counting.
void BufferPool::countWait(std::uint64_t startNanoseconds) {
    ++blockedAcquireCount_;
    if (blockedTimeOverflowed_) return;
    const std::uint64_t waited = MonotonicClock::nowNanoseconds() - startNanoseconds;
    if (__builtin_add_overflow(blockedNanoseconds_, waited, &blockedNanoseconds_)) {
        blockedNanoseconds_ = UINT64_MAX;
        blockedTimeOverflowed_ = true;
    }
}

// Returns a slot in state free, or null when all slots are filling, ready or leased. The caller
// must change its state before letting go of the monitor, or another acquisition could pick the
// same slot.
BufferSlot* BufferPool::takeSlot() {
    if (counts_.free > 0) {
        for (auto& slot : slots_) {
            if (slot->state_ == SlotState::free) return slot.get();
        }
    }
    if (counts_.cached == 0) return nullptr;
    // The oldest cached copy the policy does not protect; when every cached copy is protected
    // (or the policy protects all of them, as least-recently-used does), the oldest of all.
    const bool protectsAll = std::holds_alternative<CachePolicy::LeastRecentlyUsed>(policy_.value());
    BufferSlot* oldestUnprotected = nullptr;
    BufferSlot* oldest = nullptr;
    auto older = [](const BufferSlot* candidate, const BufferSlot* best) {
        return best == nullptr || candidate->cacheSequence_ < best->cacheSequence_;  // index order breaks ties
    };
    for (auto& slot : slots_) {
        if (slot->state_ != SlotState::cached) continue;
        if (older(slot.get(), oldest)) oldest = slot.get();
        // A cached slot without a region cannot be matched against the policy, so it is protected
        // only when the policy protects all.
        const bool isProtected = protectsAll || (slot->region_ && policy_.protects(slot->region_->identity));
        if (!isProtected && older(slot.get(), oldestUnprotected)) oldestUnprotected = slot.get();
    }
    // With cached sequences 4 (protected), 7 and 9 the victim is 7; if all three are protected it
    // is 4. The check for cached copies above ensures that there is an oldest one.
    BufferSlot* victim = oldestUnprotected != nullptr ? oldestUnprotected : oldest;
    // Must come before evictCached, which resets the region that holds the key.
    if (victim->region_) cachedByIdentity_.erase(victim->region_->identity);
    evictCached(*victim);
    return victim;
}

BufferSlot& BufferPool::acquire(std::optional<double> timeoutSeconds) {
    std::unique_lock lock(monitor_);
    // The start time is read once the monitor is held, so time spent contending for the mutex does
    // not count as blocked.
    return acquireLocked(lock, MonotonicClock::nowNanoseconds(), timeoutSeconds, std::nullopt);
}

BufferSlot& BufferPool::acquire(std::optional<double> timeoutSeconds, std::uint64_t observedInterruptGeneration) {
    std::unique_lock lock(monitor_);
    return acquireLocked(lock, MonotonicClock::nowNanoseconds(), timeoutSeconds, observedInterruptGeneration);
}

BufferSlot& BufferPool::acquireLocked(std::unique_lock<std::mutex>& lock, std::uint64_t start,
                                      std::optional<double> timeoutSeconds,
                                      std::optional<std::uint64_t> observedGeneration) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The deadline is fixed once, so wake-ups that bring no slot do not extend it. A timeout of 0
    // still succeeds if a slot can be had at once.
    if (timeoutSeconds) deadline = std::chrono::steady_clock::now() + timeoutDuration(*timeoutSeconds);

    // Checked before looking for a slot, so a cancelled pool refuses even when slots are free.
    if (cancellationReason_) throw PagerError(PagerError::Cancelled{*cancellationReason_});
    // Without an observed generation the present one is the baseline, and only interrupts that
    // arrive during the wait count.
    const std::uint64_t generation = observedGeneration.value_or(interruptGeneration_);
    // A slot available right away is handed out without comparing generations; an earlier
    // interrupt matters only to a call that would have to wait.
    BufferSlot* slot = takeSlot();
    bool waited = false;
    while (slot == nullptr) {
        // If the caller observed 4 and an interrupt has since made it 5, sleeping now would miss
        // that wake-up. Nothing has been waited for yet, so no blocked acquisition is counted.
        if (!waited && interruptGeneration_ != generation) throw PagerError(PagerError::Interrupted{});
        ++waitingAcquisitions_;
        // Without a deadline the comma expression waits and yields false. A spurious wake-up is
        // harmless, because the loop tests everything again.
        const bool timedOut =
            deadline ? wakeUp_.wait_until(lock, *deadline) == std::cv_status::timeout : (wakeUp_.wait(lock), false);
        --waitingAcquisitions_;
        waited = true;
        if (timedOut) {
            countWait(start);
            throw PagerError(PagerError::TimedOut{"BufferPool.acquire", MonotonicClock::secondsSince(start)});
        }
        if (cancellationReason_) {
            countWait(start);
            throw PagerError(PagerError::Cancelled{*cancellationReason_});
        }
        if (interruptGeneration_ != generation) {
            countWait(start);
            throw PagerError(PagerError::Interrupted{});
        }
        slot = takeSlot();
        if (slot != nullptr) countWait(start);
    }
    setState(*slot, SlotState::filling);
    slot->region_.reset();
    ++acquireCount_;
    recountPeaks();
    return *slot;
}

// The region stored here becomes the lease's region and later the key under which the slot may be
// cached.
void BufferPool::markReady(BufferSlot& slot, const RegionDescriptor& region) {
    std::lock_guard lock(monitor_);
    checkOwned(slot);
    if (slot.state_ != SlotState::filling) illegal(slot, slot.state_, "ready");
    setState(slot, SlotState::ready);
    slot.region_ = region;
}

// The slot must have a region, which is dereferenced unchecked. The new epoch tells this lease
// from earlier ones on the same slot, which noteLeaseDropped relies on.
std::shared_ptr<SlotLease> BufferPool::makeLease(BufferSlot& slot) {
    ++slot.leaseEpoch_;
    return std::shared_ptr<SlotLease>(new SlotLease(shared_from_this(), slot, *slot.region_, slot.leaseEpoch_));
}

std::shared_ptr<SlotLease> BufferPool::leaseReady(BufferSlot& slot) {
    std::lock_guard lock(monitor_);
    checkOwned(slot);
    if (slot.state_ != SlotState::ready || !slot.region_) illegal(slot, slot.state_, "leased");
    // Made before the state changes: if allocating the lease throws, the slot is still ready and
    // can be leased again or released.
    auto lease = makeLease(slot);
    setState(slot, SlotState::leased);
    slot.refcount_ = 1;
    recountPeaks();
    return lease;
}

// A leased slot is refused, as its holders may still be using the bytes. The region is discarded
// without being offered to the cache.
void BufferPool::releaseUnleased(BufferSlot& slot) {
    std::lock_guard lock(monitor_);
    checkOwned(slot);
    if (slot.state_ != SlotState::filling && slot.state_ != SlotState::ready) illegal(slot, slot.state_, "free");
    freeSlot(slot);
    wakeUp_.notify_all();
}

std::shared_ptr<SlotLease> BufferPool::leaseCached(const RegionIdentity& identity) {
    std::lock_guard lock(monitor_);
    const auto found = cachedByIdentity_.find(identity);
    if (found == cachedByIdentity_.end() || found->second->state_ != SlotState::cached || !found->second->region_) {
        ++cacheMissCount_;
        return nullptr;
    }
    BufferSlot& slot = *found->second;
    // Made first, so that a failed allocation leaves the copy cached and indexed.
    auto lease = makeLease(slot);
    // A leased slot is not in the index. Until its last release, a second request for the same
    // region is therefore a miss.
    cachedByIdentity_.erase(found);
    setState(slot, SlotState::leased);
    slot.refcount_ = 1;
    ++cacheHitCount_;
    recountPeaks();
    return lease;
}

bool BufferPool::holdsCachedRegion(const RegionIdentity& identity) const {
    std::lock_guard lock(monitor_);
    const auto found = cachedByIdentity_.find(identity);
    return found != cachedByIdentity_.end() && found->second->state_ == SlotState::cached;
}

void BufferPool::retain(BufferSlot& slot) {
    std::lock_guard lock(monitor_);
    checkOwned(slot);
    // A slot whose last holder has left cannot be revived by retaining it; leaseCached is the way
    // back.
    if (slot.state_ != SlotState::leased || slot.refcount_ < 1) illegal(slot, slot.state_, "retained");
    ++slot.refcount_;
}

void BufferPool::release(BufferSlot& slot) {
    std::lock_guard lock(monitor_);
    checkOwned(slot);
    if (slot.state_ != SlotState::leased) illegal(slot, slot.state_, "released");
    if (slot.refcount_ < 1) throw PagerError(PagerError::RefcountUnderflow{slot.index(), SlotState::leased});
    // With three holders the first two calls end here. They wake nobody, since no slot has become
    // available.
    if (--slot.refcount_ > 0) return;

    if (slot.region_ && policy_.admits(slot.region_->identity)) {
        const RegionIdentity identity = slot.region_->identity;
        const auto existing = cachedByIdentity_.find(identity);
        // Two slots can hold the same region when both were filled after misses. The copy cached
        // earlier is evicted and its index entry overwritten below, leaving one cached slot per
        // identity.
        if (existing != cachedByIdentity_.end() && existing->second != &slot) evictCached(*existing->second);
        setState(slot, SlotState::cached);
        // Numbered anew on each return to the cache, so a copy that was hit and released becomes
        // the newest and eviction follows last use.
        slot.cacheSequence_ = nextCacheSequence_++;
        cachedByIdentity_[identity] = &slot;
        ++cacheAdmissionCount_;
    } else {
        // With caching off, nothing was asked of the cache, so this is not counted as a rejection.
        if (slot.region_ && !std::holds_alternative<CachePolicy::None>(policy_.value())) {
            ++cacheRejectedAdmissionCount_;
        }
        freeSlot(slot);
    }
    recountPeaks();
    // A slot that went into the cache helps a waiter too, since takeSlot can evict it.
    wakeUp_.notify_all();
}

void BufferPool::setCachePolicy(CachePolicy policy) {
    // Validated before anything changes, so a policy that is refused leaves the old one in force.
    policy.validate(configuration_.slotCount);
    std::lock_guard lock(monitor_);
    policy_ = std::move(policy);
    // Only cached copies are judged here; a slot that is in use meets the new policy at its last
    // release.
    for (auto entry = cachedByIdentity_.begin(); entry != cachedByIdentity_.end();) {
        if (policy_.admits(entry->first)) {
            ++entry;
        } else {
            evictCached(*entry->second);
            entry = cachedByIdentity_.erase(entry);
        }
    }
    wakeUp_.notify_all();
}

CachePolicy BufferPool::cachePolicy() const {
    std::lock_guard lock(monitor_);
    return policy_;
}

void BufferPool::dropCachedSlots() {
    std::lock_guard lock(monitor_);
    for (auto& slot : slots_) {
        if (slot->state_ == SlotState::cached) evictCached(*slot);
    }
    // evictCached leaves the index entries behind, so they are cleared together under the same
    // lock.
    cachedByIdentity_.clear();
    wakeUp_.notify_all();
}

// Only acquisitions look at the reason: slots already handed out can still be marked ready, leased
// and released.
void BufferPool::cancel(std::string reason) {
    std::lock_guard lock(monitor_);
    cancellationReason_ = std::move(reason);
    wakeUp_.notify_all();
}

void BufferPool::clearCancellation() {
    std::lock_guard lock(monitor_);
    cancellationReason_.reset();
    wakeUp_.notify_all();
}

std::uint64_t BufferPool::interruptGeneration() const {
    std::lock_guard lock(monitor_);
    return interruptGeneration_;
}

bool BufferPool::isCancelled() const {
    std::lock_guard lock(monitor_);
    return cancellationReason_.has_value();
}

void BufferPool::interrupt() {
    std::lock_guard lock(monitor_);
    // Generations are compared only for equality, so wrapping does no harm.
    ++interruptGeneration_;  // wraps around
    wakeUp_.notify_all();
}

SlotCensus BufferPool::census() const {
    std::lock_guard lock(monitor_);
    return counts_;
}

BufferPoolStatistics BufferPool::statistics() const {
    // One lock covers the whole copy, so the figures belong to the same moment.
    std::lock_guard lock(monitor_);
    BufferPoolStatistics s;
    s.slotCount = configuration_.slotCount;
    s.slotBytes = configuration_.slotBytes;
    s.budgetBytes = configuration_.budgetBytes();  // fits: every slot was allocated
    s.census = counts_;
    s.peakInUseSlots = peakInUseSlots_;
    s.peakLeasedSlots = peakLeasedSlots_;
    s.peakCachedSlots = peakCachedSlots_;
    if (__builtin_mul_overflow(peakInUseSlots_, configuration_.slotBytes, &s.peakInUseBytes)) {
        throw PagerError(PagerError::Configuration{"peakInUseBytes exceeds the signed 64-bit range"});
    }
    s.acquireCount = acquireCount_;
    s.blockedAcquireCount = blockedAcquireCount_;
    s.blockedSeconds = static_cast<double>(blockedNanoseconds_) / 1e9;
    s.blockedTimeOverflowed = blockedTimeOverflowed_;
    s.cacheHitCount = cacheHitCount_;
    s.cacheMissCount = cacheMissCount_;
    s.cacheEvictionCount = cacheEvictionCount_;
    s.cacheAdmissionCount = cacheAdmissionCount_;
    s.cacheRejectedAdmissionCount = cacheRejectedAdmissionCount_;
    s.cachePolicyName = policy_.name();
    s.faults = faults_;
    return s;
}

void BufferPool::resetStatistics() {
    std::lock_guard lock(monitor_);
    if (counts_.inUse() > 0) {
        throw PagerError(PagerError::Configuration{"resetStatistics with " + std::to_string(counts_.inUse()) +
                                                   " slots still in use (filling " + std::to_string(counts_.filling) +
                                                   ", ready " + std::to_string(counts_.ready) + ", leased " +
                                                   std::to_string(counts_.leased) + ")"});
    }
    peakInUseSlots_ = 0;
    peakLeasedSlots_ = 0;
    // Cached copies survive a reset and still occupy slots, so their peak restarts at the present
    // number, not at 0.
    peakCachedSlots_ = static_cast<std::int64_t>(cachedByIdentity_.size());
    acquireCount_ = 0;
    blockedAcquireCount_ = 0;
    blockedNanoseconds_ = 0;
    blockedTimeOverflowed_ = false;
    cacheHitCount_ = 0;
    cacheMissCount_ = 0;
    cacheEvictionCount_ = 0;
    cacheAdmissionCount_ = 0;
    cacheRejectedAdmissionCount_ = 0;
    faults_.clear();
}

SlotSnapshot BufferPool::slotSnapshot(const BufferSlot& slot) const {
    std::lock_guard lock(monitor_);
    checkOwned(slot);
    return SlotSnapshot{slot.state_, slot.refcount_};
}

// Needs no monitor, as the arena is set up in the constructor and not replaced afterwards.
ReadBufferPages BufferPool::readBufferPages() const { return memory_.pages(); }

std::int64_t BufferPool::waitingAcquireCount() const {
    std::lock_guard lock(monitor_);
    return waitingAcquisitions_;
}

// Must not be called with the monitor held, because std::mutex is not recursive.
void BufferPool::recordFault(std::string_view text) noexcept {
    try {
        std::lock_guard lock(monitor_);
        faults_.emplace_back(text);
    } catch (...) {
        // Out of memory while recording a fault: nothing better can be done here.
    }
}

void BufferPool::noteLeaseDropped(const BufferSlot& slot, std::uint64_t epoch,
                                  const RegionDescriptor& region) noexcept {
    try {
        std::lock_guard lock(monitor_);
        // A lease of epoch 5 dropped after the slot was leased again as 6 says nothing about the
        // present holders, so it records no fault; neither does one whose slot has left the leased
        // state.
        if (slot.state_ != SlotState::leased || slot.leaseEpoch_ != epoch) return;
        faults_.push_back("slot " + std::to_string(slot.index()) + ": lease of " + region.text() + " dropped with " +
                          std::to_string(slot.refcount_) + " holder(s) never released; the slot stays leased");
    } catch (...) {}
}

}  // namespace corvane
