// A file's dense tensors read through the pipeline: how their bands group into reads (the join gap,
// the largest read, the stored extents of coded files), a tensor whose bands land in two reads cut
// out as a copy of its own, and bands that do not hold the tensor's elements refused before a read.
#include "model-weights/reads/DenseLayerReads.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using Band = DenseLayerReads::Band;

// The bands are listed in the tensor's own byte order, which need not be file order. Each is an
// offset, a payload length and a stored length, the last being the larger in the coded cases.
DenseLayerReads::Tensor bf16(std::string name, std::int64_t rows, std::int64_t cols, std::vector<Band> bands) {
    return {std::move(name), tensor::bfloat16, rows, cols, std::move(bands)};
}

// bandReads has one list per tensor, in the order given, and in it the index of the read that
// holds each band.
struct PlanCase {
    std::string name;
    std::vector<DenseLayerReads::Tensor> tensors;
    DenseLayerReads::Options options;
    std::vector<ByteSpan> reads;
    std::vector<std::vector<std::size_t>> bandReads;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the case.
void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

DenseLayerReads::Options options(std::uint64_t gap, std::uint64_t largest, bool storedExtents = false) {
    DenseLayerReads::Options o;
    o.joinGapBytes = gap;
    o.largestReadBytes = largest;
    o.readStoredExtents = storedExtents;
    return o;
}

// Bands a and b end at 8 and start at 100, so the gap is 92 and a joined read takes 108 bytes: a
// join gap of 91 or a largest read of 107 is one too few. Tensor c has 8-byte payloads in 16-byte
// extents: whole extents touch at 16 and make one 32-byte read, while payloads alone leave a gap
// of 8, which a join gap of 0 refuses.
std::vector<PlanCase> planCases() {
    const auto a = bf16("a", 1, 4, {{0, 8, 8}});
    const auto b = bf16("b", 1, 4, {{100, 8, 8}});
    return {
        {"AGapWithinTheJoinGapIsReadWithTheBands", {a, b}, options(92, 1 << 20), {{0, 108}}, {{0}, {0}}},
        {"AGapBeyondItSplitsTheReads", {a, b}, options(91, 1 << 20), {{0, 8}, {100, 8}}, {{0}, {1}}},
        {"AReadStaysWithinTheLargestRead", {a, b}, options(1 << 20, 107), {{0, 8}, {100, 8}}, {{0}, {1}}},
        {"TensorsAreReadInFileOrder", {b, a}, options(0, 1 << 20), {{0, 8}, {100, 8}}, {{1}, {0}}},
        {"StoredExtentsAreReadWholeForCodedFiles",
         {bf16("c", 2, 4, {{0, 8, 16}, {16, 8, 16}})},
         options(0, 1 << 20, true),
         {{0, 32}},
         {{0, 0}}},
        {"PayloadsAloneLeaveTheStoredTailsUnread",
         {bf16("c", 2, 4, {{0, 8, 16}, {16, 8, 16}})},
         options(0, 1 << 20),
         {{0, 8}, {16, 8}},
         {{0, 1}}},
    };
}

class DenseLayerReadsPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(DenseLayerReadsPlan, GroupsTheBandsIntoReads) {
    const DenseLayerReads::Plan plan = DenseLayerReads::plan(GetParam().tensors, GetParam().options);
    EXPECT_EQ(plan.reads, GetParam().reads);
    EXPECT_EQ(plan.bandReads, GetParam().bandReads);
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DenseLayerReadsPlan, ::testing::ValuesIn(planCases()),
                         [](const auto& info) { return info.param.name; });

// A 64 KiB file whose byte k is k mod 251, and a pipeline of 1 MiB that reads through the cache.
struct PatternFile {
    PatternFile() {
        std::string bytes(65536, '\0');
        // 251 is not a divisor of any power of two, so bytes at offsets a power of two apart
        // differ and a misplaced read shows up.
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k % 251);
        writeFileAtomically(path, bytes);
        file = pipeline->openPath(path);
    }
    // Runs before the members are destroyed, so the pipeline has shut down by the time the folder
    // goes.
    ~PatternFile() { pipeline->shutdown("the test ended"); }
    static ReadPipelineConfiguration configuration() {
        ReadPipelineConfiguration c;
        c.arenaBytes = 1 << 20;
        c.queueDepth = 2;
        c.engine = ReadEngine::threads;
        return c;
    }
    TemporaryFolder folder;
    // Declared after folder, which its initializer uses; members are initialized in order of
    // declaration.
    const std::string path = folder.file("dense.bin");
    std::shared_ptr<ReadPipeline> pipeline = std::make_shared<ReadPipeline>(configuration());
    ReadFileId file;
};

TEST(DenseLayerReads, ATensorWhoseBandsLandInTwoReadsIsCopiedOut) {
    PatternFile file;
    DenseLayerReads::Options o = options(0, 1 << 20);
    o.copyBelowBytes = 0;
    // The first row lies at 20000 and the second at 100, far apart under a join gap of 0, so two
    // reads are needed and their file order is the reverse of the tensor's.
    auto reads = std::make_unique<DenseLayerReads>(file.pipeline, file.file,
                                                   std::vector{bf16("t", 2, 4, {{20000, 8, 8}, {100, 8, 8}})}, o);
    EXPECT_EQ(reads->readCount(), 2u);
    EXPECT_EQ(reads->tensorBytes(), 16u);
    RawTensor tensor = reads->take("t");
    // Dropped before the counter is read, so that bytes still held could only be held through the
    // tensor.
    reads.reset();
    EXPECT_EQ(file.pipeline->counters().heldBytes, 0) << "a copied tensor holds no read";
    // The first row must read 171 to 178, as 20000 mod 251 is 171, and the second 100 to 107;
    // swapped rows would fail.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(tensor.data()[k], (20000 + k) % 251) << k;
    for (int k = 0; k < 8; ++k) EXPECT_EQ(tensor.data()[8 + k], (100 + k) % 251) << k;
}

TEST(DenseLayerReads, BandsThatDoNotHoldTheElementsAreRefusedBeforeARead) {
    PatternFile file;
    // Two rows of four BF16 elements take 16 bytes, but the band holds 8.
    EXPECT_THROW(DenseLayerReads(file.pipeline, file.file, {bf16("t", 2, 4, {{0, 8, 8}})}, options(0, 1 << 20)),
                 std::invalid_argument);
    // A tensor with no rows is refused too, although its empty band list matches its zero bytes.
    EXPECT_THROW(DenseLayerReads(file.pipeline, file.file, {bf16("t", 0, 4, {})}, options(0, 1 << 20)),
                 std::invalid_argument);
    EXPECT_EQ(file.pipeline->counters().requests(), 0u);
}

}  // namespace
}  // namespace corvane
