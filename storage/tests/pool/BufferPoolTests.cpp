/*
 * Drives a BufferPool through the life of its slots (free, filling, ready, leased, and then cached
 * or free again) and checks states, counters and error texts along the way. Many tests put a slot
 * in the leased state with fill, and the release of that lease then caches or frees the slot
 * according to the pool's policy. Misuse is thrown as a PagerError, which pagerErrorOf turns into
 * a value to compare, while a bad release through a lease is found in the faults of the
 * statistics. Tests of blocking run acquire on a second thread and wait until the pool counts it
 * as blocked before they act.
 */
#include "storage/pool/BufferPool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The three differ only in the index, so a cache lookup that ignored the index would confuse them.
constexpr RegionIdentity idA{1, 0};
constexpr RegionIdentity idB{1, 1};
constexpr RegionIdentity idC{1, 2};

// The offset follows from the index, so idC lies at 2 * 4096 = 8192. The default 64 bytes fit the
// 256-byte slots of makePool, and a different length tells two copies of one identity apart.
RegionDescriptor region(RegionIdentity identity, std::int64_t length = 64) {
    return RegionDescriptor{identity, identity.index * 4096, length};
}

// With the default policy a last release frees the slot; tests that need cached slots must pass a
// policy.
std::shared_ptr<BufferPool> makePool(std::int64_t slots, CachePolicy policy = CachePolicy::none(), bool poison = false,
                                     std::int64_t slotBytes = 256) {
    return BufferPool::create(BufferPoolConfiguration(slots, slotBytes, 64, std::move(policy), poison));
}

// acquire -> markReady -> leaseReady.
std::shared_ptr<SlotLease> fill(BufferPool& pool, const RegionDescriptor& r) {
    // The zero timeout makes a pool with no slot to give throw at once, where a longer wait would
    // stall the test.
    BufferSlot& slot = pool.acquire(0.0);
    pool.markReady(slot, r);
    return pool.leaseReady(slot);
}

// Runs the body and returns a copy of the PagerError it throws. An exception of another type
// passes through to the test.
template <typename Body>
PagerError pagerErrorOf(Body&& body) {
    try {
        body();
    } catch (const PagerError& error) {
        return error;
    }
    // The test is marked as failed here, and the Interrupted below only gives the caller something
    // to return. A caller that expects Interrupted would find it equal, so this line is what
    // exposes the absent throw.
    ADD_FAILURE() << "no PagerError thrown";
    return PagerError(PagerError::Interrupted{});
}

bool allBytesAre(const BufferSlot& slot, std::uint8_t value) {
    const auto bytes = slot.bytes();
    return std::all_of(bytes.begin(), bytes.end(), [value](std::byte b) { return b == std::byte{value}; });
}

// Waits until `count` acquisitions are blocked inside the pool.
void waitUntilBlocked(const BufferPool& pool, std::int64_t count = 1) {
    while (pool.waitingAcquireCount() < count) std::this_thread::sleep_for(1ms);
}

