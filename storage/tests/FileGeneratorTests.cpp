/*
 * Checks the writing of test files with seeded content. A request is validated, then written chunk
 * by chunk, and the result reports the chunk size used and how many bytes took the direct or the
 * cache-dropping route. The tests compare the files with DeterministicContent, read one back
 * through UncachedFile, and check the errors for paths that can't be opened or written. Because
 * direct I/O depends on the file system, exact route counts are expected only where the route is
 * certain.
 */
#include "storage/content/FileGenerator.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

// Reads through the ordinary cached path, independent of the uncached code under test. A file that
// can't be opened gives an empty vector, which then fails the comparison.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Turns the outcome into text so that one table can hold both accepted and refused requests; other
// kinds of exception pass through and fail the test.
std::string generatorRefusal(const FileGenerationRequest& request) {
    try {
        request.validate();
    } catch (const StorageCoreError& error) {
        return error.what();
    }
    return "accepted";
}

TEST(FileGenerator, ValidationInOrder) {
    const std::int64_t gib = FileGenerator::maximumChunkBytes;
    struct Row {
        FileGenerationRequest request;
        std::string outcome;
    };
    // Rows give path, size, seed and chunk. The first breaks three rules at once and must report
    // the path, the second breaks two and must report the size, which fixes the order of the
    // checks.
    const Row rows[] = {
        {{"", 0, 1, 0}, "invalid argument: --path is required"},
        {{"p", 0, 1, 0}, "invalid argument: --size must be greater than zero"},
        {{"p", 1, 1, 0}, "invalid argument: --chunk must be greater than zero"},
        {{"p", 1, 1, -5}, "invalid argument: --chunk must be greater than zero"},
        {{"p", 1, 1, gib + 1}, "invalid argument: --chunk of 1.0 GiB exceeds the 1.0 GiB limit"},
        {{"p", 1, 1, 3 * gib}, "invalid argument: --chunk of 3.0 GiB exceeds the 1.0 GiB limit"},
        {{"p", 1, 1, gib}, "accepted"},
        {{"p", 1, 1, 1}, "accepted"},
    };
    for (const Row& row : rows) EXPECT_EQ(generatorRefusal(row.request), row.outcome);
}

TEST(FileGenerator, TenByteFileUsesATenByteChunk) {
    TemporaryFolder folder;
    const FileGenerationRequest request{folder.file("ten.bin"), 10, 42, FileGenerator::defaultChunkBytes};
    const FileGenerationResult result = FileGenerator::generate(request);
    EXPECT_EQ(result.path, request.path);
    EXPECT_EQ(result.sizeBytes, 10u);
    EXPECT_EQ(result.seed, 42u);
    // The chunk is cut down to the file's size, so a small file doesn't need a buffer of the
    // default size.
    EXPECT_EQ(result.chunkBytes, 10);
    EXPECT_GE(result.elapsedSeconds, 0.0);
    // Ten bytes never meet a direct-I/O alignment: the cached route served them.
    EXPECT_EQ(result.writeRoutes, (UncachedRouteCounts{0, 0, 1, 10}));
    EXPECT_EQ(fileBytes(request.path), DeterministicContent::bytes(42, 0, 10));
}

TEST(FileGenerator, ShortLastChunkAndProgress) {
    TemporaryFolder folder;
    // Three whole chunks and a rest of 100 bytes, 196708 in all, so four writes.
    const std::uint64_t size = 3 * 65536 + 100;
    const FileGenerationRequest request{folder.file("f.bin"), size, 7, 65536};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    const auto result = FileGenerator::generate(
        request, [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); });
    // Progress is cumulative and comes once per chunk; the last call has done equal to total.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{
        {65536, size}, {131072, size}, {196608, size}, {size, size}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(result.chunkBytes, 65536);
    // Only the sums are fixed: which route serves the whole chunks depends on the file system
    // under the temporary folder.
    EXPECT_EQ(result.writeRoutes.directBytes + result.writeRoutes.cacheDroppedBytes, size);
    EXPECT_EQ(result.writeRoutes.directRequests + result.writeRoutes.cacheDroppedRequests, 4u);
    const auto bytes = fileBytes(request.path);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(DeterministicContent::verify(bytes.data(), bytes.size(), 7, 0).isExact());
}

TEST(FileGenerator, ReplacesAnExistingLongerFile) {
    TemporaryFolder folder;
    const std::string path = folder.file("f.bin");
    // Without truncation, 4900 of these characters would remain behind the 100 new bytes.
    std::ofstream(path) << std::string(5000, 'x');
    FileGenerator::generate({path, 100, 1, 4096});
    EXPECT_EQ(fileBytes(path), DeterministicContent::bytes(1, 0, 100));
}

TEST(FileGenerator, ReadsBackUncachedAndVerifies) {
    TemporaryFolder folder;
    const std::uint64_t size = 1 << 20;
    const FileGenerationRequest request{folder.file("f.bin"), size + 10, 99, 256 * 1024};
    const auto result = FileGenerator::generate(request);

    UncachedFile file = UncachedFile::openForReading(request.path);
    // Where direct I/O is available, the four whole chunks go that way and only the 10-byte tail
    // doesn't, hence exactly 1 MiB.
    if (file.hasDirectTwin()) {
        EXPECT_EQ(result.writeRoutes.directBytes, size);
    }
    AlignedBuffer buffer(256 * 1024);
    DeterministicContent::Verification verification;
    for (std::uint64_t offset = 0; offset < request.sizeBytes; offset += 256 * 1024) {
        // The last read asks for a full 256 KiB but gets 10 bytes. The request itself stays
        // aligned, so it can still take the direct route.
        const UncachedTransfer read = file.read(buffer.pointer(), 256 * 1024, offset);
        ASSERT_EQ(read.transfer.errorNumber, 0);
        if (file.hasDirectTwin()) {
            EXPECT_EQ(read.route, UncachedRoute::direct);
        }
        // Uses the number of bytes received; checking the whole buffer would compare leftovers of
        // the previous chunk.
        verification.merge(DeterministicContent::verify(buffer.pointer(), read.transfer.bytes, 99, offset));
    }
    EXPECT_EQ(verification,
              (DeterministicContent::Verification{static_cast<std::int64_t>(size + 10), 0, std::nullopt}));
}

TEST(FileGenerator, FailuresAreStorageCoreErrors) {
    TemporaryFolder folder;
    try {
        FileGenerator::generate({folder.file("missing/f.bin"), 10, 1, 10});
        FAIL() << "generated into a missing folder";
    } catch (const StorageCoreError& error) {
        // The error names the failing call, the path and the errno value, so a missing folder
        // shows up at "open" and not later.
        EXPECT_EQ(error, StorageCoreError::posix("open", folder.file("missing/f.bin"), ENOENT));
    }
    // /dev/full accepts the open and refuses every write.
    try {
        FileGenerator::generate({"/dev/full", 10, 1, 10});
        FAIL() << "wrote to /dev/full";
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error, StorageCoreError::posix("pwrite", "/dev/full", ENOSPC));
    }
}

}  // namespace
}  // namespace corvane
