/*
 * Checks how a throughput sample is cut out of a coded file: which chunks it takes, where their
 * stored bytes land in its buffer and where a size limit ends it. The load tests put a small file
 * into a temporary folder, load a sample of one plane and compare it with the file's own tables
 * and bytes, or with the text of the error. Expected chunks are rebuilt from the region and chunk
 * tables, so the loader is not compared with itself.
 */
#include <gtest/gtest.h>

#include "weight-coding/tests/ErrorText.hpp"

#include <cstring>

#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/format/CodedRegionFile.hpp"
#include "weight-coding/tests/ThroughputTestFiles.hpp"

namespace corvane {
namespace {

using CodedDecodeThroughput::Plane;
using CodedDecodeThroughput::Sample;
using testing::CodedSampleFiles;

using testing::errorText;

// The open file lasts only for this call; the caller works from the returned tables and reads the
// stored bytes separately.
CodedRegionFile tablesOf(const std::string& path) {
    testing::OpenFile file(path);
    return CodedRegionFile::open(file.fd(), path);
}

TEST(ThroughputSampleTest, PlanesHaveTheirRawValuesAndTransforms) {
    EXPECT_EQ(CodedDecodeThroughput::rawValue(Plane::bf16HighPlane), "bf16-high-plane");
    EXPECT_EQ(CodedDecodeThroughput::rawValue(Plane::scalePlane), "scale-plane");
    EXPECT_EQ(CodedDecodeThroughput::planeNamed("scale-plane"), Plane::scalePlane);
    // An unknown name gives an empty optional, not an error. Here it is the name of a transform
    // that has no plane.
    EXPECT_EQ(CodedDecodeThroughput::planeNamed("raw"), std::nullopt);
    EXPECT_EQ(CodedDecodeThroughput::transformOf(Plane::bf16HighPlane), CodedTransform::bf16HighPlane);
    EXPECT_EQ(CodedDecodeThroughput::transformOf(Plane::scalePlane), CodedTransform::bytes);
}

// Each plane takes only its own regions, in region-table then chunk-table order, and holds the
// chunks' stored bytes back to back.
TEST(ThroughputSampleTest, TakesTheChunksOfItsPlaneInTableOrder) {
    CodedSampleFiles files;
    const std::string path = files.write("mixed.coded", testing::mixedPlan());
    const CodedRegionFile tables = tablesOf(path);
    const std::vector<std::uint8_t> stored = testing::readWholeFile(path);

    for (Plane plane : CodedDecodeThroughput::allPlanes) {
        const Sample sample = CodedSampleFiles::load(path, plane);
        std::vector<Sample::Chunk> expected;
        // Running position in the sample's buffer. It grows by the stored size of each chunk
        // taken, so it also ends as the expected total of stored bytes.
        std::int64_t offset = 0;
        std::uint64_t decoded = 0;
        for (const CodedRegion& region : tables.regions) {
            if (region.transform != CodedDecodeThroughput::transformOf(plane)) continue;
            for (std::uint32_t i = 0; i < region.chunkCount; ++i) {
                const CodedChunk& chunk = tables.chunks[region.firstChunk + i];
                // Chunks of a region start 131072 decoded bytes apart: with a region at decoded
                // offset 0, its third chunk (i = 2) starts at 262144.
                expected.push_back({offset, chunk.storedOffset, chunk.frameBytes, chunk.decodedBytes,
                                    region.decodedOffset + i * 131072ull});
                offset += static_cast<std::int64_t>(chunk.storedBytes(region.transform));
                decoded += chunk.decodedBytes;
            }
        }
        SCOPED_TRACE(std::string(CodedDecodeThroughput::rawValue(plane)));
        EXPECT_EQ(sample.chunks(), expected);
        EXPECT_EQ(sample.plane(), plane);
        EXPECT_EQ(sample.sourcePath(), path);
        EXPECT_EQ(sample.storedBytes(), static_cast<std::uint64_t>(offset));
        EXPECT_EQ(sample.decodedBytes(), decoded);
        // The loader makes one read per chunk, even where chunks lie next to each other in the
        // file.
        EXPECT_EQ(sample.loadReads(), sample.chunkCount());
        EXPECT_GE(sample.loadSeconds(), 0);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sample.buffer()) % 16384, 0u);
        for (const Sample::Chunk& chunk : sample.chunks()) {
            // The same bytes are found through two offsets, one into the sample's buffer and one
            // into the file. For bf16 the compared length includes the low plane after the frame.
            EXPECT_EQ(std::memcmp(sample.buffer() + chunk.bufferOffset, stored.data() + chunk.storedOffset,
                                  static_cast<std::size_t>(sample.inputBytes(chunk))),
                      0);
        }
    }
    // bf16 takes the frame and the raw low plane after it; scale the frame alone.
    EXPECT_EQ(CodedDecodeThroughput::chunkInputBytes(Plane::bf16HighPlane, 100, 4000), 2100);
    // The bf16 call above adds half of the 4000 decoded bytes to the frame, 100 + 2000; here the
    // decoded size changes nothing.
    EXPECT_EQ(CodedDecodeThroughput::chunkInputBytes(Plane::scalePlane, 100, 4000), 100);
}

