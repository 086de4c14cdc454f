/*
 * Stress tests that run a TileReader with several consumer threads over a pool of four slots
 * shared through the fixture. Consumers schedule regions ahead or simply acquire them, check the
 * bytes against a pattern derived from the file offset, and release their leases. Once the
 * consumers are joined and the reader closed, the tests look at what remains: free slots, pool
 * faults and registered pager threads. Counters touched by consumers are atomics and are asserted
 * on the main thread after the joins.
 */
#include "storage/reader/TileReader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/concurrency/ThreadRegistry.hpp"
#include "storage/tests/reader/TileReaderTestSupport.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kTile = 4096;
constexpr std::uint64_t kTiles = 64;

int pagerThreadCount() {
    int count = 0;
    for (const auto& record : ThreadRegistry::shared().snapshot()) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The registry is process-wide, so a reader left open elsewhere in the process would be
        // counted too.
        if (record.label.rfind("corvane.pager.", 0) == 0) ++count;
    }
    return count;
}

RegionDescriptor tile(std::uint64_t sourceID, std::uint64_t index) {
    return RegionDescriptor{{sourceID, index}, index * kTile, kTile};
}

class TileReaderConcurrencyTest : public ::testing::Test {
protected:
    TemporaryFolder directory{"corvane-tile-reader-"};
    // Built from directory, so it has to be declared after it.
    std::string path = testing::writePatternFile(directory, "tiles.bin", kTiles* kTile);
    std::shared_ptr<BufferPool> pool =
        BufferPool::create(BufferPoolConfiguration(4, kTile, 4096, CachePolicy::none(), true));
};

// Many consumers over a small pool: some schedule ahead, some only acquire; each lease is shared
// with a second holder on another thread. Every byte arrives intact and every slot comes back.
TEST_F(TileReaderConcurrencyTest, ManyConsumersSmallPool) {
    TileReaderConfiguration configuration;
    configuration.queueDepth = 4;
    configuration.readAhead = 2;
    auto reader = TileReader::openPath(path, configuration, pool);
    std::atomic<int> corrupt{0};
    std::vector<std::thread> consumers;
    for (std::uint64_t c = 0; c < 6; ++c) {
        consumers.emplace_back([&, c] {
            for (std::uint64_t round = 0; round < 3; ++round) {
                std::vector<RegionDescriptor> regions;
                // The source ID differs per consumer and round, so no two threads share an
                // identity. Consumer 1 takes tiles 1, 7, 13 and so on up to 61; the six strides
                // together cover each tile once per round.
                for (std::uint64_t i = c; i < kTiles; i += 6) regions.push_back(tile(c * 10 + round, i));
                if (c % 2 == 0) reader->schedule(regions);
                for (const auto& region : regions) {
                    auto lease = reader->acquireRegion(region);
                    // The second holder's reference is taken before its thread starts; otherwise
                    // the release below could end the lease while that thread is still comparing
                    // bytes.
                    lease->retain();
                    std::thread second([&, lease] {
                        if (!testing::matchesPattern(lease->bytes().data(), lease->bytes().size(), region.offset)) {
                            corrupt.fetch_add(1);
                        }
                        lease->release();
                    });
                    if (!testing::matchesPattern(lease->bytes().data(), lease->bytes().size(), region.offset)) {
                        corrupt.fetch_add(1);
                    }
                    lease->release();
                    second.join();
                }
            }
        });
    }
    for (auto& consumer : consumers) consumer.join();
    EXPECT_EQ(corrupt.load(), 0);
    const auto stats = reader->statistics();
    EXPECT_EQ(stats.errorCount, 0);
    // Three rounds over 64 tiles make 192 reads, since the pool caches nothing and no region is
    // read twice.
    EXPECT_EQ(stats.readCount, static_cast<std::int64_t>(3 * kTiles));
    reader->close();
    const auto poolStats = pool->statistics();
    EXPECT_EQ(poolStats.census.free, 4);
    EXPECT_TRUE(poolStats.faults.empty());
    EXPECT_LE(poolStats.peakInUseSlots, 4);
    EXPECT_EQ(pagerThreadCount(), 0);
}

// Stopping while consumers are busy: every consumer ends with a lease or a cancellation /
// shutdown error, no slot stays held and no reader thread survives.
TEST_F(TileReaderConcurrencyTest, StoppingUnderLoadLeavesNothingBehind) {
    for (const bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "cancel then close" : "close");
        TileReaderConfiguration configuration;
        configuration.queueDepth = 3;
        configuration.readAhead = 3;
        auto reader = TileReader::openPath(path, configuration, pool);
        std::atomic<bool> stopping{false};
        std::atomic<int> unexpected{0};
        std::atomic<int> leases{0};
        std::vector<std::thread> consumers;
        for (std::uint64_t c = 0; c < 5; ++c) {
            consumers.emplace_back([&, c] {
                for (std::uint64_t i = 0;; ++i) {
                    const auto region = tile(c, (i * 5 + c) % kTiles);
                    try {
                        // The neighbour scheduled here is collected much later: steps of 5 modulo
                        // 64 reach it after 13 iterations (65 = 64 + 1). Reads are therefore
                        // pending or ready but uncollected when the stop arrives.
                        if (i % 4 == 0) reader->schedule({region, tile(c, (i * 5 + c + 1) % kTiles)});
                        auto lease = reader->acquireRegion(region);
                        leases.fetch_add(1);
                        lease->release();
                    } catch (const PagerError& error) {
                        const bool expected = error.is<PagerError::Cancelled>() ||
                                              error.is<PagerError::RegionNotScheduled>() ||
                                              (error.is<PagerError::Configuration>() && stopping.load());
                        if (!expected || !stopping.load()) unexpected.fetch_add(1);
                        return;
                    }
                }
            });
        }
        while (leases.load() < 40) std::this_thread::sleep_for(1ms);
        // Set before the reader is stopped, so that an error seen while the flag is still false
        // counts as unexpected.
        stopping.store(true);
        if (cancelFirst) reader->cancel("run cancelled");
        // Closing comes before the joins because the consumer loops end only on an error.
        reader->close();
        for (auto& consumer : consumers) consumer.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_EQ(pagerThreadCount(), 0);
        EXPECT_EQ(pool->census().free, 4);
        EXPECT_TRUE(pool->statistics().faults.empty());
        // cancel() also cancels the pool, which both rounds share, so the mark is lifted at the
        // end of a round.
        pool->clearCancellation();
    }
}

}  // namespace
}  // namespace corvane
