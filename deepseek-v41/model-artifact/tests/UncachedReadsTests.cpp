// Reads around the page cache: the bytes read equal the file's whichever route served them, a
// descriptor number reused for another file reads the new file, and an artifact opened with
// uncached reads serves the same dense weights and expert stacks as an ordinary one while its read
// accounting names the routes taken.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41UncachedReads.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using Artifact = DeepSeekV41ModelArtifact;

// Writes files of known bytes, reads them through the uncached reader and compares both the
// content and the route reported for each read. The salt gives two files different content, so
// bytes from the wrong file are noticed. A second group opens the same artifact with and without
// uncached reads and compares fingerprints of one block. Whether direct reads are possible depends
// on the system, so the tests either ask first or accept the sum of both routes.
std::vector<std::uint8_t> patterned(std::size_t bytes, std::uint8_t salt) {
    std::vector<std::uint8_t> content(bytes);
    for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<std::uint8_t>((i * 131 + salt) >> 3);
    return content;
}

// The stream is a temporary, so it is flushed and closed when the statement ends. A descriptor
// opened afterwards sees the whole content.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& content) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// Owns a block aligned to 4096 bytes, so that a test can choose an aligned or an unaligned
// destination by its offset. Sizes are given as multiples of 4096, as aligned_alloc expects.
// Copying is deleted because two owners would free the same pointer.
struct PageBuffer {
    explicit PageBuffer(std::size_t bytes) : pointer(std::aligned_alloc(4096, bytes)), size(bytes) {}
    ~PageBuffer() { std::free(pointer); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    // Copies the range out, so a later read into the buffer can't change a result. Offset plus
    // length must stay within the size.
    std::vector<std::uint8_t> bytes(std::size_t offset, std::size_t length) const {
        const auto* base = static_cast<const std::uint8_t*>(pointer) + offset;
        return {base, base + length};
    }
    void* pointer;
    std::size_t size;
};

// The cases differ in file offset, length and destination alignment, the three things that could
// decide a read's route.
TEST(V41UncachedReads, EachRouteReadsTheFilesBytesAndIsCounted) {
    const TemporaryFolder folder("v41-uncached-");
    const std::vector<std::uint8_t> content = patterned(64 * 1024, 5);
    writeFile(folder.file("data"), content);
    const int fd = ::open(folder.file("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Asked of the system beforehand, because not every file system can serve direct reads.
    // Without them, every case is expected to take the cache-dropping route.
    const bool directAvailable = UncachedFile::overDescriptor(fd).hasDirectTwin();

    DeepSeekV41UncachedReads reads;
    PageBuffer buffer(64 * 1024);
    struct Case {
        const char* name;
        std::size_t offset;
        std::size_t length;
        std::size_t into;   // offset within the page-aligned buffer
        bool rangeAligned;  // whole pages at a page offset: direct, through a bounce buffer if need be
    };
    const Case cases[] = {{"whole pages at a page offset", 8192, 16384, 0, true},
                          {"an odd offset", 4097, 100, 0, false},
                          {"whole pages into an unaligned buffer", 0, 8192, 3, true},
                          {"a length that is no whole page", 4096, 5000, 0, false}};
    std::int64_t expectedDirect = 0;
    std::int64_t expectedDropped = 0;
    for (const Case& c : cases) {
        // Starts as true, so the unaligned cases pass only if the call itself sets it to false.
        bool direct = true;
        const ssize_t got = reads.read(fd, static_cast<std::uint8_t*>(buffer.pointer) + c.into, c.length,
                                       static_cast<off_t>(c.offset), &direct);
        ASSERT_EQ(got, static_cast<ssize_t>(c.length)) << c.name;
        EXPECT_EQ(buffer.bytes(c.into, c.length),
                  std::vector<std::uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                            content.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length)))
            << c.name;
        // Only the file range decides the route. The third case reads whole pages into an address
        // 3 bytes past alignment and must still count as direct.
        EXPECT_EQ(direct, c.rangeAligned && directAvailable) << c.name;
        (direct ? expectedDirect : expectedDropped) += 1;
    }
    const UncachedReadRoutes routes = reads.routes();
    EXPECT_EQ(routes.directReadCount, expectedDirect);
    EXPECT_EQ(routes.cacheDroppedReadCount, expectedDropped);
    // The total is the same however the reads were split between routes: 16384 + 100 + 8192 + 5000
    // = 29676 bytes.
    EXPECT_EQ(routes.directBytes + routes.cacheDroppedBytes, 16384u + 100 + 8192 + 5000);

    // Past the end of the file: the bytes there are, then none.
    EXPECT_EQ(reads.read(fd, buffer.pointer, 4096, 62 * 1024), 2048);
    // Starting exactly at the end is no error: the result is 0, not -1.
    EXPECT_EQ(reads.read(fd, buffer.pointer, 4096, 64 * 1024), 0);
    ::close(fd);
}

// A reader that remembers something per descriptor number must notice when the number comes to
// mean another file. The same reader object therefore serves both files.
TEST(V41UncachedReads, ADescriptorNumberReusedForAnotherFileReadsThatFile) {
    const TemporaryFolder folder("v41-uncached-");
    const std::vector<std::uint8_t> first = patterned(8192, 1);
    const std::vector<std::uint8_t> second = patterned(8192, 77);
    writeFile(folder.file("first"), first);
    writeFile(folder.file("second"), second);
    DeepSeekV41UncachedReads reads;
    PageBuffer buffer(8192);

    const int a = ::open(folder.file("first").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    // This read makes the reader meet the number while it still belongs to the first file; without
    // it the reuse would test nothing.
    ASSERT_EQ(reads.read(a, buffer.pointer, 8192, 0), 8192);
    EXPECT_EQ(buffer.bytes(0, 8192), first);
    ::close(a);
    const int b = ::open(folder.file("second").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(b, 0);
    // POSIX hands out the lowest free number, so reuse is the normal outcome. If another number
    // comes back, the case can't be tested and is skipped.
    if (b != a) {
        ::close(b);
        GTEST_SKIP() << "the system gave the second file another descriptor number";
    }
    // Offset 0 is a whole-page read and offset 100 is not, so the reused number is tried with both
    // kinds of range.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{100}}) {
        ASSERT_EQ(reads.read(b, buffer.pointer, 4096, static_cast<off_t>(offset)), 4096);
        EXPECT_EQ(buffer.bytes(0, 4096),
                  std::vector<std::uint8_t>(second.begin() + static_cast<std::ptrdiff_t>(offset),
                                            second.begin() + static_cast<std::ptrdiff_t>(offset + 4096)))
            << "offset " << offset;
    }
    ::close(b);
}

TEST(V41UncachedReads, AClosedDescriptorFailsAsPreadWould) {
    DeepSeekV41UncachedReads reads;
    std::vector<std::uint8_t> buffer(16);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Cleared so that a value left by an earlier call can't satisfy the EBADF check.
    errno = 0;
    EXPECT_EQ(reads.read(fd, buffer.data(), buffer.size(), 0), -1);
    EXPECT_EQ(errno, EBADF);
}

const DeepSeekV41Config& uncachedTestConfig() {
    static const DeepSeekV41Config value = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return value;
}

// The flag is the only option that differs between two artifacts opened here, so any difference in
// their weights or routes comes from it.
std::shared_ptr<Artifact> openArtifact(bool uncached) {
    Artifact::OpenOptions options;
    options.config = uncachedTestConfig();
    options.indexData = fileText(goodArtifact() / "index.json");
    options.fileAccess = rootedAccess(goodArtifact());
    options.expertPoolSlots = 8;
    options.expertQueueDepth = 2;
    options.headWindowRows = 16;
    options.readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    options.phaseAccounting =
        std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    options.readDepth = 2;
    options.unitManifest = [](const std::string& unit) { return manifestText(goodArtifact(), unit); };
    options.uncachedReads = uncached;
    return Artifact::open(std::move(options));
}

std::vector<std::uint8_t> evaluatedBytes(tensor::array a) {
    a.eval();
    return arrayBytes(a);
}

// Block 1's dense weights and the stacks of three of its experts for every projection.
std::vector<std::vector<std::uint8_t>> blockFingerprint(Artifact& artifact) {
    // The bytes are copied inside the body, while the block's weights are being served, and only
    // those copies leave it.
    return artifact.withBlockWeights(1, [](const DeepSeekV41BlockWeights& w) {
        std::vector<std::vector<std::uint8_t>> prints{
            evaluatedBytes(w.attention.outputDown), evaluatedBytes(w.gateWeight), evaluatedBytes(w.sharedGate.packed()),
            evaluatedBytes(w.sharedDown.packed())};
        for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
            // Packed values and scales are fingerprinted apart, so a mix-up in either one shows.
            const MXFP4Weights stack = w.experts->expertStacks({0, 3, 5}, projection);
            prints.push_back(evaluatedBytes(stack.packed()));
            prints.push_back(evaluatedBytes(stack.scales()));
        }
        return prints;
    });
}

// The weights are compared first, which also makes the reads whose routes are checked afterwards.
TEST(V41UncachedReads, AnUncachedArtifactServesTheSameWeightsAndNamesItsRoutes) {
    const auto ordinary = openArtifact(false);
    const auto uncached = openArtifact(true);
    EXPECT_EQ(blockFingerprint(*uncached), blockFingerprint(*ordinary));

    const DeepSeekV4ReadRoutes dense = uncached->readAccounting()->routes();
    // The two routes are added because either may serve a read, depending on the system.
    EXPECT_GT(dense.dense.directReadCount + dense.dense.cacheDroppedReadCount, 0) << "dense reads go around the cache";
    // Dense routes can be seen while the artifact is open, but the expert tiles' routes are
    // checked only after this call, which hands them over.
    uncached->release();
    const DeepSeekV4ReadRoutes routes = uncached->readAccounting()->routes();
    EXPECT_GT(routes.expert.directReadCount + routes.expert.cacheDroppedReadCount, 0)
        << "the expert tiles' routes are handed over at release";

    ordinary->release();
    const DeepSeekV4ReadRoutes none = ordinary->readAccounting()->routes();
    EXPECT_EQ(none, DeepSeekV4ReadRoutes{}) << "an ordinary artifact claims no route";
}

}  // namespace
}  // namespace corvane