TEST(BufferPoolTest, ConstructionRefusesBadShapes) {
    // The same set is refused for three slots and accepted for four, which puts the limit at one
    // slot fewer than the pool has.
    const std::vector<RegionIdentity> three{idA, idB, idC};
    struct Case {
        BufferPoolConfiguration configuration;
        const char* message;
    } cases[] = {
        {{0, 16, 8, false, false}, "slotCount must be positive"},
        {{0, 0, 8, false, false}, "slotCount must be positive"},
        {{1, 0, 8, false, false}, "slotBytes must be positive"},
        {{std::int64_t{1} << 40, std::int64_t{1} << 30, 8, false, false},
         "slotCount 1099511627776 x slotBytes 1073741824 exceeds the signed 64-bit range"},
        // The slot size rounded up to the alignment overflows although the product of the two would not.
        {{1, std::numeric_limits<std::int64_t>::max() - 2, 16, false, false},
         "slotCount 1 x slotBytes 9223372036854775805 exceeds the signed 64-bit range"},
        {{3, 16, 8, CachePolicy::pinnedHotSet(three), false},
         "cache policy 'pinned-hot-set' pins 3 regions in a pool of 3 slots. At least one slot must stay available "
         "for the region being read, or every miss evicts a pinned entry. Pin at most 2, or raise slotCount."},
    };
    // The case with both values 0 reports slotCount, so the count is checked before the size. In
    // the first overflow case 2^40 slots of 2^30 bytes make 2^70, far beyond the signed limit of
    // 2^63 - 1.
    for (const auto& c : cases) {
        const auto error = pagerErrorOf([&] { BufferPool::create(c.configuration); });
        EXPECT_EQ(error, PagerError(PagerError::Configuration{c.message}));
    }
    EXPECT_NO_THROW(makePool(4, CachePolicy::pinnedHotSet(three)));
    // Repeats count once, and equality compares the sets.
    EXPECT_NO_THROW(makePool(2, CachePolicy::pinnedHotSet({idA, idA})));
    EXPECT_EQ(CachePolicy::pinnedHotSet({idB, idA, idB}), CachePolicy::pinnedHotSet({idA, idB}));
    EXPECT_NE(CachePolicy::pinnedHotSet({idA}), CachePolicy::pinnedHotSet({idA, idB}));
    // The limit has three forms: the number of distinct pins, nullopt where the policy sets no
    // bound of its own, and 0 where nothing is cached.
    EXPECT_EQ(CachePolicy::pinnedHotSet({idA, idB, idC}).residentLimit(), std::optional<std::int64_t>(3));
    EXPECT_EQ(CachePolicy::leastRecentlyUsed().residentLimit(), std::nullopt);
    EXPECT_EQ(CachePolicy::none().residentLimit(), std::optional<std::int64_t>(0));
}

TEST(BufferPoolTest, SlotsAreAlignedAndSized) {
    // Covers no alignment at all, one that is not a power of two, and two that already are.
    for (std::int64_t alignment : {0, 24, 4096, 16384}) {
        auto pool = BufferPool::create(BufferPoolConfiguration(3, 1000, alignment, false, false));
        // The expected alignment is the next power of two, but at least 8: bit_ceil(0) is 1 and
        // becomes 8, 24 becomes 32, and 4096 and 16384 stay as they are.
        const auto expected = static_cast<std::uintptr_t>(
            std::max<std::int64_t>(8, std::bit_ceil(static_cast<std::uint64_t>(alignment))));
        for (std::int64_t i = 0; i < 3; ++i) {
            if (i > 0) {
                // Tests for no overlap, not for an exact distance, because padding may lie between
                // slots. With alignment 32 two neighbours are at least 1024 bytes apart, as 1000
                // is no multiple of 32.
                EXPECT_LE(pool->slot(i - 1).baseAddress() + 1000, pool->slot(i).baseAddress());
            }
            EXPECT_EQ(pool->slot(i).index(), i);
            // The capacity is the size asked for, without the padding that alignment adds.
            EXPECT_EQ(pool->slot(i).capacity(), 1000);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pool->slot(i).baseAddress()) % expected, 0u) << alignment;
        }
    }
}

