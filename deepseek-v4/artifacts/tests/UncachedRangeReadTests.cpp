// Uncached range reads: whatever the range's alignment, the destination's and the slack around it,
// the requested bytes arrive exactly, nothing outside the destination and its slack is written,
// only the requested bytes are booked, and (where the file system offers direct I/O) no byte goes
// through the page cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include "deepseek-v4/artifacts/UnitRangeReads.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using deepseek_v4::rangeReadChunkBytes;

constexpr std::uint64_t payloadBytes = (10u << 20) + 300;  // not a whole number of blocks

// Gives each offset a value from 0 to 250 that reveals shifted data. The pattern repeats every 251
// bytes, which no block size divides into evenly: offset 0 holds 7 while offset 4096 holds 228, so
// a read that is off by one block fails at its first byte.
std::uint8_t payloadByteAt(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 31 + 7) % 251); }

// Writes the payload afresh for each test into a folder named after the process id, which keeps
// test processes running side by side apart. Tests read through the one descriptor and find the
// booked bytes in the one accounting object.
class UncachedRangeReads : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("v4-uncached-reads-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        path = (folder / "payload.bin").string();
        std::vector<char> bytes(payloadBytes);
        for (std::uint64_t i = 0; i < payloadBytes; ++i) bytes[i] = static_cast<char>(payloadByteAt(i));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the descriptor is opened for reading.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
    }
    void TearDown() override {
        ::close(descriptor);
        fs::remove_all(folder);
    }

    // Hands out a plain pointer to the fixture's accounting, so a context must not outlive the
    // fixture. Without a view the read still asks for the uncached route.
    deepseek_v4::RangeReadContext context(const UncachedFile* view = nullptr) {
        return deepseek_v4::RangeReadContext{.readAccounting = accounting.get(), .uncached = true, .view = view};
    }

    fs::path folder;
    std::string path;
    int descriptor = -1;
    std::shared_ptr<DeepSeekV4ReadAccounting> accounting = std::make_shared<DeepSeekV4ReadAccounting>();
};

const auto uncancelledRead = [] {};

enum class Destination {
    pageAligned,  // no slack
    misaligned,   // one byte past a page boundary, no slack
    slacked,      // slackedBuffer: the offset's phase, a page either side
};

struct RangeCase {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
    Destination destination;
};

class UncachedRangeCases : public UncachedRangeReads, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(UncachedRangeCases, TheRequestedBytesArriveAndNothingElseIsWritten) {
    const RangeCase& c = GetParam();
    // Bytes reserved on each side of the destination. Being two 4096-byte pages, the offset keeps
    // the buffer's page alignment, and the misaligned case then adds its single byte.
    constexpr std::uint64_t guard = 8192;
    constexpr std::uint8_t canary = 0xA5;
    std::uint8_t* data = nullptr;
    deepseek_v4::DestinationSlack slack;
    deepseek_v4::HostBuffer plain;
    deepseek_v4::SlackedBuffer slacked;
    std::uint8_t* guardedStart = nullptr;
    std::uint8_t* guardedEnd = nullptr;
    if (c.destination == Destination::slacked) {
        // A slacked buffer may be written on either side of the requested bytes, so the guard
        // pointers stay null and the canary check is skipped for it.
        slacked = deepseek_v4::slackedBuffer(nullptr, c.offset, c.length);
        data = slacked.data;
        slack = slacked.slack;
    } else {
        plain = deepseek_v4::pageAlignedBuffer(c.length + 2 * guard);
        std::memset(plain.get(), canary, c.length + 2 * guard);
        data = plain.get() + guard + (c.destination == Destination::misaligned ? 1 : 0);
        guardedStart = plain.get();
        guardedEnd = plain.get() + c.length + 2 * guard;
    }
    const UncachedFile view = UncachedFile::overDescriptor(descriptor, path);
    deepseek_v4::readRange(descriptor, path, static_cast<std::int64_t>(c.offset), static_cast<std::int64_t>(c.length),
                           data, uncancelledRead, context(&view), slack);
    for (std::uint64_t i = 0; i < c.length; ++i) {
        ASSERT_EQ(data[i], payloadByteAt(c.offset + i)) << "byte " << i;
    }
    if (guardedStart != nullptr) {
        for (std::uint8_t* p = guardedStart; p < data; ++p) ASSERT_EQ(*p, canary) << "before, at " << (data - p);
        for (std::uint8_t* p = data + c.length; p < guardedEnd; ++p) {
            ASSERT_EQ(*p, canary) << "after, at " << (p - data - c.length);
        }
    }
    // Only the requested length may be booked: a 60-byte range counts as 60, even though direct
    // I/O has to fetch whole blocks.
    EXPECT_EQ(accounting->snapshot().deterministicBytesRead, c.length);
    // The route is checked only where a direct descriptor could be had; elsewhere the bytes and
    // the booking are still verified above.
    if (view.hasDirectTwin()) {
        EXPECT_EQ(view.counts().cacheDroppedBytes, 0u);
        EXPECT_GT(view.counts().directBytes, 0u);
    }
}

