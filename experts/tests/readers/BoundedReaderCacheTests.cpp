/*
 * Checks a cache that keeps a limited number of file readers open and closes the least recently
 * used one to make room. The tests look readers up by path, through either a container description
 * or a caller's own opener, then inspect the order, the open and eviction counts, and the readers
 * they still hold. Closing a reader must return its pool slots and add its statistics to a retired
 * total, whose summing rules have a table of their own. Readers in a fixture test share one buffer
 * pool, so slots that are not given back show up in that pool's census.
 */
#include <gtest/gtest.h>

#include "experts/readers/BoundedReaderCache.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/StorageCoreError.hpp"

#include <fcntl.h>

#include <fstream>
#include <limits>
#include <stdexcept>

namespace corvane {
namespace {

// Also the length of every test region, so one region fills exactly one slot.
constexpr std::int64_t slotBytes = 4096;
constexpr std::int64_t slotCount = 8;

// Small container files and the pool and configuration their readers share.
class BoundedReaderCacheTest : public ::testing::Test {
protected:
    // Writes a file of three regions by default, enough for region indexes 0 to 2. The stream is
    // closed on return, so the contents are on disk before a reader opens the path.
    std::string file(const std::string& name, std::size_t bytes = 3 * slotBytes) {
        std::string path = folder.file(name);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7 + name.size()));
        return path;
    }

    // Looks a path up with no decoded source, so the reader takes its bytes directly from the
    // file.
    std::shared_ptr<TileReader> lookup(BoundedReaderCache& cache, const std::string& path) {
        return cache.reader(path, ReaderContainer{path, nullptr}, owner);
    }

    // Regions lie end to end: index 2 covers bytes 8192 to 12287, the last ones of a default file.
    static RegionDescriptor region(std::int64_t index) {
        return {{9, static_cast<std::uint64_t>(index)}, static_cast<std::uint64_t>(index * slotBytes), slotBytes};
    }

    TemporaryFolder folder;
    // One pool of eight slots serves all readers of a test, and each test gets a fresh one.
    ReaderOwner owner{BufferPool::create(BufferPoolConfiguration(slotCount, slotBytes, 4096, false, false)),
                      TileReaderConfiguration{2, 2, false, std::nullopt, false}};
};

struct LimitCase {
    std::int64_t given;
    std::int64_t kept;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.given << " -> " << c.kept; }