TEST(BufferPoolTest, NormalLifeOfOneRegion) {
    auto pool = makePool(2);
    BufferSlot& slot = pool->acquire();
    EXPECT_EQ(slot.index(), 0);
    // The second number in a snapshot is the count of holders, which stays 0 until leaseReady
    // makes it 1.
    EXPECT_EQ(pool->slotSnapshot(slot), (SlotSnapshot{SlotState::filling, 0}));
    // The bytes are written while the slot is filling, before markReady declares them to be the
    // region's content.
    std::fill_n(slot.baseAddress(), 64, std::byte{7});
    pool->markReady(slot, region(idA));
    EXPECT_EQ(pool->slotSnapshot(slot), (SlotSnapshot{SlotState::ready, 0}));
    auto lease = pool->leaseReady(slot);
    EXPECT_EQ(lease->region(), region(idA));
    EXPECT_EQ(&lease->slot(), &slot);
    // The lease shows only the 64 bytes of the region, not the 256 of the slot.
    EXPECT_EQ(lease->bytes().size(), 64u);
    EXPECT_EQ(lease->bytes()[63], std::byte{7});
    EXPECT_EQ(pool->slotSnapshot(slot), (SlotSnapshot{SlotState::leased, 1}));
    lease->release();
    EXPECT_EQ(pool->slotSnapshot(slot), (SlotSnapshot{SlotState::free, 0}));
    const auto stats = pool->statistics();
    EXPECT_EQ(stats.acquireCount, 1);
    EXPECT_EQ(stats.peakInUseSlots, 1);
    EXPECT_EQ(stats.peakLeasedSlots, 1);
    // Peak bytes count whole slots: one slot in use is 256 bytes, although the region has 64. The
    // budget is 2 * 256 = 512.
    EXPECT_EQ(stats.peakInUseBytes, 256);
    EXPECT_EQ(stats.budgetBytes, 512);
    EXPECT_EQ(stats.cacheRejectedAdmissionCount, 0);  // policy none counts no rejection
    EXPECT_TRUE(stats.faults.empty());
    EXPECT_TRUE(stats.stayedWithinSlots());
}

TEST(BufferPoolTest, LeaseCountsHoldersAndFreesOnlyAtTheLast) {
    auto pool = makePool(1);
    auto lease = fill(*pool, region(idA));
    // leaseReady already counts one holder, so two retains make three, and three releases are
    // needed before the slot is free.
    lease->retain();
    lease->retain();
    EXPECT_EQ(pool->slotSnapshot(lease->slot()), (SlotSnapshot{SlotState::leased, 3}));
    lease->release();
    lease->releaseOrThrow();
    EXPECT_EQ(pool->slotSnapshot(lease->slot()), (SlotSnapshot{SlotState::leased, 1}));
    lease->release();
    EXPECT_EQ(pool->slotSnapshot(lease->slot()), (SlotSnapshot{SlotState::free, 0}));
    // One release too many: the error is thrown by releaseOrThrow and recorded by release.
    EXPECT_EQ(pagerErrorOf([&] { lease->releaseOrThrow(); }),
              PagerError(PagerError::IllegalTransition{0, SlotState::free, "released"}));
    lease->release();
    // Exactly one fault is expected: the releaseOrThrow above reported its error by throwing and
    // left no record, so this entry comes from the plain release.
    EXPECT_EQ(pool->statistics().faults, std::vector<std::string>{"slot 0: illegal transition free -> released"});
    EXPECT_EQ(pagerErrorOf([&] { lease->retain(); }),
              PagerError(PagerError::IllegalTransition{0, SlotState::free, "retained"}));
}

