/*
 * Functional tests of TileReader: validation, the read-ahead window, error mapping, cancellation,
 * closing, abandoning and statistics. Most run against a 131072-byte pattern file in which the
 * expected bytes follow from the offset, so a lease can be checked without a reference copy. Where
 * a decoded source is used, it stands between the file and the slot and can hold reads at a gate
 * or make them fail. The reader works on threads of its own, so tests first poll the pool's
 * census, the count of waiting consumers or the gate until the wanted state is reached, and only
 * then act. Slot counts are then compared to show that each path gives its slots back.
 */
#include "storage/reader/TileReader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/concurrency/ThreadRegistry.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/tests/reader/TileReaderTestSupport.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::PatternDecodedSource;

// Serves both as the default slot size and as the distance between tiles, so tile i starts at i *
// 8192 and the fixture's file holds tiles 0 to 15.
constexpr std::int64_t kSlotBytes = 8192;

// Without a cache policy a released slot becomes free at once, which the tests rely on when they
// compare census().free with the slot count. Tests about cached copies pass leastRecentlyUsed
// instead.
std::shared_ptr<BufferPool> makePool(std::int64_t slots, CachePolicy policy = CachePolicy::none(),
                                     std::int64_t slotBytes = kSlotBytes) {
    return BufferPool::create(BufferPoolConfiguration(slots, slotBytes, 4096, std::move(policy), false));
}

// Leaving the timeout out means that a read waits for a slot without limit, so a slot that is
// never returned shows up as a hanging test and not as an error.
TileReaderConfiguration config(std::int64_t queueDepth, std::int64_t readAhead, bool noCache = false,
                               std::optional<double> timeout = std::nullopt) {
    TileReaderConfiguration c;
    c.queueDepth = queueDepth;
    c.readAhead = readAhead;
    c.noCache = noCache;
    c.slotAcquireTimeout = timeout;
    return c;
}

// The identity and offset do not depend on the length. tile(2, 100) therefore names the same
// identity as tile(2), 0#2 at offset 16384, but covers 100 bytes instead of 8192, which is how the
// tests provoke range conflicts.
RegionDescriptor tile(std::uint64_t index, std::int64_t length = kSlotBytes, std::uint64_t sourceID = 0) {
    return RegionDescriptor{{sourceID, index}, index * static_cast<std::uint64_t>(kSlotBytes), length};
}

// Returns a copy of the expected exception so that the caller can compare it after the stack has
// unwound. Another std::exception is recorded as a failure and rethrown. When the body throws
// nothing there is no Error to return, so the helper itself throws to end the test.
template <typename Error, typename Body>
Error errorOf(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("nothing thrown");
}