TEST(ThroughputSampleTest, StopsAtTheFirstChunkThatDoesNotFit) {
    CodedSampleFiles files;
    const std::string path = files.write("small.coded", testing::distinctChunksPlan(4));
    const Sample whole = CodedSampleFiles::load(path, Plane::scalePlane);
    // The lines below index the first two chunks, so a shorter sample has to end the test here.
    ASSERT_EQ(whole.chunkCount(), 4);
    const auto firstTwo =
        static_cast<std::uint64_t>(whole.inputBytes(whole.chunks()[0]) + whole.inputBytes(whole.chunks()[1]));

    struct Case {
        std::uint64_t limit;
        std::int64_t chunks;
    };
    // The limit counts stored input bytes and is inclusive: exactly the size of two chunks takes
    // both, one byte less leaves only the first.
    for (const Case& c : {Case{firstTwo, 2}, Case{firstTwo - 1, 1}}) {
        const Sample sample = CodedSampleFiles::load(path, Plane::scalePlane, c.limit);
        EXPECT_EQ(sample.chunkCount(), c.chunks) << c.limit;
        EXPECT_LE(sample.storedBytes(), c.limit);
    }
}

TEST(ThroughputSampleTest, RefusesWhenNothingFits) {
    CodedSampleFiles files;
    // The first bytes chunk is a whole 128 KiB one, the later ones are small: they are never considered.
    const std::string path =
        files.write("first-large.coded", {{{{CodedTransform::bytes, 131072}, {CodedTransform::bytes, 10}}}});
    const Sample whole = CodedSampleFiles::load(path, Plane::scalePlane);
    const auto firstSize = static_cast<std::uint64_t>(whole.inputBytes(whole.chunks()[0]));
    // The limit of 200 B below tests a refusal only if the first stored chunk is larger than that
    // after compression.
    ASSERT_GT(firstSize, 200u);

    EXPECT_EQ(errorText([&] { CodedSampleFiles::load(path, Plane::scalePlane, 200); }),
              "coded read configuration: " + path + " holds no scale-plane chunk that fits 200 B");
    // Without a limit argument the helper passes the largest 64-bit value, which is the number the
    // message prints. The refusal comes from the file having no region of this plane.
    EXPECT_EQ(errorText([&] { CodedSampleFiles::load(path, Plane::bf16HighPlane); }),
              "coded read configuration: " + path + " holds no bf16-high-plane chunk that fits 18446744073709551615 B");
    const std::string raw = files.write("raw.coded", {{{{CodedTransform::raw, 5000}}}});
    EXPECT_EQ(errorText([&] { CodedSampleFiles::load(raw, Plane::scalePlane); }),
              "coded read configuration: " + raw + " holds no scale-plane chunk that fits 18446744073709551615 B");
}

TEST(ThroughputSampleTest, PassesFormatErrorsThrough) {
    CodedSampleFiles files;
    const std::string path = files.folder() + "/short.coded";
    // The length is reported before the contents are judged: 100 zero bytes count as a truncated
    // file, not as a bad header.
    testing::writeWholeFile(path, std::vector<std::uint8_t>(100, 0));
    EXPECT_EQ(errorText([&] { CodedSampleFiles::load(path, Plane::scalePlane); }),
              "'" + path + "' is truncated: 100 B is shorter than the 128-byte header");
}

}  // namespace
}  // namespace corvane