TEST(BufferPoolTest, IllegalTransitionsChangeNothing) {
    auto pool = makePool(2, CachePolicy::leastRecentlyUsed());
    BufferSlot& freeSlot = pool->slot(1);
    // The first acquire of a new pool takes slot 0, which leaves slot 1 free for the cases below.
    // The texts depend on these indexes.
    auto cachedLease = fill(*pool, region(idA));  // slot 0
    cachedLease->release();                       // slot 0 cached
    BufferSlot& cachedSlot = pool->slot(0);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"markReady free", [&] { pool->markReady(freeSlot, region(idB)); }, "slot 1: illegal transition free -> ready"},
        {"leaseReady free", [&] { pool->leaseReady(freeSlot); }, "slot 1: illegal transition free -> leased"},
        {"releaseUnleased free", [&] { pool->releaseUnleased(freeSlot); }, "slot 1: illegal transition free -> free"},
        {"retain free", [&] { pool->retain(freeSlot); }, "slot 1: illegal transition free -> retained"},
        {"release cached", [&] { pool->release(cachedSlot); }, "slot 0: illegal transition cached -> released"},
        {"releaseUnleased cached", [&] { pool->releaseUnleased(cachedSlot); },
         "slot 0: illegal transition cached -> free"},
        {"markReady cached", [&] { pool->markReady(cachedSlot, region(idB)); },
         "slot 0: illegal transition cached -> ready"},
    };
    // All cases run against the same pool, so the census after each call also shows that no
    // earlier refusal left a change behind. Its numbers are free, filling, ready, leased and
    // cached.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(pagerErrorOf(c.call).what()), c.text);
        EXPECT_EQ(pool->census(), (SlotCensus{1, 0, 0, 0, 1}));
    }
    // Through a lease the same text lands in the faults instead of being thrown.
    cachedLease->release();
    EXPECT_EQ(pool->statistics().faults, std::vector<std::string>{"slot 0: illegal transition cached -> released"});
    // The surplus release must not cost the cache its entry.
    EXPECT_TRUE(pool->holdsCachedRegion(idA));

    // A slot of another pool is refused rather than corrupting this one's bookkeeping.
    auto other = makePool(2);
    // Index 1 exists in both pools, so a check of the index alone would let this slot through and
    // mark the wrong one. The pool has to recognise the slot itself.
    EXPECT_TRUE(pagerErrorOf([&] { pool->markReady(other->slot(1), region(idB)); }).is<PagerError::Configuration>());
}

TEST(BufferPoolTest, MarkReadyAndLeaseOutOfOrder) {
    auto pool = makePool(1);
    BufferSlot& slot = pool->acquire();
    // A slot must be marked ready before it can be leased. The refusal leaves it filling, which is
    // why the markReady that follows succeeds.
    EXPECT_EQ(std::string(pagerErrorOf([&] { pool->leaseReady(slot); }).what()),
              "slot 0: illegal transition filling -> leased");
    pool->markReady(slot, region(idA));
    EXPECT_EQ(std::string(pagerErrorOf([&] { pool->markReady(slot, region(idA)); }).what()),
              "slot 0: illegal transition ready -> ready");
    // A ready slot can go straight back to free without ever being leased.
    pool->releaseUnleased(slot);
    EXPECT_EQ(pool->census(), (SlotCensus{1, 0, 0, 0, 0}));
}

TEST(BufferPoolTest, AcquireTimesOutAndCountsTheWait) {
    auto pool = makePool(2);
    // The returned references own nothing, so ignoring them does not give the slots back. Both
    // stay in filling and the pool is full.
    pool->acquire();
    pool->acquire();
    const auto started = std::chrono::steady_clock::now();
    const auto error = pagerErrorOf([&] { pool->acquire(0.05); });
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(error.is<PagerError::TimedOut>()) << error.what();
    const auto& timedOut = std::get<PagerError::TimedOut>(error.value());
    EXPECT_EQ(timedOut.operation, "BufferPool.acquire");
    // The error carries the time really waited, which can be longer than the timeout asked for.
    EXPECT_GE(timedOut.seconds, 0.05);
    EXPECT_GE(waited, 0.05);
    auto stats = pool->statistics();
    EXPECT_EQ(stats.blockedAcquireCount, 1);
    // Only the two successful acquisitions count here; the one that timed out appears as blocked
    // instead.
    EXPECT_EQ(stats.acquireCount, 2);
    EXPECT_GE(stats.blockedSeconds, 0.05);

    // A timeout of 0 (or a negative one) fails at once.
    for (double timeout : {0.0, -1.0}) {
        const auto zero = pagerErrorOf([&] { pool->acquire(timeout); });
        ASSERT_TRUE(zero.is<PagerError::TimedOut>());
        EXPECT_LT(std::get<PagerError::TimedOut>(zero.value()).seconds, 0.05);
    }
    // Acquisitions that fail at once also count as blocked: one from the timed wait and two from
    // this loop.
    EXPECT_EQ(pool->statistics().blockedAcquireCount, 3);
}

