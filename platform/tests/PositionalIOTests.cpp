/*
 * Checks reads and writes at explicit offsets on real files. A result pairs the bytes moved with
 * an error number, so a short count with error 0 means end of file.
 */
#include "platform/files/PositionalIO.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(PositionalIO, WritesAndReadsWholeRanges) {
    TemporaryFolder folder;
    const int fd = ::open(folder.file("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string text = "0123456789";
    // Ten bytes written at offset 5 leave a hole in front and make the file 15 bytes long.
    EXPECT_EQ(pwriteFull(fd, text.data(), text.size(), 5), (PositionalTransfer{10, 0}));

    char buffer[32] = {};
    // File offset 7 is index 2 of the text, so four bytes give "2345".
    EXPECT_EQ(preadFull(fd, buffer, 4, 7), (PositionalTransfer{4, 0}));
    EXPECT_EQ(std::string(buffer, 4), "2345");
    // A read past the end stops at end of file without an error.
    EXPECT_EQ(preadFull(fd, buffer, 32, 10), (PositionalTransfer{5, 0}));
    EXPECT_EQ(std::string(buffer, 5), "56789");
    EXPECT_EQ(preadFull(fd, buffer, 8, 100), (PositionalTransfer{0, 0}));
    ::close(fd);
}

TEST(PositionalIO, ReportsErrorsAndImpossibleOffsets) {
    char buffer[4];
    EXPECT_EQ(preadFull(-1, buffer, 4, 0), (PositionalTransfer{0, EBADF}));
    EXPECT_EQ(pwriteFull(-1, buffer, 4, 0), (PositionalTransfer{0, EBADF}));

    TemporaryFolder folder;
    const int fd = ::open(folder.file("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The end of this range would wrap past 64 bits.
    EXPECT_EQ(preadFull(fd, buffer, 4, UINT64_MAX - 1), (PositionalTransfer{0, EOVERFLOW}));
    // The start still fits a signed 64-bit offset, but start plus 4 is 2^63 + 2, beyond its
    // largest value.
    EXPECT_EQ(pwriteFull(fd, buffer, 4, (std::uint64_t{1} << 63) - 2), (PositionalTransfer{0, EOVERFLOW}));
    // Writing to a descriptor opened read-only fails with its error number.
    const int readOnly = ::open(folder.file("f").c_str(), O_RDONLY);
    EXPECT_EQ(pwriteFull(readOnly, buffer, 4, 0), (PositionalTransfer{0, EBADF}));
    ::close(readOnly);
    ::close(fd);
}

}  // namespace
}  // namespace corvane
