// Chunked reads through a positional-read seam: chunk sizes at 16 KiB and 4 KiB pages, batching,
// interrupted and short reads, the first of two failures, the cancellation check; and the read
// timings' snapshots and summaries.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "deepseek-v41/artifact/DeepSeekV41ConcurrentRead.hpp"
#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

constexpr std::int64_t MiB = 1'048'576;
constexpr std::int64_t KiB = 1024;

using Read = DeepSeekV41ConcurrentRead;

// The byte a file of the seam holds at an offset.
std::uint8_t byteAt(off_t offset) { return static_cast<std::uint8_t>((offset * 131) >> 3); }

// A seam over a virtual file of `length` bytes that records each call's offset and thread.
struct VirtualFile {
    // The virtual file's size. A read starting at or past it returns 0, as at the end of a real
    // file.
    std::int64_t length = 0;
    // Guards the two lists below, which several reading threads append to.
    std::mutex lock;
    // In order of arrival, which with several workers need not be the order of the offsets.
    std::vector<off_t> offsets;
    std::vector<std::thread::id> threads;
    // Runs before the normal answer. A result of -2 means "not handled" and falls through to the
    // virtual file; any other value is returned as it is, with errno set by the override when it
    // returns -1.
    std::function<ssize_t(void*, std::size_t, off_t)> override;

    // The closure keeps a pointer to this object, so the file must stay in place for as long as
    // the environment is used.
    Read::Environment environment(ConcurrentQueue* queue = nullptr, std::int64_t pageSize = 16 * KiB) {
        Read::Environment env;
        env.pageSize = pageSize;
        env.queue = queue;
        // The descriptor is ignored, which is why the tests can pass 3 without opening anything.
        env.positionalRead = [this](int, void* destination, std::size_t count, off_t offset) -> ssize_t {
            {
                // Held only while the call is noted down. An override may wait for another
                // thread's read, and that read needs this lock to be recorded first.
                const std::lock_guard<std::mutex> held(lock);
                offsets.push_back(offset);
                threads.push_back(std::this_thread::get_id());
            }
            if (override) {
                const ssize_t result = override(destination, count, offset);
                if (result != -2) return result;
            }
            if (offset >= length) return 0;
            // A read that crosses the end is cut to what is left: 5000 bytes asked at offset 1000
            // of a 3000-byte file give 2000.
            const auto n =
                static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), length - offset));
            auto* bytes = static_cast<std::uint8_t*>(destination);
            // Each byte follows from its offset in the file (0, 16, 32, 49 for the first four), so
            // a chunk written to the wrong place shows up in the comparison.
            for (std::size_t i = 0; i < n; ++i) bytes[i] = byteAt(offset + static_cast<off_t>(i));
            return static_cast<ssize_t>(n);
        };
        return env;
    }
};