TEST(BufferPoolTest, WaiterReceivesASlotGivenBack) {
    auto pool = makePool(1);
    BufferSlot& held = pool->acquire();
    // Returns the address because a lambda with a deduced return type would return a slot by
    // value, and the identity check below needs the slot itself. The timeout of 5 seconds keeps a
    // lost wake-up from hanging the test.
    auto waiter = std::async(std::launch::async, [&] { return &pool->acquire(5.0); });
    // Without this wait the slot could be given back before the other thread asks for it, and the
    // blocked count below would be 0.
    waitUntilBlocked(*pool);
    pool->releaseUnleased(held);
    EXPECT_EQ(waiter.get(), &held);
    const auto stats = pool->statistics();
    EXPECT_EQ(stats.acquireCount, 2);
    EXPECT_EQ(stats.blockedAcquireCount, 1);
}

TEST(BufferPoolTest, CancelFailsWaitersAndLaterAcquisitionsUntilCleared) {
    auto pool = makePool(1);
    auto lease = fill(*pool, region(idA));
    // The error is caught on the waiting thread and handed over as a value, so get() returns it
    // and does not throw.
    auto waiter = std::async(std::launch::async, [&] { return pagerErrorOf([&] { pool->acquire(); }); });
    waitUntilBlocked(*pool);
    pool->cancel("first");
    // The result is collected before the second cancel, so the waiter can only have seen the first
    // reason.
    EXPECT_EQ(waiter.get(), PagerError(PagerError::Cancelled{"first"}));
    pool->cancel("stop the run");  // replaces the reason
    EXPECT_TRUE(pool->isCancelled());
    lease->release();  // releases keep working while cancelled
    EXPECT_EQ(pool->census().free, 1);
    EXPECT_EQ(pagerErrorOf([&] { pool->acquire(); }), PagerError(PagerError::Cancelled{"stop the run"}));
    pool->clearCancellation();
    EXPECT_FALSE(pool->isCancelled());
    EXPECT_NO_THROW(pool->acquire());
    const auto stats = pool->statistics();
    EXPECT_EQ(stats.blockedAcquireCount, 1);  // the refused later acquisition did not wait
    // Counts the first fill and the acquisition after clearing; neither of the two cancelled ones
    // is included.
    EXPECT_EQ(stats.acquireCount, 2);
}

TEST(BufferPoolTest, InterruptFailsOnlyCurrentWaiters) {
    auto pool = makePool(1);
    // This slot is never given back, so the waiter can end only through the interrupt.
    pool->acquire();
    auto waiter = std::async(std::launch::async, [&] { return pagerErrorOf([&] { pool->acquire(); }); });
    waitUntilBlocked(*pool);
    pool->interrupt();
    EXPECT_EQ(waiter.get(), PagerError(PagerError::Interrupted{}));
    // A later acquisition waits normally (and here times out).
    EXPECT_TRUE(pagerErrorOf([&] { pool->acquire(0.02); }).is<PagerError::TimedOut>());
}

