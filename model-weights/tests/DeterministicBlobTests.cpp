/*
 * The tests write a file with a computable byte pattern, open it as a blob with a table of named
 * tensor entries, and read tensors through PlainBandReader. Two parameterized suites share the
 * fixture that makes the file: one compares successful reads with bytes recomputed from the
 * pattern, the other checks the exception type, its message and the byte counter after a failure.
 * The remaining tests use the blob without a tensor read, for its counter, its closing and an open
 * that fails.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/deterministic/DeterministicBlob.hpp"
#include "model-weights/deterministic/DeterministicTensorReader.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

// A blob file of 64 KiB whose byte at offset i is i mod 251.
class BlobFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.file("layer.blob");
        std::ofstream out(path, std::ios::binary);
        // Since 251 shares no factor with a power of two, a read misplaced by a page or block
        // shows different bytes: offset 4096 holds 80, not 0. The stream closes when SetUp
        // returns, so the bytes are written out before a test opens the file.
        for (std::size_t i = 0; i < fileBytes; ++i) out.put(static_cast<char>(i % 251));
    }

    // Bands are appended in list order, not sorted by offset. For {0, 40} and {999, 24} the result
    // is 64 bytes, and the 41st is 999 mod 251 = 246.
    static std::vector<unsigned char> expectedBytes(const std::vector<DeterministicBand>& bands) {
        std::vector<unsigned char> bytes;
        for (const DeterministicBand& band : bands) {
            for (std::uint64_t i = band.offset; i < band.offset + band.length; ++i) {
                bytes.push_back(static_cast<unsigned char>(i % 251));
            }
        }
        return bytes;
    }

    static constexpr std::size_t fileBytes = 65536;
    TemporaryFolder folder;
    std::string path;
};

struct ReadCase {
    std::string name;
    DeterministicBlobReads reads;
    DeterministicTensorEntry entry;
};

// GoogleTest prints a failing parameter through this operator, so the case shows by name.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class BlobRead : public BlobFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(BlobRead, GathersTheBandsInOrderAndCountsTheirBytes) {
    const ReadCase& c = GetParam();
    auto blob = DeterministicBlob::open(path, {{"t", c.entry}}, c.reads);
    // The five bytes noted here must vanish in the reset, or the count compared below would be
    // five too high.
    blob->noteBytesRead(5);
    blob->resetByteAccounting();
    RawTensor tensor = PlainBandReader().readTensor("t", *blob);
    EXPECT_EQ(tensor.rows(), c.entry.rows);
    EXPECT_EQ(tensor.cols(), c.entry.cols);
    // Only "F32" yields float32; the "F16" case expects bfloat16 as well.
    EXPECT_EQ(tensor.dtype(), c.entry.dtype == "F32" ? tensor::float32 : tensor::bfloat16);
    const std::vector<unsigned char> expected = expectedBytes(c.entry.bands);
    // A fatal check, because the memcmp below reads expected.size() bytes and would run past a
    // shorter tensor.
    ASSERT_EQ(static_cast<std::size_t>(tensor.byteCount()), expected.size());
    EXPECT_EQ(std::memcmp(tensor.data(), expected.data(), expected.size()), 0);
    EXPECT_EQ(blob->bytesRead(), expected.size());
    EXPECT_FALSE(blob->byteAccountingOverflowed());
}

// In each case the band lengths add up to rows × cols × element width: 4 × 8 × 4 = 128 for the
// first, 3 × 100 × 2 = 300 + 300 for the last.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlobRead,
    ::testing::Values(
        ReadCase{"OneFloat32Band", DeterministicBlobReads::cached, {"F32", 4, 8, {{100, 128}}}},
        ReadCase{"BFloat16Bands", DeterministicBlobReads::cached, {"BF16", 2, 16, {{0, 40}, {999, 24}}}},
        ReadCase{"OtherTypesReadAsBFloat16", DeterministicBlobReads::cached, {"F16", 1, 4, {{7, 8}}}},
        ReadCase{"UncachedAlignedBand", DeterministicBlobReads::uncached, {"F32", 16, 256, {{4096, 16384}}}},
        ReadCase{
            "UncachedUnalignedBands", DeterministicBlobReads::uncached, {"BF16", 3, 100, {{1, 300}, {5000, 300}}}}),
    [](const auto& info) { return info.param.name; });

// A null prepare leaves the blob as opened. The exception's type is checked through matches in
// every case, even when its text is not.
struct FailureCase {
    std::string name;
    std::string tensor;
    DeterministicTensorEntry entry;
    std::function<void(DeterministicBlob&)> prepare;
    std::function<bool(const std::exception&)> matches;
    std::string expected;  // what the failure says, with PATH for the blob's path; empty: not checked
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

class BlobReadFailure : public BlobFile, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BlobReadFailure, IsReportedAndNothingIsCountedForTheFailedBand) {
    const FailureCase& c = GetParam();
    auto blob = DeterministicBlob::open(path, {{"t", c.entry}});
    if (c.prepare) c.prepare(*blob);
    try {
        (void)PlainBandReader().readTensor(c.tensor, *blob);
        ADD_FAILURE() << "read succeeded";
    } catch (const std::exception& e) {
        EXPECT_TRUE(c.matches(e)) << e.what();
        if (!c.expected.empty()) {
            std::string expected = c.expected;
            // The folder exists only once SetUp has run, after the cases are built, so the real
            // path is put in here. Only the first PATH is replaced, and a message without one
            // stays as it is.
            if (const auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    // This holds for the band past the end too, where 8 of the 16 bytes do exist in the file.
    EXPECT_EQ(blob->bytesRead(), 0U);
}

// Casting a pointer gives null for another type, where casting a reference would throw.
bool isK3Error(const std::exception& e) { return dynamic_cast<const TinyK3Error*>(&e) != nullptr; }
bool isStorageError(const std::exception& e) { return dynamic_cast<const StorageCoreError*>(&e) != nullptr; }

// The shorter bands hold 8 + 4 = 12 of the 16 bytes that 2 × 2 float32 values need. The
// overflowing lengths, 4 plus the 64-bit maximum, would wrap to 3 if simply added. The band at
// 65528 asks for 16 bytes with 8 left before the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlobReadFailure,
    ::testing::Values(
        FailureCase{
            "UnknownName", "u", {"F32", 1, 1, {{0, 4}}}, nullptr, isK3Error, TinyK3Error::missingTensor("u").what()},
        FailureCase{"BandsShorterThanTheTensor",
                    "t",
                    {"F32", 2, 2, {{0, 8}, {8, 4}}},
                    nullptr,
                    isK3Error,
                    TinyK3Error::configuration("the bands of deterministic tensor 't' in " + std::string("PATH") +
                                               " do not hold its 16 bytes")
                        .what()},
        FailureCase{"BandsOverflowing",
                    "t",
                    {"F32", 1, 1, {{0, 4}, {0, std::numeric_limits<std::uint64_t>::max()}}},
                    nullptr,
                    isK3Error,
                    ""},
        FailureCase{"BandPastTheEnd",
                    "t",
                    {"F32", 1, 4, {{65536 - 8, 16}}},
                    nullptr,
                    isStorageError,
                    StorageCoreError::shortTransfer("pread", "PATH", 65528, 16, 8).what()},
        FailureCase{"ClosedBlob",
                    "t",
                    {"F32", 1, 1, {{0, 4}}},
                    [](DeterministicBlob& b) { b.close(); },
                    isStorageError,
                    StorageCoreError::posix("pread", "PATH", EBADF).what()}),
    [](const auto& info) { return info.param.name; });

TEST_F(BlobFile, ByteCountSaturatesAndStaysOverflowedUntilReset) {
    auto blob = DeterministicBlob::open(path, {});
    blob->noteBytesRead(std::numeric_limits<std::uint64_t>::max() - 1);
    // A plain 64-bit sum would wrap to 0 here; the counter stops at the maximum instead and raises
    // the flag.
    blob->noteBytesRead(2);
    EXPECT_EQ(blob->bytesRead(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(blob->byteAccountingOverflowed());
    blob->resetByteAccounting();
    blob->noteBytesRead(3);
    EXPECT_EQ(blob->bytesRead(), 3U);
    EXPECT_FALSE(blob->byteAccountingOverflowed());
}

TEST_F(BlobFile, ClosingTwiceIsHarmless) {
    auto blob = DeterministicBlob::open(path, {});
    EXPECT_FALSE(blob->isClosed());
    blob->close();
    blob->close();
    EXPECT_TRUE(blob->isClosed());
}

TEST(DeterministicBlob, AMissingFileIsAnOpenError) {
    try {
        (void)DeterministicBlob::open("/nonexistent/corvane/layer.blob", {});
        ADD_FAILURE() << "opened";
    } catch (const StorageCoreError& e) {
        // The whole error is compared, so the operation, the path and the errno must all agree.
        EXPECT_EQ(e, StorageCoreError::posix("open", "/nonexistent/corvane/layer.blob", ENOENT));
    }
}

}  // namespace
}  // namespace corvane
