/*
 * Worker threads contend for a pool with far fewer slots than threads, and its counters are
 * checked once they have all joined. In the first test a round looks its region up in the cache;
 * on a miss it acquires a slot, fills it, marks it ready and leases it, then two threads read the
 * bytes and each releases one hold. The second test exhausts the pool so that further acquisitions
 * block, then cancels it.
 */
#include "storage/pool/BufferPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Many producers and consumers over a small caching pool: every hold is given back exactly once,
// bytes written while filling are what every holder reads, and nothing leaks or faults.
TEST(BufferPoolConcurrencyTest, ManyThreadsOverASmallPoolNeverLoseOrDoubleReleaseASlot) {
    constexpr int threads = 8;
    constexpr int rounds = 400;
    constexpr std::int64_t slotBytes = 64;
    auto pool = BufferPool::create(BufferPoolConfiguration(3, slotBytes, 64, CachePolicy::leastRecentlyUsed(), true));
    std::atomic<int> mismatches{0};
    std::atomic<std::int64_t> filled{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Regions are private to a worker, so 8 * 5 = 40 of them compete for 3 slots, and
                // no two workers fill the same one.
                const RegionIdentity identity{static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(round % 5)};
                // Distinct for each region: t = 2, round = 8 gives 62 + 3 = 65, and the largest,
                // 217 + 4 = 221, still fits a byte.
                const auto value = static_cast<unsigned char>((t * 31 + round % 5) & 0xFF);
                auto lease = pool->leaseCached(identity);
                if (!lease) {
                    BufferSlot& slot = pool->acquire();
                    std::memset(slot.baseAddress(), value, slotBytes);
                    // Reached only on a miss; the slot goes back without being marked ready, so it
                    // is left out of filled.
                    if (round % 7 == 0) {  // an abandoned fill
                        pool->releaseUnleased(slot);
                        continue;
                    }
                    pool->markReady(slot, RegionDescriptor{identity, 0, slotBytes});
                    lease = pool->leaseReady(slot);
                    filled.fetch_add(1);
                }
                // A second holder on another thread reads the same bytes.
                lease->retain();
                // The extra hold is taken before this thread starts, so the worker's own release
                // cannot drop the last one while the reader is still reading.
                std::thread reader([&, lease] {
                    for (std::byte b : lease->bytes()) {
                        if (b != std::byte{value}) mismatches.fetch_add(1);
                    }
                    lease->release();
                });
                for (std::byte b : lease->bytes()) {
                    if (b != std::byte{value}) mismatches.fetch_add(1);
                }
                lease->release();
                // The reader refers to this round's value, so it must end before the round does.
                reader.join();
            }
        });
    }
    for (auto& worker : workers) worker.join();

    const auto stats = pool->statistics();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(stats.faults.empty()) << stats.faults.front();
    EXPECT_EQ(stats.census.inUse(), 0);
    EXPECT_EQ(stats.census.total(), 3);
    EXPECT_LE(stats.peakInUseSlots, 3);
    EXPECT_EQ(stats.cacheAdmissionCount, filled.load());
    // Abandoned rounds count too, since the lookup comes first: 8 * 400 = 3200.
    EXPECT_EQ(stats.cacheHitCount + stats.cacheMissCount, threads * rounds);
}

// Cancellation under load wakes every blocked acquisition with the reason; none keeps a slot.
TEST(BufferPoolConcurrencyTest, CancelWakesEveryWaiter) {
    auto pool = BufferPool::create(BufferPoolConfiguration(2, 16, 8, false, false));
    // These two acquisitions take both slots and never return them, so every later one must wait.
    pool->acquire();
    pool->acquire();
    constexpr int waiters = 6;
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            try {
                pool->acquire();
            } catch (const PagerError& error) {
                // Any other error, or an acquisition that succeeds, goes uncounted and fails the
                // final comparison.
                if (error == PagerError(PagerError::Cancelled{"shutdown"})) cancelled.fetch_add(1);
            }
        });
    }
    while (pool->waitingAcquireCount() < waiters) std::this_thread::sleep_for(1ms);
    pool->cancel("shutdown");
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cancelled.load(), waiters);
    // The slots taken at the start were neither marked ready nor released, so cancelling leaves
    // them filling.
    EXPECT_EQ(pool->census().filling, 2);
    EXPECT_EQ(pool->statistics().blockedAcquireCount, waiters);
}

}  // namespace
}  // namespace corvane