TEST(BufferPoolTest, LeastRecentlyUsedEvictsTheOldestRelease) {
    auto pool = makePool(2, CachePolicy::leastRecentlyUsed());
    auto a = fill(*pool, region(idA));
    auto b = fill(*pool, region(idB));
    a->release();
    b->release();
    EXPECT_EQ(pool->census(), (SlotCensus{0, 0, 0, 0, 2}));
    // Both slots are cached and none is free, so acquire has to evict, and A was released first.
    BufferSlot& taken = pool->acquire();
    EXPECT_EQ(&taken, &a->slot());
    EXPECT_EQ(pool->statistics().cacheEvictionCount, 1);
    // A lookup that finds nothing returns null and counts as the one miss checked at the end.
    EXPECT_EQ(pool->leaseCached(idA), nullptr);
    auto hit = pool->leaseCached(idB);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->region(), region(idB));
    // Puts slot 0 back to free, so the next fill takes it without an eviction while B is still
    // leased.
    pool->releaseUnleased(taken);
    // Refill A into slot 0 and release it before B: B's new release makes it the newest.
    auto a2 = fill(*pool, region(idA));
    a2->release();
    hit->release();
    EXPECT_EQ(&pool->acquire(), &a2->slot());
    const auto stats = pool->statistics();
    EXPECT_EQ(stats.cacheHitCount, 1);
    EXPECT_EQ(stats.cacheMissCount, 1);
    EXPECT_DOUBLE_EQ(stats.cacheHitRate(), 0.5);
    // Each release into the cache is an admission: A, B, A again and B again make 4. Leasing B out
    // of the cache is a hit and not an eviction, so only the two forced acquisitions count as
    // evictions.
    EXPECT_EQ(stats.cacheAdmissionCount, 4);
    EXPECT_EQ(stats.cacheEvictionCount, 2);
    EXPECT_EQ(stats.peakCachedSlots, 2);
    EXPECT_EQ(stats.cachePolicyName, "lru");
}

TEST(BufferPoolTest, PinnedHotSetAdmitsOnlyItsSetAndYieldsWhenNothingElseIsLeft) {
    auto pool = makePool(2, CachePolicy::pinnedHotSet({idA}));
    auto a = fill(*pool, region(idA));
    auto b = fill(*pool, region(idB));
    b->release();
    // B is outside the pinned set, so its release frees the slot and is counted as a rejected
    // admission.
    EXPECT_EQ(pool->slotSnapshot(b->slot()).state, SlotState::free);
    EXPECT_EQ(pool->statistics().cacheRejectedAdmissionCount, 1);
    a->release();
    EXPECT_TRUE(pool->holdsCachedRegion(idA));
    auto other = fill(*pool, region(idC));  // takes the free slot, A stays cached
    EXPECT_TRUE(pool->holdsCachedRegion(idA));
    // One slot caches A, the other is leased: acquisition evicts the pinned entry rather than wait.
    BufferSlot& taken = pool->acquire(0.0);
    EXPECT_EQ(&taken, &a->slot());
    EXPECT_FALSE(pool->holdsCachedRegion(idA));
    EXPECT_EQ(pool->statistics().cacheEvictionCount, 1);
    EXPECT_EQ(pool->statistics().cachePolicyName, "pinned-hot-set");
}

TEST(BufferPoolTest, PinnedEntriesGoOldestFirstWhenNothingElseIsLeft) {
    auto pool = makePool(3, CachePolicy::leastRecentlyUsed());
    auto a = fill(*pool, region(idA));
    auto b = fill(*pool, region(idB));
    a->release();  // A older than B
    b->release();
    // The new policy applies to entries that are already cached. Both are in the set and stay,
    // with their release order kept for the eviction below. Two pins in three slots leave the one
    // slot that must stay unpinned.
    pool->setCachePolicy(CachePolicy::pinnedHotSet({idA, idB}));
    EXPECT_EQ(pool->census().cached, 2);
    // A free slot is used before any cached entry is given up.
    pool->acquire();  // the free slot
    // Both are pinned: the oldest release goes.
    EXPECT_EQ(&pool->acquire(), &a->slot());
    // Going back to the other policy evicts nothing, so B is still cached.
    pool->setCachePolicy(CachePolicy::leastRecentlyUsed());
    EXPECT_EQ(pool->census().cached, 1);
}