// Turns the outcome into one string to compare. A storage error gives its bare text and another
// standard exception gets a prefix, so the wrong kind of error cannot pass for the right one.
// Types outside std::exception are not caught.
std::string storageText(const std::function<void()>& body) {
    try {
        body();
    } catch (const StorageCoreError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no error";
}

TEST(V41ConcurrentRead, ChunkSizes) {
    struct Case {
        const char* name;
        std::int64_t length, depth, page, expected;
    };
    // The sizes fit one rule: the range over the depth, rounded up to a page and kept between 1
    // MiB and 4 MiB, with 4 MiB for depth 1 or less. A quarter of 10 MiB + 1 is just over 2621440,
    // so the next page boundary gives 2637824 with 16 KiB pages and 2625536 with 4 KiB pages. The
    // largest range shows that the rounding may not overflow.
    const Case cases[] = {
        {"10 MiB at depth 4", 10 * MiB, 4, 16 * KiB, 5 * MiB / 2},
        {"64 MiB at depth 4", 64 * MiB, 4, 16 * KiB, 4 * MiB},
        {"2 MiB at depth 8", 2 * MiB, 8, 16 * KiB, MiB},
        {"9 MiB at depth 2", 9 * MiB, 2, 16 * KiB, 4 * MiB},
        {"100 KiB at depth 8", 100 * KiB, 8, 16 * KiB, MiB},
        {"one byte", 1, 8, 16 * KiB, MiB},
        {"depth 1", 64 * MiB, 1, 16 * KiB, 4 * MiB},
        {"depth 0", 3, 0, 16 * KiB, 4 * MiB},
        {"odd share, 16 KiB pages", 10 * MiB + 1, 4, 16 * KiB, 2'637'824},
        {"odd share, 4 KiB pages", 10 * MiB + 1, 4, 4 * KiB, 2'625'536},
        {"largest range", INT64_MAX, 4, 16 * KiB, 4 * MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read::chunkBytes(c.length, c.depth, c.page), c.expected) << c.name;
    }
}

TEST(V41ConcurrentRead, ReadsWholeRangesInBatches) {
    ConcurrentQueue queue("v41-read-test", QoSClass::defaultClass, 4);
    struct Case {
        const char* name;
        std::int64_t offset, length, depth;
        std::size_t calls;
    };
    // The number of calls follows from the chunk size. 9 MiB makes chunks of 4, 4 and 1 MiB, three
    // calls at either depth, and 100 KiB fits in one chunk.
    const Case cases[] = {
        {"one byte", 7, 1, 8, 1},
        {"9 MiB at depth 2", 100, 9 * MiB, 2, 3},
        {"9 MiB sequential", 0, 9 * MiB, 1, 3},
        {"100 KiB at depth 8", 5, 100 * KiB, 8, 1},
    };
    for (const Case& c : cases) {
        VirtualFile file;
        // Far longer than any range read here, so no call is cut short and calls equal chunks.
        file.length = 64 * MiB;
        std::vector<std::uint8_t> destination(static_cast<std::size_t>(c.length));
        Read::read(3, "virtual", c.offset, c.length, destination.data(), c.depth, nullptr, file.environment(&queue));
        EXPECT_EQ(file.offsets.size(), c.calls) << c.name;
        bool equal = true;
        for (std::int64_t i = 0; i < c.length && equal; ++i) {
            equal = destination[static_cast<std::size_t>(i)] == byteAt(c.offset + i);
        }
        EXPECT_TRUE(equal) << c.name;
        // A range of one chunk is read on the calling thread and does not go through the queue.
        if (c.calls == 1) {
            EXPECT_EQ(file.threads.front(), std::this_thread::get_id()) << c.name;
        }
    }
}

TEST(V41ConcurrentRead, RepeatsInterruptedReadsAndContinuesPartialOnes) {
    VirtualFile file;
    file.length = MiB;
    std::atomic<int> calls{0};
    file.override = [&](void* destination, std::size_t count, off_t offset) -> ssize_t {
        const int call = calls++;
        // An interrupted call has moved nothing, so the same offset must be asked for again.
        if (call == 0) {
            errno = EINTR;
            return -1;
        }
        if (call == 1) {  // a partial read of 10 bytes
            auto* bytes = static_cast<std::uint8_t*>(destination);
            for (std::size_t i = 0; i < std::min<std::size_t>(count, 10); ++i)
                bytes[i] = byteAt(offset + static_cast<off_t>(i));
            return 10;
        }
        // From the third call on the virtual file answers, and gives the remaining 990 bytes at
        // once.
        return -2;
    };
    std::vector<std::uint8_t> destination(1000);
    Read::read(3, "virtual", 50, 1000, destination.data(), 1, nullptr, file.environment());
    // 50 is interrupted, 50 again brings 10 bytes, and 60 carries on after them.
    EXPECT_EQ(file.offsets, (std::vector<off_t>{50, 50, 60}));
    for (std::size_t i = 0; i < destination.size(); ++i) ASSERT_EQ(destination[i], byteAt(50 + static_cast<off_t>(i)));
}

TEST(V41ConcurrentRead, AReadReturningNothingMidRangeIsAShortTransferAtItsOffset) {
    VirtualFile file;
    file.length = 3000;
    std::vector<std::uint8_t> destination(5000);
    // The first call at offset 1000 returns the 2000 bytes up to the end of the file. The second
    // asks for the other 3000 at offset 3000 and gets 0, so the error names the offset and count
    // of that call and not those of the whole range.
    EXPECT_EQ(
        storageText([&] { Read::read(3, "virtual", 1000, 5000, destination.data(), 1, nullptr, file.environment()); }),
        "pread of 'virtual' at offset 3000 returned 0 of 3000 bytes");
}

TEST(V41ConcurrentRead, AFailingReadIsThePosixError) {
    VirtualFile file;
    file.length = MiB;
    file.override = [](void*, std::size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    std::vector<std::uint8_t> destination(100);
    // The expected text comes from the same factory that builds a POSIX error, so the test does
    // not depend on the system's wording for EIO.
    EXPECT_EQ(
        storageText([&] { Read::read(3, "virtual", 0, 100, destination.data(), 4, nullptr, file.environment()); }),
        StorageCoreError::posix("pread", "virtual", EIO).what());
}

TEST(V41ConcurrentRead, OfTwoFailingWorkersTheFirstWins) {
    ConcurrentQueue queue("v41-read-fail", QoSClass::defaultClass, 4);
    VirtualFile file;
    // 12 MiB at depth 3 makes three chunks of 4 MiB, at offsets 0, 4 MiB and 8 MiB, all in one
    // batch. Each plays its own part in the override.
    file.length = 64 * MiB;
    std::mutex lock;
    std::condition_variable changed;
    bool firstFailed = false;
    std::atomic<int> finishedOthers{0};
    file.override = [&](void*, std::size_t, off_t offset) -> ssize_t {
        if (offset == 0) {  // chunk 0 fails first
            {
                // The flag is set under the lock, so the waiting chunk either sees it at once or
                // is woken by the notification.
                const std::lock_guard<std::mutex> held(lock);
                firstFailed = true;
            }
            changed.notify_all();
            errno = EIO;
            return -1;
        }
        if (offset == 4 * MiB) {  // chunk 1 fails after it
            std::unique_lock<std::mutex> held(lock);
            // The predicate covers a notification sent before the wait began, and the limit keeps
            // the test from hanging if chunk 0 never runs.
            changed.wait_for(held, std::chrono::seconds(10), [&] { return firstFailed; });
            held.unlock();
            // The first worker records its failure only after its read has returned: give it that
            // moment, so this one is the second to fail and not merely the second to read.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // A different error number from chunk 0's, so the text shows which failure was kept.
            errno = ENOSPC;
            return -1;
        }
        ++finishedOthers;
        return -2;
    };
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(12 * MiB));
    EXPECT_EQ(storageText([&] {
                  Read::read(3, "virtual", 0, 12 * MiB, destination.data(), 3, nullptr, file.environment(&queue));
              }),
              StorageCoreError::posix("pread", "virtual", EIO).what());
    EXPECT_EQ(finishedOthers.load(), 1);  // the third chunk of the batch still finished
}

TEST(V41ConcurrentRead, ACheckFailingOnItsSecondCall) {
    ConcurrentQueue queue("v41-read-check", QoSClass::defaultClass, 4);
    // Not a standard exception, so it must reach the caller as thrown.
    struct Stop {};
    for (const bool twoBatches : {true, false}) {
        VirtualFile file;
        file.length = 64 * MiB;
        int checks = 0;
        const Read::CancellationCheck check = [&] {
            // The first call passes and the second throws, which shows where in the read the
            // second check falls.
            if (++checks == 2) throw Stop{};
        };
        // At depth 2, 9 MiB is chunks of 4 and 4 MiB and then 1 MiB in a second batch, so the
        // second check comes between the batches. 8 MiB is a single batch, so the second check
        // comes after the last byte is read and still ends the call with the exception.
        const std::int64_t length = twoBatches ? 9 * MiB : 8 * MiB;
        std::vector<std::uint8_t> destination(static_cast<std::size_t>(length));
        EXPECT_THROW(Read::read(3, "virtual", 0, length, destination.data(), 2, &check, file.environment(&queue)),
                     Stop);
        EXPECT_EQ(checks, 2);
        // Two reads in both cases: with 9 MiB the third chunk is never started.
        EXPECT_EQ(file.offsets.size(), 2u) << (twoBatches ? "stopped after the first batch" : "the whole range read");
    }
}

TEST(V41ExpertReadTimings, SnapshotsAndSummaries) {
    DeepSeekV41ExpertReadTimings timings;
    const auto start = timings.snapshot();
    timings.recordStartedRead();
    timings.recordStartedRead();
    const auto during = timings.snapshot();
    // A started read changes only the in-flight figures; the totals move when a read finishes.
    EXPECT_EQ(during.values, start.values);
    EXPECT_EQ(during.maxInFlight, 2);
    timings.recordFinishedRead(100, true);
    timings.recordFinishedRead(300, false);
    timings.addHeaderNanoseconds(4'000'000'000);
    timings.addPreadNanoseconds(2'000'000'000);
    timings.recordBatch(4, 2);
    // The current count returns to zero, while the highest count of 2 stays for the summaries.
    EXPECT_EQ(timings.inFlight(), 0);
    // A second argument of 0 leaves the totals undivided: 100 + 300 = 400 bytes, and 4000000000 ns
    // as 4 seconds.
    const DeepSeekV41ExpertReadTimings::Summary overZero = timings.summary(start, 0);
    EXPECT_EQ(overZero.reads, 2);
    EXPECT_EQ(overZero.bytes, 400);
    EXPECT_EQ(overZero.demandReads, 1);
    EXPECT_EQ(overZero.headerSeconds, 4);
    // With 4 the same totals are divided: 400 / 4 = 100 bytes and 2 s / 4 = 0.5 s. The highest
    // number in flight is a peak and is not divided.
    const DeepSeekV41ExpertReadTimings::Summary overFour = timings.summary(start, 4);
    EXPECT_EQ(overFour.bytes, 100);
    EXPECT_EQ(overFour.preadSeconds, 0.5);
    EXPECT_EQ(overFour.batchRequests, 1);
    EXPECT_EQ(overFour.adjacentInBatch, 0.5);
    EXPECT_EQ(overFour.maxInFlight, 2);
    const nlohmann::json coded = overFour;
    EXPECT_EQ(coded.size(), 11u);
    EXPECT_EQ(coded.get<DeepSeekV41ExpertReadTimings::Summary>(), overFour);
    nlohmann::json missing = coded;
    // Decoding needs every key: a summary without one is refused and not filled in with a default.
    missing.erase("batches");
    EXPECT_THROW((void)missing.get<DeepSeekV41ExpertReadTimings::Summary>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(V41ConcurrentRead, SeveralReadsAtOnceShareTheProcessQueue) {
    VirtualFile file;
    file.length = 64 * MiB;
    // One environment without a queue of its own, used by four threads at once; the seam's lock
    // keeps its lists whole.
    const Read::Environment environment = file.environment();
    std::vector<std::thread> readers;
    // Integers and not bools: each thread writes its own element, which a packed vector<bool>
    // would not allow without a race.
    std::vector<int> equal(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread's number is captured by value, because the loop changes it while the threads
        // run.
        readers.emplace_back([&, t] {
            // The ranges overlap and start 11 bytes off a page boundary. The last one ends at 21
            // MiB + 11, well inside the virtual file.
            const std::int64_t offset = t * 3 * MiB + 11;
            std::vector<std::uint8_t> destination(static_cast<std::size_t>(12 * MiB));
            Read::read(3, "virtual", offset, 12 * MiB, destination.data(), 3, nullptr, environment);
            bool same = true;
            // Compares a sample of the bytes. The step is 3 short of 4 KiB, so the position within
            // a page shifts from one sample to the next.
            for (std::size_t i = 0; i < destination.size() && same; i += 4093) {
                same = destination[i] == byteAt(offset + static_cast<off_t>(i));
            }
            equal[static_cast<std::size_t>(t)] = same ? 1 : 0;
        });
    }
    // Only after the joins may the results and the list of offsets be read without the lock.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(equal, (std::vector<int>{1, 1, 1, 1}));
    // Four readers with three chunks of 4 MiB each.
    EXPECT_EQ(file.offsets.size(), 12u);
}

}  // namespace
}  // namespace corvane
