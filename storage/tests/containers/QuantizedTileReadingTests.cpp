/*
 * Reads tile containers from real files in a temporary folder, through open by path and
 * readDescriptorLayout by descriptor. The fixture writes a valid header with a chosen file length,
 * and the tests compare the layout read back or the error thrown. They also fix who closes a
 * descriptor and how interrupted or short reads are continued.
 */
#include "storage/containers/QuantizedTileContainer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/tests/containers/ContainersIOFaults.hpp"
#include "storage/tests/containers/ContainersTestFiles.hpp"

namespace corvane {
namespace {

namespace QTC = QuantizedTileContainer;
using containers_test::IOFaults;
using containers_test::openDescriptorCount;
using containers_test::writeFile;

class QuantizedTileReadingTest : public ::testing::Test {
protected:
    // A small canonical container: one 278528-byte tile.
    QTC::Layout layout = QTC::validateGeometry({128, 4096, 32, 4, TileQuantMode::mxfp4}, 2, 9,
                                               TileContentKind::syntheticDeterministic, std::nullopt);
    TemporaryFolder folder{"corvane-tiles-"};
    // Built from folder, so it has to be declared after it: members are initialised in declaration
    // order.
    std::string path = folder.file("a.tiles");

    // A length under 16384 leaves just part of the header on disk.
    void writeContainer(std::uint64_t length) { writeFile(path, QTC::headerBytes(layout), length); }

    // The expected size comes before the actual one, as in TileContainerError::truncated.
    template <typename Call>
    void expectTruncated(Call call, std::uint64_t expected, std::uint64_t actual) {
        try {
            call();
            ADD_FAILURE() << "read";
        } catch (const TileContainerError& error) {
            EXPECT_EQ(error, TileContainerError::truncated(path, expected, actual));
        }
    }
};

TEST_F(QuantizedTileReadingTest, OpensCompleteAndLongerFiles) {
    writeContainer(layout.fileBytes());
    EXPECT_EQ(QTC::open(path), layout);
    writeContainer(layout.fileBytes() + 5);
    EXPECT_EQ(QTC::open(path), layout);
}

TEST_F(QuantizedTileReadingTest, ShortFilesAreTruncated) {
    writeContainer(layout.fileBytes() - 1);
    // With a whole header the error names the full container size; below 16384 bytes it can name
    // just the header size.
    expectTruncated([&] { QTC::open(path); }, layout.fileBytes(), layout.fileBytes() - 1);
    writeContainer(100);
    expectTruncated([&] { QTC::open(path); }, 16384, 100);
    writeContainer(0);
    expectTruncated([&] { QTC::open(path); }, 16384, 0);
}

TEST_F(QuantizedTileReadingTest, FailedOpenAndFailedRead) {
    try {
        QTC::open(folder.file("missing"));
        ADD_FAILURE();
    } catch (const StorageCoreError& error) {
        // A file that can't be opened is a StorageCoreError carrying errno, not a truncated
        // container.
        EXPECT_EQ(error, StorageCoreError::posix("open", folder.file("missing"), ENOENT));
    }
    // A read that fails counts as nothing read.
    expectTruncated([&] { QTC::readDescriptorLayout(-1, path); }, 16384, 0);
}

TEST_F(QuantizedTileReadingTest, DescriptorStaysOpenAndOpenClosesItsOwn) {
    writeContainer(layout.fileBytes());
    // Taken before any descriptor is opened, so the final comparison covers the test's own one and
    // those of both open calls, including the call that throws.
    const std::size_t before = openDescriptorCount();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QTC::readDescriptorLayout(fd, path), layout);
    // The second read must find the header again, so it can't depend on a file position left by
    // the first.
    EXPECT_EQ(QTC::readDescriptorLayout(fd, path), layout);  // still usable
    ::close(fd);

    EXPECT_EQ(QTC::open(path), layout);
    writeContainer(10);
    EXPECT_THROW(QTC::open(path), TileContainerError);
    EXPECT_EQ(openDescriptorCount(), before);
}

// An interrupted or partial header read is continued, never reported as a truncated file.
TEST_F(QuantizedTileReadingTest, InterruptedHeaderReadIsRetried) {
    writeContainer(layout.fileBytes());
    IOFaults faults;
    faults.interruptNext(2);
    EXPECT_EQ(QTC::open(path), layout);
    EXPECT_EQ(faults.interruptions(), 2);

    faults.shortenNextTo(1000);
    EXPECT_EQ(QTC::open(path), layout);
    // The last two entries show the shortened read: 1000 bytes arrive from offset 0, and the next
    // read resumes at 1000 instead of starting over.
    EXPECT_EQ(faults.offsets(), (std::vector<std::uint64_t>{0, 0, 1000}));
}

}  // namespace
}  // namespace corvane