TEST(BufferPoolTest, NewerCopyOfAnIdentityReplacesTheOlder) {
    auto pool = makePool(3, CachePolicy::leastRecentlyUsed());
    auto first = fill(*pool, region(idA));
    // Two slots may hold the same identity while both are leased. The length of 32 shows later
    // which copy survived.
    auto second = fill(*pool, region(idA, 32));
    first->release();
    second->release();
    // The older copy is evicted although a slot was still free, because the cache keeps one entry
    // per identity. Its slot becomes free, which gives two free and one cached.
    EXPECT_EQ(pool->census(), (SlotCensus{2, 0, 0, 0, 1}));
    EXPECT_EQ(pool->statistics().cacheEvictionCount, 1);
    auto hit = pool->leaseCached(idA);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(&hit->slot(), &second->slot());
    EXPECT_EQ(hit->region().length, 32);
}

TEST(BufferPoolTest, SetCachePolicyAndDropCachedSlotsEvict) {
    auto pool = makePool(4, CachePolicy::leastRecentlyUsed());
    // The temporary handle lives until the end of the statement, so the release runs before the
    // handle is dropped and no fault is recorded.
    for (auto identity : {idA, idB, idC}) fill(*pool, region(identity))->release();
    EXPECT_EQ(pool->census().cached, 3);

    // A pinned set as large as the pool is refused and changes nothing.
    const auto refused = pagerErrorOf([&] {
        // Four pins in a pool of four leave no slot for other reads. The check must come before
        // any eviction, or the three entries would not survive the refusal.
        pool->setCachePolicy(CachePolicy::pinnedHotSet({idA, idB, idC, RegionIdentity{9, 9}}));
    });
    EXPECT_TRUE(refused.is<PagerError::Configuration>());
    EXPECT_EQ(pool->cachePolicy(), CachePolicy::leastRecentlyUsed());
    EXPECT_EQ(pool->census().cached, 3);

    // A and C are not in the new set and are evicted at once, which accounts for the count of 2
    // below.
    pool->setCachePolicy(CachePolicy::pinnedHotSet({idB}));
    EXPECT_EQ(pool->census().cached, 1);
    EXPECT_TRUE(pool->holdsCachedRegion(idB));
    EXPECT_EQ(pool->statistics().cacheEvictionCount, 2);
    // Dropping ignores pins: B goes as well and raises the count to 3.
    pool->dropCachedSlots();
    EXPECT_EQ(pool->census(), (SlotCensus{4, 0, 0, 0, 0}));
    EXPECT_EQ(pool->statistics().cacheEvictionCount, 3);
    EXPECT_FALSE(pool->holdsCachedRegion(idB));
    // holdsCachedRegion counts nothing; leaseCached counts a miss.
    EXPECT_EQ(pool->statistics().cacheMissCount, 0);
    EXPECT_EQ(pool->leaseCached(idB), nullptr);
    EXPECT_EQ(pool->statistics().cacheMissCount, 1);
}

TEST(BufferPoolTest, PoisonFillsFreshAndFreedSlotsOnlyWhenConfigured) {
    for (bool poison : {true, false}) {
        SCOPED_TRACE(poison);
        auto pool = makePool(2, CachePolicy::leastRecentlyUsed(), poison);
        if (poison) {
            // Slots carry the poison from creation, before any use. The run without poison expects
            // nothing about the first content.
            EXPECT_TRUE(allBytesAre(pool->slot(0), BufferPool::poisonByte));
            EXPECT_TRUE(allBytesAre(pool->slot(1), BufferPool::poisonByte));
        }
        // Freed by releaseUnleased, by eviction and by dropCachedSlots.
        BufferSlot& s = pool->acquire();
        // The values 1 and 2 used here work only as long as poisonByte is neither of them, since
        // the checks have to tell written bytes from poison.
        std::fill(s.bytes().begin(), s.bytes().end(), std::byte{1});
        pool->releaseUnleased(s);
        EXPECT_EQ(allBytesAre(s, BufferPool::poisonByte), poison);
        EXPECT_EQ(allBytesAre(s, 1), !poison);

        auto lease = fill(*pool, region(idA));
        std::fill(lease->slot().bytes().begin(), lease->slot().bytes().end(), std::byte{2});
        lease->release();  // cached: bytes kept either way
        EXPECT_TRUE(allBytesAre(lease->slot(), 2));
        pool->dropCachedSlots();
        // Without poison the bytes of 2 stay in the freed slot, so the comparison is false on both
        // sides.
        EXPECT_EQ(allBytesAre(lease->slot(), BufferPool::poisonByte), poison);
    }
}