// F_GETFD fails on a closed descriptor. The system hands out the lowest free number again, so the
// answer is meaningful only before anything else opens a file.
bool descriptorIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openReadOnly(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Call this while the lease is still held, since the bytes lie in the pool's slot. The region is
// compared as well, because matching bytes alone would not reveal a wrong identity or a short
// length.
void expectRegionBytes(const SlotLease& lease, const RegionDescriptor& region) {
    EXPECT_EQ(lease.region(), region);
    EXPECT_TRUE(testing::matchesPattern(lease.bytes().data(), lease.bytes().size(), region.offset)) << region.text();
}

// Returns once at least count threads are blocked in acquireRegion. Tests call it before opening a
// gate, closing or abandoning, so that the consumers are known to be waiting and not merely
// started.
void waitForConsumers(const TileReader& reader, std::int64_t count) {
    while (reader.waitingConsumerCount() < count) std::this_thread::sleep_for(1ms);
}

class TileReaderTest : public ::testing::Test {
protected:
    TemporaryFolder directory{"corvane-tile-reader-"};
    std::string path = testing::writePatternFile(directory, "tiles.bin", 16 * kSlotBytes);
};

// create() takes over the descriptor even when it throws, so the caller must not close it
// afterwards. The last case breaks both limits and shows that queueDepth is checked before
// readAhead.
TEST_F(TileReaderTest, RefusedConfigurationsCloseTheDescriptor) {
    struct Case {
        TileReaderConfiguration configuration;
        const char* message;
    } cases[] = {
        {config(0, 1), "queueDepth 0 is outside 1...8"},
        {config(9, 1), "queueDepth 9 is outside 1...8"},
        {config(1, 0), "readAhead must be at least 1"},
        {config(0, 0), "queueDepth 0 is outside 1...8"},
    };
    for (const auto& c : cases) {
        // A new descriptor for each case, because the refused create() has closed the previous
        // one.
        const int fd = openReadOnly(path);
        ASSERT_GE(fd, 0);
        const auto error = errorOf<PagerError>([&] { TileReader::create(fd, path, c.configuration, makePool(1)); });
        EXPECT_EQ(error, PagerError(PagerError::Configuration{c.message}));
        EXPECT_FALSE(descriptorIsOpen(fd));
    }
}

TEST_F(TileReaderTest, OpenFailuresAreStorageErrors) {
    const auto missing = directory.file("missing.bin");
    EXPECT_EQ(errorOf<StorageCoreError>([&] { TileReader::openPath(missing, config(1, 1), makePool(1)); }),
              StorageCoreError::posix("open", missing, ENOENT));
    // A negative descriptor is reported as a failed open with EBADF, in the same error type as a
    // missing file, so callers handle both in one way.
    const auto negative =
        errorOf<StorageCoreError>([&] { TileReader::create(-1, "x.bin", config(1, 1), makePool(1)); });
    EXPECT_EQ(negative, StorageCoreError::posix("open", "x.bin", EBADF));
}

TEST_F(TileReaderTest, DecodedSourceMustDescribeTheFileSize) {
    const std::uint64_t fileBytes = 16 * kSlotBytes;
    const int fd = openReadOnly(path);
    const auto error = errorOf<PagerError>([&] {
        // The first argument is the decoded length and the second the file size the source was
        // built for. Only the second is compared with the real file: 131073 against 131072 is
        // refused.
        TileReader::create(fd, path, config(1, 1), makePool(1), {},
                           std::make_shared<PatternDecodedSource>(1000, fileBytes + 1));
    });
    EXPECT_EQ(std::string(error.what()), "pager configuration rejected: '" + path + "' is " +
                                             std::to_string(fileBytes) + " B, its coded-region tables describe " +
                                             std::to_string(fileBytes + 1) + " B");
    EXPECT_FALSE(descriptorIsOpen(fd));

    // With equal sizes regions are checked against the decoded length, not the file's.
    auto reader = TileReader::openPath(path, config(1, 1), makePool(1, CachePolicy::none(), 4 * kSlotBytes), {},
                                       std::make_shared<PatternDecodedSource>(fileBytes * 4, fileBytes));
    EXPECT_EQ(reader->sourceBytes(), fileBytes * 4);
    // Starts at 393216 and ends at 425984, far past the file's 131072 bytes but inside the decoded
    // 524288. The region is 32768 bytes long, which is why this pool is given slots four times the
    // usual size.
    const RegionDescriptor beyondFile{{0, 1}, fileBytes * 3, 4 * kSlotBytes};
    auto lease = reader->acquireRegion(beyondFile);
    expectRegionBytes(*lease, beyondFile);
    lease->release();
    const auto stats = reader->statistics();
    // Stored bytes are what the source reports having taken from the file, here 16384, and are
    // counted apart from the 32768 bytes delivered.
    EXPECT_EQ(stats.storedBytesRead, std::optional<std::uint64_t>(2 * kSlotBytes));
    EXPECT_EQ(stats.bytesRead, 4u * kSlotBytes);
}

// The offset of UInt64.max also lies beyond the end of the source, yet the overflow is what gets
// reported: the sum has to be checked before it can be compared with the size. A region may end
// exactly at the end of the source: 131062 + 10 is 131072 and passes, while + 11 gives 131073 and
// is refused. schedule() and acquireRegion() must refuse with the same text.
TEST_F(TileReaderTest, RegionsAreValidatedInOrder) {
    auto reader = TileReader::openPath(path, config(1, 1), makePool(1));
    const std::uint64_t size = 16 * kSlotBytes;
    constexpr auto maxU64 = std::numeric_limits<std::uint64_t>::max();
    const RegionIdentity id{3, 4};
    struct Case {
        RegionDescriptor region;
        std::string text;  // empty: valid
    } cases[] = {
        {{id, 0, 0}, "region 3#4 at 0 +0 is invalid for a 131072-byte source: length must be positive"},
        {{id, 0, -5}, "region 3#4 at 0 +-5 is invalid for a 131072-byte source: length must be positive"},
        {{id, 0, kSlotBytes + 1}, "region 3#4 is 8193 bytes, slot size is 8192"},
        {{id, maxU64, 1},
         "region 3#4 at 18446744073709551615 +1 is invalid for a 131072-byte source: offset + length exceeds "
         "UInt64.max"},
        {{id, size - 10, 11},
         "region 3#4 at 131062 +11 is invalid for a 131072-byte source: end offset 131073 is beyond end of source"},
        {{id, size - 10, 10}, ""},
        {{id, 0, kSlotBytes}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region.text());
        if (c.text.empty()) {
            // Both valid cases use identity 3#4 with different ranges. This works because the
            // first is collected and released before the second is asked for, in a pool that keeps
            // no cached copies.
            reader->acquireRegion(c.region)->release();
            continue;
        }
        EXPECT_EQ(std::string(errorOf<PagerError>([&] { reader->schedule({c.region}); }).what()), c.text);
        EXPECT_EQ(std::string(errorOf<PagerError>([&] { reader->acquireRegion(c.region); }).what()), c.text);
    }
}

TEST(TileReaderOffTTest, RangesBeyondOffTAreRefused) {
    // A decoded source may claim more bytes than off_t can address; such ranges are refused.
    TemporaryFolder directory{"corvane-tile-reader-"};
    const auto path = testing::writePatternFile(directory, "small.bin", 100);
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    auto reader =
        TileReader::openPath(path, config(1, 1), makePool(1), {}, std::make_shared<PatternDecodedSource>(huge, 100));
    // Chosen to pass the other checks: 16 bytes fit the slot, and 2^63 + 16 neither overflows 64
    // bits nor exceeds the claimed length. Only the signed 64-bit off_t, which ends at 2^63 - 1,
    // rules it out.
    const RegionDescriptor region{{0, 0}, 1ULL << 63, 16};
    EXPECT_EQ(
        std::get<PagerError::InvalidRegion>(errorOf<PagerError>([&] { reader->schedule({region}); }).value()).reason,
        "range cannot be represented by pread's off_t");
}

TEST_F(TileReaderTest, ScheduledRegionsArriveWithTheirBytesOnBothCacheRoutes) {
    struct Case {
        bool noCache;
        std::uint64_t offsetShift;  // 0: page-aligned regions; otherwise unaligned ones
        std::int64_t queueDepth;
    } cases[] = {{false, 0, 1}, {true, 0, 4}, {true, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "noCache " << c.noCache << " shift " << c.offsetShift);
        // Atomic because the observer need not run on the test's thread.
        std::atomic<std::uint64_t> observed{0};
        auto reader = TileReader::openPath(path, config(c.queueDepth, 4, c.noCache), makePool(6),
                                           [&](std::uint64_t bytes) { observed.fetch_add(bytes); });
        std::vector<RegionDescriptor> regions;
        for (std::uint64_t i = 0; i < 12; ++i) {
            // With a shift of 3, region i starts at i * 8192 + 3 and is 8183 bytes long, so both
            // offset and length are unaligned while the region still stays within its own tile.
            regions.push_back(
                {{0, i}, i * kSlotBytes + c.offsetShift, kSlotBytes - 3 * static_cast<std::int64_t>(c.offsetShift)});
        }
        reader->schedule(regions);
        for (const auto& region : regions) {
            auto lease = reader->acquireRegion(region);
            expectRegionBytes(*lease, region);
            lease->release();
        }
        const auto stats = reader->statistics();
        const std::uint64_t total = 12 * static_cast<std::uint64_t>(regions[0].length);
        EXPECT_EQ(stats.readCount, 12);
        EXPECT_EQ(stats.bytesRead, total);
        EXPECT_EQ(observed.load(), total);
        EXPECT_EQ(stats.errorCount, 0);
        ASSERT_TRUE(stats.latency.has_value());
        EXPECT_EQ(stats.latency->sampleCount, 12);
        EXPECT_FALSE(stats.storedBytesRead.has_value());
        EXPECT_EQ(stats.uncachedRoutes.has_value(), c.noCache);
        if (c.noCache) {
            const auto& routes = *stats.uncachedRoutes;
            EXPECT_EQ(routes.directReadCount + routes.cacheDroppedReadCount, 12);
            EXPECT_EQ(routes.directBytes + routes.cacheDroppedBytes, total);
            // Whether direct reads are possible depends on the file system that holds the
            // temporary folder. The expectation is worked out from the file's own alignment, so
            // the test also holds where no direct descriptor can be had and all 12 reads take the
            // cache-dropping route.
            const auto file = UncachedFile::openForReading(path);
            const bool alignedShape =
                c.offsetShift == 0 && file.hasDirectTwin() && kSlotBytes % file.alignment().offset == 0;
            // Aligned requests bypass the cache; unaligned ones are served too, through the cache.
            EXPECT_EQ(routes.directReadCount, alignedShape ? 12 : 0);
        }
        reader->close();
        EXPECT_EQ(reader->pool()->census().free, 6);
    }
}

// Scheduling is not all or nothing: a conflict stops the list at the offending region, and those
// before it stay scheduled.
TEST_F(TileReaderTest, SchedulingTwiceMakesOneEntryAndAConflictKeepsEarlierRegions) {
    auto pool = makePool(4);
    auto reader = TileReader::openPath(path, config(1, 4), pool);
    reader->schedule({tile(0), tile(0), tile(1)});
    reader->schedule({tile(0)});
    // tile(1, 100) clashes with the scheduled 0#1, but tiles 2 and 3 come earlier in the list and
    // are kept. The refusal of tile(2, 100) below depends on that.
    const auto conflict = errorOf<PagerError>([&] { reader->schedule({tile(2), tile(3), tile(1, 100)}); });
    EXPECT_EQ(std::get<PagerError::InvalidRegion>(conflict.value()).reason,
              "identity is already assigned to a different byte range");
    // The acquisition of a differently sized region of a scheduled identity is refused too.
    EXPECT_EQ(
        std::get<PagerError::InvalidRegion>(errorOf<PagerError>([&] { reader->acquireRegion(tile(2, 100)); }).value())
            .reason,
        "identity is scheduled for a different byte range");
    for (std::uint64_t i = 0; i < 4; ++i) reader->acquireRegion(tile(i))->release();
    // One read for each of tiles 0 to 3. A second entry for the repeated tile 0 would have raised
    // the count.
    EXPECT_EQ(reader->statistics().readCount, 4);
}

TEST_F(TileReaderTest, ReadAheadWindowHoldsBackUntilCollectedButUrgentRegionsJumpIt) {
    auto pool = makePool(4);
    auto reader = TileReader::openPath(path, config(2, 1), pool);
    reader->schedule({tile(0), tile(1), tile(2)});
    while (pool->census().ready < 1) std::this_thread::sleep_for(1ms);
    // Gives the dispatcher time to overstep the window; without the pause the count below could be
    // right merely because it was taken too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool->statistics().acquireCount, 1);  // only A, although slots are free

    // C is acquired first: it jumps to the head and is read although A is still in flight.
    auto c = reader->acquireRegion(tile(2));
    expectRegionBytes(*c, tile(2));
    // An unscheduled region is read urgently too.
    auto x = reader->acquireRegion(tile(9));
    expectRegionBytes(*x, tile(9));
    // The three are tiles 0, 2 and 9. Tile 1 is still held back because tile 0 fills the window of
    // one until it is collected, after which the fourth slot is acquired.
    EXPECT_EQ(pool->statistics().acquireCount, 3);
    c->release();
    x->release();
    reader->acquireRegion(tile(0))->release();
    reader->acquireRegion(tile(1))->release();
    EXPECT_EQ(pool->statistics().acquireCount, 4);
}

TEST_F(TileReaderTest, FileThatShrinksGivesAShortReadAndFreesTheSlot) {
    auto pool = makePool(2);
    auto reader = TileReader::openPath(path, config(1, 1), pool);
    // Done after opening, so the reader still goes by the old size and lets tile 3 through. The
    // file now ends at 24676, which leaves 100 bytes from offset 24576.
    ASSERT_EQ(::truncate(path.c_str(), 3 * kSlotBytes + 100), 0);
    const auto region = tile(3);
    const auto error = errorOf<StorageCoreError>([&] { reader->acquireRegion(region); });
    EXPECT_EQ(error, StorageCoreError::shortTransfer("pread", path, region.offset, kSlotBytes, 100));
    EXPECT_EQ(std::string(error.what()), "pread of '" + path + "' at offset 24576 returned 100 of 8192 bytes");
    const auto stats = reader->statistics();
    EXPECT_EQ(stats.shortReadCount, 1);
    EXPECT_EQ(stats.errorCount, 1);
    EXPECT_EQ(stats.firstError, std::optional<std::string>(error.what()));
    // A failed read counts as an error only: it adds neither to readCount nor to the latency
    // samples.
    EXPECT_EQ(stats.readCount, 0);
    EXPECT_FALSE(stats.latency.has_value());
    // The slot must be back by the time the error reaches the consumer, so no polling is done
    // here.
    EXPECT_EQ(pool->census().free, 2);
    // Other regions carry on.
    reader->acquireRegion(tile(1))->release();
}

TEST_F(TileReaderTest, ReadErrorsBecomeReadFailedWithThePosixText) {
    const auto folder = directory.path();
    // A directory can be opened for reading, but pread on it fails with EISDIR, which gives a real
    // system error without a faulty disk.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto reader = TileReader::create(fd, folder, config(1, 1), makePool(1));
    // The region needs at least one byte of source. With a reported size of 0 it would be refused
    // by validation and never reach pread.
    if (reader->sourceBytes() < 1) GTEST_SKIP() << "the folder reports no size";
    const RegionDescriptor region{{5, 6}, 0, 1};
    const auto error = errorOf<PagerError>([&] { reader->acquireRegion(region); });
    EXPECT_EQ(error,
              PagerError(PagerError::ReadFailed{{5, 6}, StorageCoreError::posix("pread", folder, EISDIR).what()}));
    EXPECT_EQ(reader->statistics().shortReadCount, 0);
}

// A short transfer reaches the consumer as the StorageCoreError it was thrown as. Other exceptions
// are wrapped in a PagerError that names the region and keeps the original text.
TEST_F(TileReaderTest, DecodedReadFailuresAreMappedByKind) {
    const std::uint64_t fileBytes = 16 * kSlotBytes;
    const auto shortTransfer = StorageCoreError::shortTransfer("pread", path, 7, 100, 50);
    struct Case {
        const char* name;
        std::function<void()> failure;
        std::string expected;
        bool isShort;
    } cases[] = {
        // Each read throws an error of its own: exception objects are not shared between threads.
        {"short transfer passes unchanged", [&] { throw StorageCoreError::shortTransfer("pread", path, 7, 100, 50); },
         shortTransfer.what(), true},
        {"other storage error", [&] { throw StorageCoreError::posix("pread", path, EIO); },
         "read of region 0#1 failed: " + std::string(StorageCoreError::posix("pread", path, EIO).what()), false},
        {"any other error", [] { throw std::runtime_error("frame 3 is corrupt"); },
         "read of region 0#1 failed: frame 3 is corrupt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<PatternDecodedSource>(fileBytes, fileBytes);
        source->failure = c.failure;
        auto pool = makePool(1);
        auto reader = TileReader::openPath(path, config(1, 1), pool, {}, source);
        try {
            reader->acquireRegion(tile(1));
            ADD_FAILURE() << "read succeeded";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.expected);
            // The type is checked as well as the text, because callers tell a short transfer from
            // other failures by catching StorageCoreError.
            EXPECT_EQ(dynamic_cast<const StorageCoreError*>(&error) != nullptr, c.isShort);
        }
        const auto stats = reader->statistics();
        EXPECT_EQ(stats.shortReadCount, c.isShort ? 1 : 0);
        EXPECT_EQ(stats.errorCount, 1);
        EXPECT_FALSE(stats.storedBytesRead.has_value());
        EXPECT_EQ(pool->census().free, 1);
        // The source is handed the reader's own descriptor and does not open the file itself.
        EXPECT_EQ(source->lastDescriptor.load(), reader->fileDescriptor());
    }
}

TEST_F(TileReaderTest, TwoConsumersOfOneEntryGetOneLease) {
    const std::uint64_t fileBytes = 16 * kSlotBytes;
    auto source = std::make_shared<PatternDecodedSource>(fileBytes, fileBytes);
    // With the gate shut the read cannot finish before both consumers wait on the same entry;
    // otherwise the later one might find it already collected and start a read of its own.
    source->closeGate();
    auto reader = TileReader::openPath(path, config(1, 2), makePool(2), {}, source);
    reader->schedule({tile(0)});
    auto consume = [&] {
        try {
            auto lease = reader->acquireRegion(tile(0));
            lease->release();
            return std::string("lease");
        } catch (const PagerError& error) {
            return std::string(error.what());
        }
    };
    auto first = std::async(std::launch::async, consume);
    auto second = std::async(std::launch::async, consume);
    waitForConsumers(*reader, 2);
    source->openGate();
    std::vector<std::string> outcomes{first.get(), second.get()};
    // Either consumer may win, so the outcomes are sorted; "lease" comes before "region".
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"lease", "region 0#0 was never scheduled for reading"}));
    // Asking again after the region was collected starts a new read.
    reader->acquireRegion(tile(0))->release();
    // One call for the scheduled read and one for the repeated request. The consumer that lost
    // caused none.
    EXPECT_EQ(source->calls.load(), 2);
}

