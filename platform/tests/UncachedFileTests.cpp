#include "platform/files/UncachedFile.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<unsigned char, FreeDeleter> alignedBytes(std::size_t count) {
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, count) != 0) return nullptr;
    return std::unique_ptr<unsigned char, FreeDeleter>(static_cast<unsigned char*>(memory));
}

// How many of the file's pages are in the page cache.
std::size_t residentPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const long page = ::sysconf(_SC_PAGESIZE);
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> resident(static_cast<std::size_t>((size + page - 1) / page));
    ::mincore(map, static_cast<std::size_t>(size), resident.data());
    ::munmap(map, static_cast<std::size_t>(size));
    ::close(fd);
    std::size_t count = 0;
    for (unsigned char r : resident) count += r & 1;
    return count;
}

class UncachedFileTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::string path = folder.file("data.bin");
};

TEST_F(UncachedFileTest, AlignedRequestsGoDirectOthersThroughTheCacheAndOut) {
    UncachedFile file = UncachedFile::createForWriting(path);
    if (!file.hasDirectTwin()) GTEST_SKIP() << "this filesystem offers no direct I/O";
    const DirectIOAlignment alignment = file.alignment();
    ASSERT_TRUE(alignment.supported());
    ASSERT_LE(alignment.offset, 4096u);

    auto buffer = alignedBytes(3 * 4096);
    for (std::size_t i = 0; i < 3 * 4096; ++i) buffer.get()[i] = static_cast<unsigned char>(i * 7);
    const UncachedTransfer aligned = file.write(buffer.get(), 8192, 0);
    EXPECT_EQ(aligned.transfer, (PositionalTransfer{8192, 0}));
    EXPECT_EQ(aligned.route, UncachedRoute::direct);

    const UncachedTransfer tail = file.write(buffer.get() + 8192, 10, 8192);
    EXPECT_EQ(tail.transfer, (PositionalTransfer{10, 0}));
    EXPECT_EQ(tail.route, UncachedRoute::cacheDropped);
    EXPECT_EQ(residentPages(path), 0u);

    // An aligned read past the end returns what is there, still directly.
    auto back = alignedBytes(3 * 4096);
    const UncachedTransfer whole = file.read(back.get(), 3 * 4096, 0);
    EXPECT_EQ(whole.transfer, (PositionalTransfer{8202, 0}));
    EXPECT_EQ(whole.route, UncachedRoute::direct);
    EXPECT_EQ(std::memcmp(back.get(), buffer.get(), 8202), 0);

    // Unaligned offset, length or buffer: the cached route, and the pages are dropped again.
    const UncachedTransfer shifted = file.read(back.get(), 100, 1);
    EXPECT_EQ(shifted.route, UncachedRoute::cacheDropped);
    EXPECT_EQ(std::memcmp(back.get(), buffer.get() + 1, 100), 0);
    EXPECT_EQ(file.read(back.get() + 1, 4096, 0).route, UncachedRoute::cacheDropped);
    EXPECT_EQ(file.read(back.get(), 4000, 0).route, UncachedRoute::cacheDropped);
    EXPECT_EQ(residentPages(path), 0u);

    EXPECT_EQ(file.counts(), (UncachedRouteCounts{2, 8192 + 8202, 4, 10 + 100 + 4096 + 4000}));
}

TEST_F(UncachedFileTest, ATenByteFileWorks) {
    UncachedFile file = UncachedFile::createForWriting(path);
    const char text[] = "0123456789";
    const UncachedTransfer written = file.write(text, 10, 0);
    EXPECT_EQ(written.transfer, (PositionalTransfer{10, 0}));
    EXPECT_EQ(written.route, UncachedRoute::cacheDropped);
    char back[10] = {};
    const UncachedTransfer read = file.read(back, 10, 0);
    EXPECT_EQ(read.transfer, (PositionalTransfer{10, 0}));
    EXPECT_EQ(std::memcmp(back, text, 10), 0);
    file.close();

    UncachedFile reader = UncachedFile::openForReading(path);
    if (reader.hasDirectTwin()) {
        auto page = alignedBytes(4096);
        const UncachedTransfer direct = reader.read(page.get(), 4096, 0);
        EXPECT_EQ(direct.transfer, (PositionalTransfer{10, 0}));
        EXPECT_EQ(direct.route, UncachedRoute::direct);
        EXPECT_EQ(std::memcmp(page.get(), text, 10), 0);
    }
}

TEST_F(UncachedFileTest, WorksOverABorrowedDescriptor) {
    ASSERT_EQ(UncachedFile::createForWriting(path).write("abcdefgh", 8, 0).transfer.bytes, 8u);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        UncachedFile file = UncachedFile::overDescriptor(fd);
        EXPECT_EQ(file.descriptor(), fd);
        char back[8] = {};
        EXPECT_EQ(file.read(back, 8, 0).transfer, (PositionalTransfer{8, 0}));
        EXPECT_EQ(std::string(back, 8), "abcdefgh");
        if (file.hasDirectTwin()) {
            auto page = alignedBytes(4096);
            EXPECT_EQ(file.read(page.get(), 4096, 0).route, UncachedRoute::direct);
            // The twin has the descriptor's access mode: a write through it fails.
            EXPECT_NE(file.write(page.get(), 4096, 0).transfer.errorNumber, 0);
        }
    }
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the borrowed descriptor must stay open";
    ::close(fd);
    EXPECT_THROW(UncachedFile::overDescriptor(fd), FileError);
}

TEST_F(UncachedFileTest, ServesSeveralThreadsAtOnce) {
    const std::size_t page = 4096;
    {
        UncachedFile writer = UncachedFile::createForWriting(path);
        auto content = alignedBytes(16 * page);
        for (std::size_t i = 0; i < 16 * page; ++i) content.get()[i] = static_cast<unsigned char>(i / page);
        ASSERT_EQ(writer.write(content.get(), 16 * page, 0).transfer.bytes, 16 * page);
    }
    const UncachedFile file = UncachedFile::openForReading(path);
    std::vector<std::thread> readers;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            auto buffer = alignedBytes(page + 1);
            for (std::size_t i = 0; i < 16; ++i) {
                // Even threads read into an aligned buffer (direct), odd ones into one shifted by a byte.
                unsigned char* into = buffer.get() + (t % 2);
                const UncachedTransfer read = file.read(into, page, i * page);
                if (read.transfer.bytes != page || into[0] != i) ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    const UncachedRouteCounts counts = file.counts();
    EXPECT_EQ(counts.directRequests + counts.cacheDroppedRequests, 64u);
    EXPECT_EQ(counts.directBytes + counts.cacheDroppedBytes, 64 * page);
    if (file.hasDirectTwin()) {
        EXPECT_EQ(counts.directRequests, 32u);
    }
}

TEST_F(UncachedFileTest, OpenFailuresAreFileErrors) {
    try {
        UncachedFile::openForReading(folder.file("absent"));
        FAIL() << "opened a missing file";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNoSuchFile());
    }
    EXPECT_EQ(uncachedRouteName(UncachedRoute::direct), "O_DIRECT");
    EXPECT_EQ(uncachedRouteName(UncachedRoute::cacheDropped), "POSIX_FADV_DONTNEED");
}

}  // namespace
}  // namespace corvane
