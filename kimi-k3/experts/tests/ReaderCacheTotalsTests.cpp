// The per-layer totals of a reader cache (running counts and latency sums) against the full
// totals that copy every latency sample: the same figures, with open and closed readers.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "experts/readers/BoundedReaderCache.hpp"
#include "kimi-k3/experts/readers/ReaderCacheTotals.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

constexpr std::int64_t slotBytes = 4096;

class ReaderCacheTotalsTest : public ::testing::Test {
protected:
    // Three full slots, closed by the stream's destructor before the caller reads the path. The
    // byte pattern is not compared in these tests; the size matters, since region() can then ask
    // for index 0, 1 or 2.
    std::string file(const std::string& name) {
        std::string path = folder.file(name);
        std::ofstream out(path, std::ios::binary);
        for (std::int64_t i = 0; i < 3 * slotBytes; ++i) out.put(static_cast<char>(i * 5 + 1));
        return path;
    }

    std::shared_ptr<TileReader> lookup(BoundedReaderCache& cache, const std::string& path) {
        return cache.reader(path, ReaderContainer{path, nullptr}, owner);
    }

    // The slot index is the second half of the region's identity and, times slotBytes, its offset:
    // region(2, 1) covers bytes 4096 to 8191. An index above 2 would lie past the end of what
    // file() writes.
    static RegionDescriptor region(std::uint64_t source, std::int64_t index) {
        return {{source, static_cast<std::uint64_t>(index)}, static_cast<std::uint64_t>(index * slotBytes), slotBytes};
    }

    // Declared before owner, so the folder is destroyed after it.
    TemporaryFolder folder;
    ReaderOwner owner{BufferPool::create(BufferPoolConfiguration(8, slotBytes, 4096, false, false)),
                      TileReaderConfiguration{2, 2, false, std::nullopt, false}};
};

TEST_F(ReaderCacheTotalsTest, CountsWithoutSamplesAgreeWithTheFullTotalsAcrossAnEviction) {
    BoundedReaderCache cache(3);
    const std::string a = file("a"), b = file("b"), c = file("c"), d = file("d");
    lookup(cache, a)->acquireRegion(region(1, 0))->release();
    lookup(cache, a)->acquireRegion(region(1, 2))->release();
    lookup(cache, b)->acquireRegion(region(2, 1))->release();
    // Opened but never read, c fills the third place without adding a sample, so the next lookup
    // has to evict.
    lookup(cache, c);
    lookup(cache, d)->acquireRegion(region(4, 0))->release();  // closes a, the least recently used
    ASSERT_EQ(cache.evictionCount(), 1);

    const ReaderCacheTotals full = ReaderCacheTotals::of(cache);
    const ReaderCacheTotals counts = ReaderCacheTotals::countsOf(cache);
    // Two reads of a, one of b and one of d give 4 samples and 4 * 4096 = 16384 bytes; the two of
    // a come from a reader that is already closed.
    ASSERT_EQ(full.latencySamples.size(), 4U);
    EXPECT_TRUE(counts.latencySamples.empty());
    EXPECT_EQ(full.latencyNanoseconds,
              std::accumulate(full.latencySamples.begin(), full.latencySamples.end(), std::uint64_t{0}));
    EXPECT_EQ(counts.latencyNanoseconds, full.latencyNanoseconds);
    EXPECT_FALSE(counts.latencySumOverflowed);
    EXPECT_EQ(counts.bytesRead, 4U * slotBytes);
    EXPECT_EQ(counts.bytesRead, full.bytesRead);
    EXPECT_EQ(counts.readCount, full.readCount);
    EXPECT_EQ(counts.errorCount, full.errorCount);
}

TEST_F(ReaderCacheTotalsTest, AResetReaderStartsItsLatencySumAgain) {
    BoundedReaderCache cache(3);
    const auto reader = lookup(cache, file("a"));
    reader->acquireRegion(region(1, 0))->release();
    // A positive sum first, so that the zeros below show the effect of the reset.
    EXPECT_GT(reader->tally().latency.effectiveValue(), 0U);
    reader->resetStatistics();
    EXPECT_EQ(reader->tally().latency.effectiveValue(), 0U);
    EXPECT_EQ(ReaderCacheTotals::countsOf(cache).latencyNanoseconds, 0U);
}

}  // namespace
}  // namespace corvane