// A lease can go to only one consumer, but a failure is delivered to each one that was waiting.
TEST_F(TileReaderTest, TwoConsumersOfAFailedEntryBothGetTheFailureAndTheWindowStaysExact) {
    const std::uint64_t fileBytes = 16 * kSlotBytes;
    auto source = std::make_shared<PatternDecodedSource>(fileBytes, fileBytes);
    source->failure = [] { throw std::runtime_error("bad frame"); };
    source->closeGate();
    auto pool = makePool(3);
    auto reader = TileReader::openPath(path, config(1, 1), pool, {}, source);
    reader->schedule({tile(0)});
    auto consume = [&] {
        try {
            reader->acquireRegion(tile(0));
            return std::string("lease");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    auto first = std::async(std::launch::async, consume);
    auto second = std::async(std::launch::async, consume);
    waitForConsumers(*reader, 2);
    source->openGate();
    EXPECT_EQ(first.get(), "read of region 0#0 failed: bad frame");
    EXPECT_EQ(second.get(), "read of region 0#0 failed: bad frame");
    // The failed entry left the window exactly once: with readAhead 1 the next scheduled region
    // is dispatched, and the one after waits for it to be collected.
    source->failure = nullptr;
    reader->schedule({tile(1), tile(2)});
    while (pool->census().ready < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // One slot went to the failed tile 0 and one to tile 1. Had the failed entry been taken off
    // the window twice, tile 2 would have been dispatched too, making 3; had it stayed, tile 1
    // would never become ready and the loop above would not end.
    EXPECT_EQ(pool->statistics().acquireCount, 2);
    reader->acquireRegion(tile(1))->release();
    reader->acquireRegion(tile(2))->release();
}

TEST_F(TileReaderTest, CancelFailsQueuedRegionsButReadyOnesCanBeCollected) {
    auto pool = makePool(1);
    auto reader = TileReader::openPath(path, config(1, 2), pool);
    reader->schedule({tile(0), tile(1)});
    // A takes the only slot; the dispatcher then waits for a slot for B.
    while (pool->census().ready < 1 || pool->waitingAcquireCount() < 1) std::this_thread::sleep_for(1ms);
    // Cancelling also wakes the dispatcher from its wait inside the pool; tile 1 fails although
    // its turn had already come.
    reader->cancel("user stopped the run");
    const PagerError cancelled(PagerError::Cancelled{"user stopped the run"});
    EXPECT_TRUE(pool->isCancelled());
    auto a = reader->acquireRegion(tile(0));
    expectRegionBytes(*a, tile(0));
    a->release();
    EXPECT_EQ(errorOf<PagerError>([&] { reader->acquireRegion(tile(1)); }), cancelled);
    // Tile 5 was never scheduled, yet the answer is the cancellation and its reason, not a missing
    // schedule.
    EXPECT_EQ(errorOf<PagerError>([&] { reader->acquireRegion(tile(5)); }), cancelled);
    EXPECT_EQ(errorOf<PagerError>([&] { reader->schedule({tile(6)}); }), cancelled);
    reader->close();
    EXPECT_EQ(pool->census().free, 1);
}

TEST_F(TileReaderTest, CloseIsIdempotentReturnsHeldSlotsAndRefusesLaterWork) {
    auto pool = makePool(4, CachePolicy::leastRecentlyUsed());
    auto reader = TileReader::openPath(path, config(2, 3), pool);
    auto cached = reader->acquireRegion(tile(7));
    cached->release();  // now a cached copy in the pool
    reader->schedule({tile(0), tile(1), tile(2)});
    while (pool->census().ready < 3) std::this_thread::sleep_for(1ms);
    const int fd = reader->fileDescriptor();
    reader->close();
    reader->close();
    EXPECT_EQ(reader->fileDescriptor(), -1);
    EXPECT_FALSE(descriptorIsOpen(fd));
    // The three slots read ahead but not collected are free again. The cached copy of tile 7
    // belongs to the pool and outlives the reader.
    EXPECT_EQ(pool->census(), (SlotCensus{3, 0, 0, 0, 1}));
    // The two calls fail differently after close: an acquisition finds no entry for the region,
    // while scheduling is refused as such.
    EXPECT_EQ(errorOf<PagerError>([&] { reader->acquireRegion(tile(0)); }),
              PagerError(PagerError::RegionNotScheduled{{0, 0}}));
    EXPECT_EQ(errorOf<PagerError>([&] { reader->schedule({tile(0)}); }),
              PagerError(PagerError::Configuration{"schedule after shutdown"}));
    // A region the pool still holds cached is served after close.
    auto again = reader->acquireRegion(tile(7));
    expectRegionBytes(*again, tile(7));
    again->release();
}

// Tile 1 has no slot and no read under way, so no finishing read could ever wake its consumer;
// close() has to do it.
TEST_F(TileReaderTest, CloseWakesAConsumerWaitingOnAQueuedRegion) {
    auto pool = makePool(1);
    BufferSlot& held = pool->acquire();  // no slot for the reader
    auto reader = TileReader::openPath(path, config(1, 1), pool);
    reader->schedule({tile(0), tile(1)});
    while (pool->waitingAcquireCount() < 1) std::this_thread::sleep_for(1ms);  // dispatcher stuck on A
    // B becomes urgent but stays queued behind the dispatcher's wait for A's slot.
    auto consumer = std::async(std::launch::async, [&] {
        try {
            reader->acquireRegion(tile(1));
            return std::string("lease");
        } catch (const PagerError& error) {
            return std::string(error.what());
        }
    });
    waitForConsumers(*reader, 1);
    reader->close();
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << "the consumer was never woken";
    EXPECT_EQ(consumer.get(), "region 0#1 was never scheduled for reading");
    // This slot was taken from the pool directly and never became a lease, so the test has to give
    // it back. close() must manage without it, since it is returned only now.
    pool->releaseUnleased(held);
    EXPECT_EQ(pool->census().free, 1);
}

TEST_F(TileReaderTest, SlotTimeoutFailsOnlyThatRegion) {
    auto pool = makePool(1);
    BufferSlot& held = pool->acquire();
    auto reader = TileReader::openPath(path, config(1, 1, false, 0.02), pool);
    // With the only slot held, the acquisition gives up after 0.02 seconds. The time spent waiting
    // still goes into slotWaitSeconds although no read followed.
    const auto error = errorOf<PagerError>([&] { reader->acquireRegion(tile(0)); });
    ASSERT_TRUE(error.is<PagerError::TimedOut>()) << error.what();
    EXPECT_EQ(std::get<PagerError::TimedOut>(error.value()).operation, "BufferPool.acquire");
    auto stats = reader->statistics();
    EXPECT_EQ(stats.errorCount, 1);
    EXPECT_EQ(stats.firstError, std::optional<std::string>(error.what()));
    EXPECT_GE(stats.slotWaitSeconds, 0.02);
    pool->releaseUnleased(held);
    // The failed entry is gone, so the same region can be asked for again and succeeds once the
    // slot is free.
    reader->acquireRegion(tile(0))->release();
}

// schedule() does not look for cached copies, whereas acquireRegion() prefers one. The fresh read
// is therefore left uncollected and keeps its slot until the reader is closed.
TEST_F(TileReaderTest, ScheduledRegionHeldCachedIsReadAgainButTheCopyIsServed) {
    auto pool = makePool(3, CachePolicy::leastRecentlyUsed());
    auto reader = TileReader::openPath(path, config(1, 2), pool);
    reader->acquireRegion(tile(0))->release();
    reader->schedule({tile(0)});
    while (pool->census().ready < 1) std::this_thread::sleep_for(1ms);
    auto lease = reader->acquireRegion(tile(0));
    EXPECT_EQ(pool->statistics().cacheHitCount, 1);
    EXPECT_EQ(reader->statistics().readCount, 2);
    EXPECT_EQ(pool->census().ready, 1);  // the fresh read keeps its slot
    lease->release();
    reader->close();
    EXPECT_EQ(pool->census().ready, 0);

    // A cached copy of the identity with another range is handed back and refused.
    auto other = TileReader::openPath(path, config(1, 2), pool);
    // The pool still holds 0#0 as 8192 bytes, so a request for 100 bytes under that identity is
    // refused. The copy must go back to the cache, as the last check shows.
    const auto refused = errorOf<PagerError>([&] { other->acquireRegion(tile(0, 100)); });
    EXPECT_EQ(std::get<PagerError::InvalidRegion>(refused.value()).reason,
              "identity names cached bytes from a different range");
    EXPECT_TRUE(pool->holdsCachedRegion({0, 0}));
}

TEST_F(TileReaderTest, ThreadsCarryTheirLabelsAndLeaveAtClose) {
    auto countPagerThreads = [] {
        int count = 0;
        for (const auto& record : ThreadRegistry::shared().snapshot()) {
            if (record.label.rfind("corvane.pager.", 0) == 0) ++count;
        }
        return count;
    };
    // Three reader threads and one dispatcher make the four that are waited for below.
    auto reader = TileReader::openPath(path, config(3, 1), makePool(2));
    while (countPagerThreads() < 4) std::this_thread::sleep_for(1ms);  // threads register as they start
    std::vector<std::string> labels, kernelNames;
    for (const auto& record : ThreadRegistry::shared().snapshot()) {
        if (record.label.rfind("corvane.pager.", 0) != 0) continue;
        labels.push_back(record.label);
        kernelNames.push_back(record.kernelName);
        EXPECT_EQ(record.stackSize, TileReader::threadStackBytes);
        EXPECT_EQ(record.qos.requested, QoSClass::userInitiated);
    }
    // Registration order depends on how the threads are scheduled, so the names are compared
    // sorted.
    std::sort(labels.begin(), labels.end());
    std::sort(kernelNames.begin(), kernelNames.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"corvane.pager.dispatch", "corvane.pager.read.0",
                                                "corvane.pager.read.1", "corvane.pager.read.2"}));
    // Kernel names drop the "corvane." prefix. Linux keeps at most 15 characters: "pager.dispatch"
    // has 14, the full label 22.
    EXPECT_EQ(kernelNames,
              (std::vector<std::string>{"pager.dispatch", "pager.read.0", "pager.read.1", "pager.read.2"}));
    reader->close();
    EXPECT_EQ(countPagerThreads(), 0);
}

TEST_F(TileReaderTest, LatencySummaryMatchesTheSamplesAcrossResets) {
    auto reader = TileReader::openPath(path, config(2, 4), makePool(4));
    for (int round = 0; round < 3; ++round) {
        for (std::uint64_t i = 0; i < 5; ++i) reader->acquireRegion(tile(i + round))->release();
        const auto stats = reader->statistics();
        ASSERT_TRUE(stats.latency.has_value());
        EXPECT_EQ(stats.latency, LatencyStatistics::summarize(reader->latencySamplesNanoseconds()));
        // The counts are 5, 5 and 10: statistics are reset after the first round only, so the
        // third adds to the second. Tiles repeated between rounds are read anew because the pool
        // caches nothing.
        EXPECT_EQ(stats.latency->sampleCount, round == 1 ? 5 : 5 * (round == 0 ? 1 : 2));
        if (round == 0) reader->resetStatistics();
    }
    reader->resetStatistics();
    const auto cleared = reader->statistics();
    // A reset has to restore the default value in full, optional fields included.
    EXPECT_EQ(cleared, TileReaderStatistics{});
}

TEST_F(TileReaderTest, StatisticsJsonLeavesAbsentFieldsOut) {
    auto reader = TileReader::openPath(path, config(1, 1, true), makePool(1));
    reader->acquireRegion(tile(0))->release();
    const auto stats = reader->statistics();
    const nlohmann::json json = stats;
    EXPECT_FALSE(json.contains("firstError"));
    EXPECT_FALSE(json.contains("storedBytesRead"));
    EXPECT_TRUE(json.contains("latency"));
    EXPECT_EQ(json.at("uncachedRoutes").size(), 4u);
    EXPECT_EQ(json.get<TileReaderStatistics>(), stats);
    TileReaderStatistics plain;
    // The six fields that are not optional are written even when they are zero or false.
    EXPECT_EQ(nlohmann::json(plain).size(), 6u);
}

// Both byte totals share one overflow flag. Once it is set they stay at the maximum, so a wrapped
// or partial sum is never taken for a real one; the read count carries on normally.
TEST(TileReaderStatisticsTest, ByteTotalsSaturateTogether) {
    constexpr auto maxU64 = std::numeric_limits<std::uint64_t>::max();
    TileReaderStatistics s;
    s.bytesRead = maxU64 - 10;
    s.recordRead(5, std::nullopt);
    EXPECT_EQ(s.bytesRead, maxU64 - 5);
    EXPECT_FALSE(s.byteCountOverflowed);
    // The total stands at the maximum minus 5, so 6 more bytes overflow by one.
    s.recordRead(6, 3);  // bytesRead overflows: the stored total starts at the maximum
    EXPECT_TRUE(s.byteCountOverflowed);
    EXPECT_EQ(s.bytesRead, maxU64);
    EXPECT_EQ(s.storedBytesRead, maxU64);
    s.recordRead(1, 1);
    EXPECT_EQ(s.bytesRead, maxU64);
    EXPECT_EQ(s.storedBytesRead, maxU64);
    EXPECT_EQ(s.readCount, 3);

    TileReaderStatistics stored;
    stored.recordRead(10, 4);
    EXPECT_EQ(stored.storedBytesRead, std::optional<std::uint64_t>(4));
    stored.storedBytesRead = maxU64 - 1;
    stored.recordRead(10, 4);  // the stored total overflows: the flag is shared
    EXPECT_TRUE(stored.byteCountOverflowed);
    EXPECT_EQ(stored.storedBytesRead, maxU64);
    stored.recordRead(10, std::nullopt);
    // Three reads of 10 bytes would give only 30, but the overflow of the stored total pins this
    // one at the maximum too.
    EXPECT_EQ(stored.bytesRead, maxU64);

    TileReaderStatistics errors;
    errors.recordError("first");
    errors.recordError("second");
    EXPECT_EQ(errors.errorCount, 2);
    // The first error is kept because later ones are often its consequences; they only raise the
    // count.
    EXPECT_EQ(errors.firstError, std::optional<std::string>("first"));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(TileReaderTest, StageTimingsAccountForEveryDeliveredRead) {
    // A single reader thread makes the number of idle gaps predictable; with more threads it would
    // depend on how the reads are shared out.
    auto configuration = config(1, 2);
    configuration.recordStageTimings = true;
    auto reader = TileReader::openPath(path, configuration, makePool(3));
    std::vector<RegionDescriptor> regions;
    for (std::uint64_t i = 0; i < 6; ++i) regions.push_back(tile(i));
    reader->schedule(regions);
    for (const auto& region : regions) {
        auto lease = reader->acquireRegion(region);
        expectRegionBytes(*lease, region);
        lease->release();
    }
    // An unscheduled region read urgently passes through every stage too.
    reader->acquireRegion(tile(9))->release();

    const ReadStageTimings timings = reader->stageTimings();
    for (const auto* stage :
         {&timings.queueWait, &timings.slotWait, &timings.readerHandOff, &timings.disk, &timings.publish}) {
        ASSERT_TRUE(stage->has_value());
        // Six scheduled regions and one urgent region give seven samples in each of these stages.
        EXPECT_EQ((*stage)->sampleCount, 7);
    }
    // One reader thread: every read but its first follows an earlier one.
    ASSERT_TRUE(timings.readerIdle.has_value());
    EXPECT_EQ(timings.readerIdle->sampleCount, 6);
    // The urgent region's consumer was waiting before it was ready; others may have been.
    ASSERT_TRUE(timings.consumerWake.has_value());
    EXPECT_GE(timings.consumerWake->sampleCount, 1);
    EXPECT_LE(timings.consumerWake->sampleCount, 7);
    const nlohmann::json json = timings;
    EXPECT_TRUE(json.contains("disk"));

    reader->resetStatistics();
    // Resetting the statistics clears the stage samples as well, although they are fetched through
    // a separate call.
    EXPECT_EQ(reader->stageTimings(), ReadStageTimings{});
    reader->close();
}

TEST_F(TileReaderTest, StageTimingsAreAbsentUnlessAskedFor) {
    auto reader = TileReader::openPath(path, config(2, 2), makePool(3));
    reader->acquireRegion(tile(0))->release();
    // Stage timing is off by default. The reader still answers, with no stage filled in, and the
    // JSON is an empty object and not null.
    EXPECT_EQ(reader->stageTimings(), ReadStageTimings{});
    EXPECT_EQ(nlohmann::json(reader->stageTimings()), nlohmann::json::object());
    reader->close();
}

// Waits until every slot of the pool is free again.
void waitForFreePool(const BufferPool& pool) {
    while (pool.census().free != pool.slotCount()) std::this_thread::sleep_for(1ms);
}

TEST_F(TileReaderTest, AbandonedRegionsGiveTheirSlotsBackAndAreReadAgainWhenScheduledAgain) {
    // Two slots, no acquisition timeout: ready regions nobody takes would hold the pool forever.
    auto pool = makePool(2);
    auto reader = TileReader::openPath(path, config(2, 2), pool);
    const std::vector<RegionDescriptor> planned{tile(0), tile(1), tile(2), tile(3)};
    reader->schedule(planned);
    while (pool->census().ready != 2) std::this_thread::sleep_for(1ms);

    // At this point tiles 0 and 1 are ready and tiles 2 and 3 are held back by the window of two.
    // Abandoning has to free the slots of the first pair and drop the second pair before it takes
    // any.
    reader->abandon(planned);
    waitForFreePool(*pool);
    auto other = reader->acquireRegion(tile(9));
    expectRegionBytes(*other, tile(9));
    other->release();

    // Taken as a baseline so that the check below counts only reads made after rescheduling. Tile
    // 0 is read a second time, since its earlier bytes went with its slot.
    const std::int64_t readsBefore = reader->statistics().readCount;
    reader->schedule({tile(0), tile(3)});
    for (const auto& region : {tile(0), tile(3)}) {
        auto lease = reader->acquireRegion(region);
        expectRegionBytes(*lease, region);
        lease->release();
    }
    EXPECT_EQ(reader->statistics().readCount, readsBefore + 2);
    waitForFreePool(*pool);
}

TEST_F(TileReaderTest, AReadInProgressGivesItsSlotBackWhenItEndsAndItsWaiterFails) {
    auto source = std::make_shared<PatternDecodedSource>(16 * kSlotBytes, 16 * kSlotBytes);
    source->closeGate();
    auto pool = makePool(3);
    auto reader = TileReader::openPath(path, config(1, 3), pool, {}, source);
    reader->schedule({tile(0), tile(1), tile(2)});
    // Makes sure that tile 0 is inside a read and not merely queued, because the two cases give
    // their slot back in different ways.
    source->waitForReadsAtGate(1);

    std::optional<PagerError> waiterError;
    std::thread waiter([&] {
        try {
            reader->acquireRegion(tile(0))->release();
        } catch (const PagerError& error) {
            waiterError = error;
        }
    });
    waitForConsumers(*reader, 1);
    // Tile 7 was never scheduled and is passed over without an error.
    reader->abandon({tile(0), tile(1), tile(2), tile(7)});
    // Joined while the gate is still shut, which proves that the waiter is failed by abandon()
    // itself and not by the end of the read. The join also makes waiterError readable here without
    // a lock.
    waiter.join();
    ASSERT_TRUE(waiterError.has_value());
    EXPECT_EQ(*waiterError, PagerError(PagerError::RegionNotScheduled{tile(0).identity}));
    // The slot of tile 0 can return only after this, because the reader thread may write into it
    // until the read has ended.
    source->openGate();
    waitForFreePool(*pool);
    auto again = reader->acquireRegion(tile(1));
    expectRegionBytes(*again, tile(1));
    again->release();
}

TEST_F(TileReaderTest, AbandoningADeliveredOrUnknownRegionChangesNothing) {
    auto pool = makePool(2);
    auto reader = TileReader::openPath(path, config(1, 1), pool);
    auto lease = reader->acquireRegion(tile(4));
    // Tile 4 has left the reader with its lease and tile 5 was never known. A lease belongs to its
    // holder, so its bytes must stay valid until the holder releases it.
    reader->abandon({tile(4), tile(5)});
    expectRegionBytes(*lease, tile(4));
    EXPECT_EQ(pool->census().leased, 1);
    lease->release();
    waitForFreePool(*pool);
}

}  // namespace
}  // namespace corvane