// The small ranges are placed around 512-byte boundaries: 700 to 760 stays between 512 and 1024,
// while 500 to 530 crosses 512. The large ones span several chunks yet fit the payload: 1000 plus
// 9 MiB and 77 ends at 9438261, below 10486060. The last two end exactly at the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Ranges, UncachedRangeCases,
    ::testing::Values(RangeCase{"AlignedWholeBlocks", 16384, 65536, Destination::pageAligned},
                      RangeCase{"UnalignedBothEnds", 1000, 200000, Destination::pageAligned},
                      RangeCase{"UnalignedBothEndsSlacked", 1000, 200000, Destination::slacked},
                      RangeCase{"InsideOneBlock", 700, 60, Destination::pageAligned},
                      RangeCase{"InsideOneBlockSlacked", 700, 60, Destination::slacked},
                      RangeCase{"AcrossTwoBlocks", 500, 30, Destination::pageAligned},
                      RangeCase{"MisalignedDestination", 4096, 300000, Destination::misaligned},
                      RangeCase{"SeveralChunksUnaligned", 1000, (9u << 20) + 77, Destination::pageAligned},
                      RangeCase{"SeveralChunksSlacked", 1000, (9u << 20) + 77, Destination::slacked},
                      RangeCase{"SeveralChunksMisaligned", 3, (5u << 20) + 1, Destination::misaligned},
                      RangeCase{"UpToAnUnalignedEndOfFile", payloadBytes - 5000, 5000, Destination::pageAligned},
                      RangeCase{"UpToAnUnalignedEndOfFileSlacked", payloadBytes - 5000, 5000, Destination::slacked}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// The callback throws on its third call, so two chunks have been read and booked by then. The
// exact total also shows that an unaligned start does not shorten the first chunk in the
// accounting.
TEST_F(UncachedRangeReads, CancellationRunsBeforeEveryChunkOfAnUnalignedRange) {
    deepseek_v4::SlackedBuffer buffer = deepseek_v4::slackedBuffer(nullptr, 1000, 9u << 20);
    int calls = 0;
    const auto cancelThird = [&] {
        if (++calls == 3) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(
        deepseek_v4::readRange(descriptor, path, 1000, 9 << 20, buffer.data, cancelThird, context(), buffer.slack),
        std::runtime_error);
    EXPECT_EQ(accounting->snapshot().deterministicBytesRead, static_cast<std::uint64_t>(2 * rangeReadChunkBytes));
}

TEST_F(UncachedRangeReads, ARangePastTheEndIsAShortTransferAfterTheBytesThatExist) {
    // Starts 100 bytes before the end and asks for 400. The 100 that exist must be delivered and
    // booked before the shortfall is thrown.
    deepseek_v4::SlackedBuffer buffer = deepseek_v4::slackedBuffer(nullptr, payloadBytes - 100, 400);
    EXPECT_THROW(deepseek_v4::readRange(descriptor, path, static_cast<std::int64_t>(payloadBytes - 100), 400,
                                        buffer.data, uncancelledRead, context(), buffer.slack),
                 StorageCoreError);
    EXPECT_EQ(accounting->snapshot().deterministicBytesRead, 100u);
    for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(buffer.data[i], payloadByteAt(payloadBytes - 100 + i));
}

TEST_F(UncachedRangeReads, AViewOverAnotherDescriptorIsNotUsed) {
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    {
        // The view covers the same file through a different descriptor. A matching path is not
        // enough: its counters must stay at zero while the bytes still arrive. The inner scope
        // ends the view before that descriptor is closed.
        const UncachedFile view = UncachedFile::overDescriptor(other, path);
        deepseek_v4::HostBuffer buffer = deepseek_v4::pageAlignedBuffer(4096);
        deepseek_v4::readRange(descriptor, path, 512, 4096, buffer.get(), uncancelledRead, context(&view));
        EXPECT_EQ(view.counts(), UncachedRouteCounts{});
        EXPECT_EQ(buffer.get()[0], payloadByteAt(512));
    }
    ::close(other);
}

TEST(ReadBufferPool, ABufferGivenBackServesTheNextReadOfItsSizeUpToTheCap) {
    const auto pool = std::make_shared<deepseek_v4::ReadBufferPool>(3 * 4096);
    std::uint8_t* first = nullptr;
    {
        // Sizes are rounded up to whole pages, so 5000 bytes occupy 8192.
        deepseek_v4::ReadBuffer buffer(pool, 5000);  // two pages
        first = buffer.get();
        // release() turns the hand-back into a callback that the caller runs later. Until it runs,
        // the pool holds nothing, and the buffer's own destructor must not return the memory a
        // second time.
        const std::function<void()> giveBack = buffer.release();
        EXPECT_EQ(pool->keptBytes(), 0u);
        giveBack();
    }
    EXPECT_EQ(pool->keptBytes(), 8192u);
    {
        deepseek_v4::ReadBuffer other(pool, 4096);  // another size: fresh memory
        EXPECT_NE(other.get(), first);
        // 8000 also rounds up to 8192, so this request gets the first buffer back and the pool is
        // empty again.
        deepseek_v4::ReadBuffer same(pool, 8000);
        EXPECT_EQ(same.get(), first);
        EXPECT_EQ(pool->keptBytes(), 0u);
    }
    // Both came back: 4096 + 8192 bytes would pass the cap of 12288 only if a third buffer came.
    EXPECT_EQ(pool->keptBytes(), 12288u);
    {
        // The pool is full at 12288. One of these takes the kept 4096-byte buffer and the other
        // gets fresh memory. On the way back the first return fills the pool to 12288 again, and
        // the second would make 16384, so it is not kept.
        deepseek_v4::ReadBuffer third(pool, 100);
        deepseek_v4::ReadBuffer fourth(pool, 100);
    }
    EXPECT_EQ(pool->keptBytes(), 12288u);
}

TEST_F(UncachedRangeReads, PooledBuffersReadTheSameBytes) {
    const auto pool = std::make_shared<deepseek_v4::ReadBufferPool>();
    for (int round = 0; round < 2; ++round) {
        // The offset moves by 77 in the second round, which changes the expected value at every
        // position. Bytes left in a recycled buffer from the first round would therefore fail the
        // comparison.
        deepseek_v4::SlackedBuffer buffer = deepseek_v4::slackedBuffer(pool, 1000 + round * 77, 300000);
        deepseek_v4::readRange(descriptor, path, 1000 + round * 77, 300000, buffer.data, uncancelledRead, context(),
                               buffer.slack);
        for (std::uint64_t i = 0; i < 300000; ++i) ASSERT_EQ(buffer.data[i], payloadByteAt(1000 + round * 77 + i));
    }
    // Each round's buffer goes back to the pool when it leaves the loop body, so something must be
    // kept by now.
    EXPECT_GT(pool->keptBytes(), 0u);
}

}  // namespace
}  // namespace corvane
