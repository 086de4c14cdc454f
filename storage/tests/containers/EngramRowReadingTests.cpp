#include "storage/containers/EngramRowPageContainer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/testing/EngramTestHeaders.hpp"
#include "storage/tests/containers/ContainersIOFaults.hpp"
#include "storage/tests/containers/ContainersTestFiles.hpp"

namespace corvane {
namespace {

namespace ERP = EngramRowPageContainer;
using containers_test::IOFaults;
using containers_test::openDescriptorCount;
using containers_test::writeFile;
using engram_test::AffineHeader;
using engram_test::Bytes;
using engram_test::FP8Header;

// Every byte of the page area is a function of its file offset.
std::uint8_t patternAt(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131 + offset / 251) & 0xff); }

Bytes partFile(Bytes header, std::uint64_t length) {
    header.resize(length);
    for (std::uint64_t at = 16384; at < length; ++at) header[at] = patternAt(at);
    return header;
}

Bytes expectedSlice(std::uint64_t fileOffset, std::int64_t length) {
    Bytes bytes;
    for (std::int64_t i = 0; i < length; ++i) bytes.push_back(patternAt(fileOffset + i));
    return bytes;
}

class EngramRowReadingTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"corvane-engram-"};
    std::string path = folder.file("part-0.engram");
    int fd = -1;

    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
    void openPart(const Bytes& bytes) {
        writeFile(path, bytes);
        if (fd >= 0) ::close(fd);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    ERP::Layout openFP8() {
        openPart(partFile(FP8Header{}.bytes(), 32768));
        return ERP::readLayout(fd, path);
    }

    template <typename Call>
    void expectError(Call call, const EngramContainerError& expected) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const EngramContainerError& error) {
            EXPECT_EQ(error, expected) << error.what();
        }
    }
};

TEST_F(EngramRowReadingTest, ReadsRowsInRequestOrderWithOneReadPerPage) {
    ERP::Layout layout = openFP8();
    const std::vector<std::uint64_t> rows{109, 100, 107, 101, 107};
    IOFaults faults;
    std::vector<ERP::Row> result = ERP::readRows(fd, path, layout, rows);
    EXPECT_EQ(faults.offsets(), (std::vector<std::uint64_t>{16384, 24576, 28672}));
    ASSERT_EQ(result.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        const ERP::RowLocation at = layout.location(rows[i]);
        EXPECT_EQ(result[i].row, rows[i]);
        EXPECT_EQ(result[i].values, expectedSlice(at.pageOffset + at.valueOffsetInPage, 1024));
        EXPECT_EQ(result[i].scales, expectedSlice(at.pageOffset + at.scaleOffsetInPage, 32));
    }
    EXPECT_EQ(ERP::readRow(fd, path, layout, 107), result[2]);
}

TEST_F(EngramRowReadingTest, ReadsAffineRows) {
    openPart(partFile(AffineHeader{}.bytes(), 77824));
    ERP::AffineLayout layout = ERP::readAffineLayout(fd, path);
    const std::vector<std::uint64_t> rows{199, 115};
    std::vector<ERP::AffineRow> result = ERP::readAffineRows(fd, path, layout, rows);
    ASSERT_EQ(result.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ERP::AffineRowLocation at = layout.location(rows[i]);
        EXPECT_EQ(result[i].packed, expectedSlice(at.pageOffset + at.packedOffsetInPage, 512));
        EXPECT_EQ(result[i].scales, expectedSlice(at.pageOffset + at.scaleOffsetInPage, 32));
        EXPECT_EQ(result[i].biases, expectedSlice(at.pageOffset + at.biasOffsetInPage, 32));
    }
    EXPECT_EQ(ERP::readAffineRow(fd, path, layout, 115), result[1]);
    EXPECT_EQ(ERP::openAffine(path), layout);
}

// A row cut out of a page the caller read is the row the reader reads; a page of another size, and
// a layout that places part of the row past its page, are refused.
TEST_F(EngramRowReadingTest, AffineRowsCutOutOfTheirPages) {
    openPart(partFile(AffineHeader{}.bytes(), 77824));
    const ERP::AffineLayout layout = ERP::readAffineLayout(fd, path);
    for (const std::uint64_t row : {std::uint64_t{115}, std::uint64_t{199}}) {
        SCOPED_TRACE(row);
        const Bytes page = expectedSlice(layout.location(row).pageOffset, layout.pageBytes);
        EXPECT_EQ(ERP::affineRowInPage(layout, row, page), ERP::readAffineRow(fd, path, layout, row));
        const Bytes shorter(page.begin(), page.end() - 1);
        EXPECT_THROW((void)ERP::affineRowInPage(layout, row, shorter), EngramContainerError);
    }
    ERP::AffineLayout spilling = layout;
    spilling.rowBiasBytes = spilling.pageBytes;  // the bias slice runs past the page
    const Bytes page = expectedSlice(layout.location(115).pageOffset, layout.pageBytes);
    expectError([&] { (void)ERP::affineRowInPage(spilling, 115, page); },
                EngramContainerError::geometryUnsupported("row 115 reaches outside its " +
                                                          std::to_string(layout.pageBytes) + "-byte page"));
}