// Limits below three are raised to three; from three upwards they are kept as given.
class ReaderCacheLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReaderCacheLimitTest, LimitIsAtLeastThree) {
    EXPECT_EQ(BoundedReaderCache(GetParam().given).limit(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReaderCacheLimitTest,
                         ::testing::Values(LimitCase{-5, 3}, LimitCase{0, 3}, LimitCase{1, 3}, LimitCase{2, 3},
                                           LimitCase{3, 3}, LimitCase{4, 4}),
                         [](const auto& info) {
                             const auto given = info.param.given;
                             // Test names may not contain a minus sign, so -5 turns into
                             // "Minus5Becomes3".
                             return (given < 0 ? "Minus" + std::to_string(-given) : std::to_string(given)) + "Becomes" +
                                    std::to_string(info.param.kept);
                         });

TEST_F(BoundedReaderCacheTest, ClosesTheLeastRecentlyUsedReaderAtTheLimit) {
    BoundedReaderCache cache(3);
    const std::string a = file("a"), b = file("b"), c = file("c"), d = file("d");
    // Holding the pointers keeps the reader objects alive after the cache lets go of them, so
    // their closed descriptors can be inspected.
    const auto readerA = lookup(cache, a);
    const auto readerB = lookup(cache, b);
    lookup(cache, c);

    // B is read before it is evicted: its counts and samples must survive it.
    readerB->acquireRegion(region(1))->release();
    // A hit returns the same reader and makes it the most recent, changing the order from a, b, c
    // to b, c, a. That leaves b as the next to go, and the open count stays at 3.
    EXPECT_EQ(lookup(cache, a), readerA);
    EXPECT_EQ(cache.openCount(), 3);
    EXPECT_EQ(cache.evictionCount(), 0);

    lookup(cache, d);
    // Runs from least to most recently used; d was opened last and took the place of b.
    EXPECT_EQ(cache.order(), (std::vector<std::string>{c, a, d}));
    EXPECT_EQ(cache.readers().size(), 3u);
    EXPECT_FALSE(cache.readers().contains(b));
    // Eviction closes the file even though the test still owns the reader, so a holder cannot
    // count on it staying usable.
    EXPECT_EQ(readerB->fileDescriptor(), -1);
    EXPECT_NE(readerA->fileDescriptor(), -1);
    EXPECT_EQ(cache.evictionCount(), 1);
    EXPECT_EQ(cache.openCount(), 4);
    // The retired totals hold only what b did: one read of 4096 bytes with one latency sample.
    EXPECT_EQ(cache.retired().readCount, 1);
    EXPECT_EQ(cache.retired().bytesRead, static_cast<std::uint64_t>(slotBytes));
    EXPECT_EQ(cache.retired().latencySamples.size(), 1u);
}

TEST_F(BoundedReaderCacheTest, EvictionGivesBackSlotsOfRegionsNeverCollected) {
    BoundedReaderCache cache(3);
    const std::string a = file("a"), b = file("b"), c = file("c"), d = file("d");
    const auto readerA = lookup(cache, a);
    // Nothing ever acquires these three regions, so only closing the reader can free the slots
    // they take.
    readerA->schedule({region(0), region(1), region(2)});
    lookup(cache, b);
    lookup(cache, c);
    lookup(cache, d);  // closes A with its scheduled regions read or in flight
    EXPECT_EQ(readerA->fileDescriptor(), -1);
    // All eight slots must be free as soon as the lookup returns, including those of reads that
    // were in flight when a was closed. The other readers have scheduled nothing.
    EXPECT_EQ(owner.pool->census().free, slotCount);
}

// Room is made before the new file is opened. When that open fails, a is already closed and is not
// brought back: b and c remain, the eviction counts, and the failed open does not.
TEST_F(BoundedReaderCacheTest, OpenFailureAtTheLimitKeepsTheEviction) {
    BoundedReaderCache cache(3);
    const std::string a = file("a"), b = file("b"), c = file("c");
    lookup(cache, a);
    lookup(cache, b);
    lookup(cache, c);
    const std::string missing = folder.file("missing");
    EXPECT_THROW(lookup(cache, missing), StorageCoreError);
    EXPECT_EQ(cache.order(), (std::vector<std::string>{b, c}));
    EXPECT_EQ(cache.evictionCount(), 1);
    EXPECT_EQ(cache.openCount(), 3);

    // A caller-supplied opener's error reaches the caller unchanged too.
    EXPECT_THROW(cache.reader(a, []() -> std::shared_ptr<TileReader> { throw std::logic_error("refused"); }),
                 std::logic_error);
    // Only two of three places were taken, so this attempt had nothing to evict, and its failure
    // leaves no entry behind for a.
    EXPECT_EQ(cache.readers().size(), 2u);
    EXPECT_EQ(cache.openCount(), 3);
}

// The opener runs only on a miss. The second lookup finds the path and returns the first reader
// without calling it, so opens stays at 1.
TEST_F(BoundedReaderCacheTest, OpenerBuildsReadersOnDescriptorsItIsGiven) {
    BoundedReaderCache cache(4);
    const std::string a = file("a");
    int opens = 0;
    const auto open = [&] {
        ++opens;
        // The new reader is created on this descriptor rather than opening the path itself.
        const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
        return TileReader::create(fd, a, owner.configuration, owner.pool);
    };
    const auto first = cache.reader(a, open);
    EXPECT_EQ(cache.reader(a, open), first);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(first->acquireRegion(region(0))->bytes().size(), static_cast<std::size_t>(slotBytes));
}

TEST_F(BoundedReaderCacheTest, RetireAllClosesEveryReaderWithoutCountingEvictions) {
    BoundedReaderCache cache(3);
    // Retiring an empty cache must change nothing.
    cache.retireAll();
    EXPECT_EQ(cache.retired(), RetiredReaderStatistics{});

    const std::string a = file("a"), b = file("b");
    const auto readerA = lookup(cache, a);
    const auto readerB = lookup(cache, b);
    readerA->acquireRegion(region(0))->release();
    readerB->acquireRegion(region(2))->release();
    cache.retireAll();
    EXPECT_TRUE(cache.readers().empty());
    EXPECT_TRUE(cache.order().empty());
    EXPECT_EQ(readerA->fileDescriptor(), -1);
    EXPECT_EQ(readerB->fileDescriptor(), -1);
    // Closing everything on request is not an eviction, though the statistics are folded in the
    // same way.
    EXPECT_EQ(cache.evictionCount(), 0);
    EXPECT_EQ(cache.retired().readCount, 2);
    EXPECT_EQ(cache.retired().bytesRead, 2u * slotBytes);

    // The cache stays usable after being emptied. The path gets a new reader, and the open count
    // goes on from 2 to 3 rather than starting over.
    const auto again = lookup(cache, a);
    EXPECT_NE(again, readerA);
    EXPECT_EQ(cache.openCount(), 3);
}

// A decoded source whose every read fails, so that its reader reports failures.
class FailingSource final : public DecodedRangeSource {
public:
    // The text becomes the message of the exception, which lets a test tell which source failed
    // first.
    FailingSource(std::uint64_t stored, std::string text) : stored_(stored), text_(std::move(text)) {}
    // Large enough for regions 0 to 2, so a request for region 0 is within range and fails in the
    // read itself.
    std::uint64_t decodedBytes() const override { return 3 * slotBytes; }
    std::uint64_t storedBytes() const override { return stored_; }
    std::uint64_t readDecodedRange(std::int32_t, std::uint64_t, std::int64_t, std::byte*) override {
        throw std::runtime_error(text_);
    }

private:
    std::uint64_t stored_;
    std::string text_;
};

TEST_F(BoundedReaderCacheTest, FailuresOfClosedReadersAreFoldedFirstOneKept) {
    BoundedReaderCache cache(3);
    const std::string good = file("good"), bad = file("bad", 100), worse = file("worse", 100);
    // A reader without errors is retired as well and must not disturb the error count or the first
    // error.
    lookup(cache, good)->acquireRegion(region(0))->release();
    // Three files fit the limit of three, so nothing is folded until retireAll, which has to take
    // bad before worse for the first message to win.
    for (const auto& [path, text] : {std::pair{bad, std::string("first failure")}, {worse, "second failure"}}) {
        const auto reader =
            cache.reader(path, ReaderContainer{path, std::make_shared<FailingSource>(100, text)}, owner);
        EXPECT_ANY_THROW(reader->acquireRegion(region(0)));
    }
    cache.retireAll();
    EXPECT_EQ(cache.retired().errorCount, 2);
    ASSERT_TRUE(cache.retired().firstError.has_value());
    // Searches for the text instead of comparing it whole, so a reader may add context around the
    // source's message.
    EXPECT_NE(cache.retired().firstError->find("first failure"), std::string::npos);
}

// The readers to fold, in order, and the totals that depend on the case. The remaining totals
// follow from the number of readers.
struct FoldCase {
    std::string name;
    std::vector<TileReaderStatistics> readers;
    std::uint64_t bytesRead;
    bool overflowed;
    std::optional<std::string> firstError;
};

void PrintTo(const FoldCase& c, std::ostream* out) { *out << c.name; }

// Gives every reader the same fixed counts, two reads, one short read and half a second of
// waiting, so the expected sums are simple multiples. The error count follows from whether an
// error text is given.
TileReaderStatistics readerStatistics(std::uint64_t bytes, bool overflowed = false,
                                      std::optional<std::string> error = std::nullopt) {
    TileReaderStatistics statistics;
    statistics.readCount = 2;
    statistics.bytesRead = bytes;
    statistics.byteCountOverflowed = overflowed;
    statistics.shortReadCount = 1;
    statistics.errorCount = error ? 1 : 0;
    statistics.firstError = std::move(error);
    statistics.slotWaitSeconds = 0.5;
    return statistics;
}

constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();

class RetiredFoldTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(RetiredFoldTest, FoldsEveryReader) {
    RetiredReaderStatistics retired;
    std::vector<std::uint64_t> expectedSamples;
    std::uint64_t sample = 100;
    for (const auto& reader : GetParam().readers) {
        // Each reader brings its own pair of samples, 100 and 101, then 200 and 201, so a lost,
        // repeated or reordered pair is noticed.
        retired.fold(reader, {sample, sample + 1});
        expectedSamples.insert(expectedSamples.end(), {sample, sample + 1});
        sample += 100;
    }
    const auto count = static_cast<std::int64_t>(GetParam().readers.size());
    EXPECT_EQ(retired.bytesRead, GetParam().bytesRead);
    EXPECT_EQ(retired.byteCountOverflowed, GetParam().overflowed);
    EXPECT_EQ(retired.firstError, GetParam().firstError);
    EXPECT_EQ(retired.readCount, 2 * count);
    EXPECT_EQ(retired.shortReadCount, count);
    EXPECT_DOUBLE_EQ(retired.slotWaitSeconds, 0.5 * static_cast<double>(count));
    EXPECT_EQ(retired.latencySamples, expectedSamples);
}

// A byte sum that does not fit stays at the maximum and sets the flag: (maximum - 5) + 6 is one
// too many, and the next reader's 1 must not wrap it round. A reader that has itself overflowed
// has the same effect even with small numbers, so 1 + 2 becomes the maximum, and a later 0 does
// not clear it. For errors the earliest text is kept, even when the first reader had none.
INSTANTIATE_TEST_SUITE_P(
    Folds, RetiredFoldTest,
    ::testing::Values(
        FoldCase{"BytesAdd", {readerStatistics(10), readerStatistics(20)}, 30, false, std::nullopt},
        FoldCase{"SumPastTheMaximumSaturates",
                 {readerStatistics(maximum - 5), readerStatistics(6), readerStatistics(1)},
                 maximum,
                 true,
                 std::nullopt},
        FoldCase{
            "OverflowedReaderSaturates", {readerStatistics(1), readerStatistics(2, true)}, maximum, true, std::nullopt},
        FoldCase{
            "OverflowStaysAfterward", {readerStatistics(3, true), readerStatistics(0)}, maximum, true, std::nullopt},
        FoldCase{"FirstErrorFromALaterReader",
                 {readerStatistics(1), readerStatistics(1, false, "disk gone"), readerStatistics(1, false, "later")},
                 3,
                 false,
                 "disk gone"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