TEST(BufferPoolTest, ResetStatisticsIsRefusedWhileSlotsAreInUse) {
    auto pool = makePool(3, CachePolicy::leastRecentlyUsed());
    fill(*pool, region(idA))->release();
    auto lease = fill(*pool, region(idB));
    // The cached slot of A does not count as in use; only the lease of B blocks the reset, so the
    // text names one slot.
    EXPECT_EQ(pagerErrorOf([&] { pool->resetStatistics(); }),
              PagerError(PagerError::Configuration{
                  "resetStatistics with 1 slots still in use (filling 0, ready 0, leased 1)"}));
    EXPECT_EQ(pool->statistics().acquireCount, 2);
    lease->release();
    pool->resetStatistics();
    const auto stats = pool->statistics();
    EXPECT_EQ(stats.acquireCount, 0);
    EXPECT_EQ(stats.cacheAdmissionCount, 0);
    EXPECT_EQ(stats.peakInUseSlots, 0);
    // This peak restarts from the present number of cached slots, not from 0, because two slots
    // are still cached after the reset.
    EXPECT_EQ(stats.peakCachedSlots, 2);
    EXPECT_EQ(stats.census.cached, 2);
}

TEST(BufferPoolTest, DroppedLeaseThatWasNeverReleasedIsReported) {
    auto pool = makePool(2);
    fill(*pool, region(idA));  // handle dropped at once, slot stays leased
    EXPECT_EQ(pool->census().leased, 1);
    // An assertion that stops the test, because the next check indexes the first fault.
    ASSERT_EQ(pool->statistics().faults.size(), 1u);
    EXPECT_EQ(pool->statistics().faults[0],
              "slot 0: lease of region 1#0 at 0 +64 dropped with 1 holder(s) never released; the slot stays leased");

    // Released leases, and handles outliving a later lease of the same slot, report nothing.
    auto released = fill(*pool, region(idB));
    released->release();
    auto stale = fill(*pool, region(idB));
    stale->release();
    auto current = fill(*pool, region(idC));  // same slot, new lease
    // The slot is leased again under another handle at this point. The old handle must recognise
    // that the current holder is not its own, or it would report a fault for a lease that was
    // properly released.
    stale.reset();
    released.reset();
    EXPECT_EQ(pool->statistics().faults.size(), 1u);
    current->release();
}

TEST(BufferPoolTest, StatisticsJsonUsesFieldNames) {
    auto pool = makePool(2, CachePolicy::leastRecentlyUsed());
    fill(*pool, region(idA))->release();
    const auto stats = pool->statistics();
    const nlohmann::json json = stats;
    EXPECT_EQ(json.at("census"), nlohmann::json::parse(R"({"free":1,"filling":0,"ready":0,"leased":0,"cached":1})"));
    EXPECT_EQ(json.at("cachePolicyName"), "lru");
    EXPECT_EQ(json.at("budgetBytes"), 512);
    // Pins the number of top-level fields, so adding one to the statistics means changing this
    // count as well.
    EXPECT_EQ(json.size(), 19u);
    // Reading the JSON back must give an equal value, so writing and reading have to agree on each
    // field that equality compares.
    EXPECT_EQ(json.get<BufferPoolStatistics>(), stats);
}

}  // namespace
}  // namespace corvane