TEST_F(EngramRowReadingTest, EmptyBatchTouchesNothing) {
    ERP::Layout layout = openFP8();
    IOFaults faults;
    EXPECT_TRUE(ERP::readRows(-1, path, layout, {}).empty());
    EXPECT_TRUE(faults.offsets().empty());
}

TEST_F(EngramRowReadingTest, BadRowFailsBeforeAnyRead) {
    ERP::Layout layout = openFP8();
    IOFaults faults;
    const std::vector<std::uint64_t> rows{100, 110, 99};
    expectError([&] { ERP::readRows(fd, path, layout, rows); }, EngramContainerError::rowOutOfRange(110, 100, 10));
    EXPECT_TRUE(faults.offsets().empty());
}

TEST_F(EngramRowReadingTest, FileLengthMustMatchExactly) {
    openPart(partFile(FP8Header{}.bytes(), 32769));
    expectError([&] { ERP::readLayout(fd, path); }, EngramContainerError::truncated(path, 32768, 32769));
    openPart(partFile(FP8Header{}.bytes(), 32767));
    expectError([&] { ERP::readLayout(fd, path); }, EngramContainerError::truncated(path, 32768, 32767));
    openPart(Bytes(16383, 0));
    expectError([&] { ERP::readLayout(fd, path); }, EngramContainerError::truncated(path, 16384, 16383));
    EXPECT_STREQ(EngramContainerError::truncated(path, 16384, 16383).what(),
                 ("engram part '" + path + "' is truncated: header describes 16384 bytes, file is 16383").c_str());
}

TEST_F(EngramRowReadingTest, EachReaderRefusesTheOtherVersion) {
    openPart(partFile(AffineHeader{}.bytes(), 77824));
    expectError([&] { ERP::readLayout(fd, path); }, EngramContainerError::unsupportedVersion(2));
    openPart(partFile(FP8Header{}.bytes(), 32768));
    expectError([&] { ERP::readAffineLayout(fd, path); }, EngramContainerError::unsupportedVersion(1));
}

TEST_F(EngramRowReadingTest, OpenClosesItsDescriptorOnEveryOutcome) {
    openPart(partFile(FP8Header{}.bytes(), 32768));
    const std::size_t before = openDescriptorCount();
    EXPECT_EQ(ERP::open(path).pageCount, 4u);
    EXPECT_THROW(ERP::openAffine(path), EngramContainerError);
    try {
        ERP::open(folder.file("missing"));
        ADD_FAILURE();
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error, StorageCoreError::posix("open", folder.file("missing"), ENOENT));
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(EngramRowReadingTest, ShrunkFileFailsWithShortTransfer) {
    ERP::Layout layout = openFP8();
    std::filesystem::resize_file(path, 28672 + 1000);
    const std::vector<std::uint64_t> rows{100, 109};
    try {
        ERP::readRows(fd, path, layout, rows);
        ADD_FAILURE();
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error, StorageCoreError::shortTransfer("pread", path, 28672 + 1000, 3096, 0));
    }
}

TEST_F(EngramRowReadingTest, FailedReadIsASystemError) {
    ERP::Layout layout = openFP8();
    try {
        ERP::readRow(-1, path, layout, 100);
        ADD_FAILURE();
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error, StorageCoreError::posix("pread", path, EBADF));
    }
}

// Interrupted and partial reads continue; neither the header nor a page is cut short.
TEST_F(EngramRowReadingTest, InterruptedReadsAreRetried) {
    openPart(partFile(FP8Header{}.bytes(), 32768));
    IOFaults faults;
    faults.interruptNext(3);
    ERP::Layout layout = ERP::readLayout(fd, path);
    EXPECT_EQ(faults.interruptions(), 3);
    faults.interruptNext(1);
    faults.shortenNextTo(100);
    ERP::Row row = ERP::readRow(fd, path, layout, 104);
    EXPECT_EQ(row.values, expectedSlice(20480 + 1024, 1024));
    EXPECT_EQ(faults.offsets(), (std::vector<std::uint64_t>{0, 20480, 20580}));
}

TEST_F(EngramRowReadingTest, HandMadeLayoutsAreRefusedBeforeReading) {
    ERP::Layout layout = openFP8();
    IOFaults faults;

    ERP::Layout farAway = layout;
    farAway.firstPageOffset = std::uint64_t{1} << 63;
    expectError(
        [&] { ERP::readRow(fd, path, farAway, 100); },
        EngramContainerError::malformedHeader("page offset 9223372036854775808 is not representable by this process"));

    ERP::Layout hugePages = layout;
    hugePages.pageBytes = std::int64_t{1} << 40;
    EXPECT_THROW(ERP::readRow(fd, path, hugePages, 100), EngramContainerError);

    ERP::Layout spilling = layout;
    spilling.rowScaleBytes = 2000;  // the scale slice runs past the page
    EXPECT_THROW(ERP::readRow(fd, path, spilling, 102), EngramContainerError);

    EXPECT_TRUE(faults.offsets().empty());
}

}  // namespace
}  // namespace corvane
