/*
 * Exercises the reads that turn stored bytes into tensors: dense bands of a layer file, rows of a
 * global table, and the final vectors. The dense tests describe bands by hand over a patterned
 * file, so the bytes show which unit they came from, and use the pipeline's counters to see what
 * was read and which buffers are still held. The table and vector tests read a written artifact,
 * compare with the values it kept, and count bytes through the observer callback. Refusal cases
 * also check that nothing was read or left open.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "kimi-k3/source/ArtifactDenseLayout.hpp"
#include "kimi-k3/source/RowAddressedBlob.hpp"
#include "kimi-k3/source/tests/SourceFixture.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {
namespace {

using Unit = FlagshipLayerStreams::DeterministicUnit;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a caller opens it.
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The payload follows from the shape unless it is given: 2x4 F32 is 32 bytes and 2x4 BF16 is 16.
// Passing it explicitly lets a case declare a size that contradicts its shape.
Unit band(std::int64_t index, const std::string& dtype, std::int64_t rowStart, std::int64_t rows, std::int64_t cols,
          std::uint64_t offset, std::optional<std::int64_t> payload = std::nullopt) {
    const std::int64_t bytes = payload.value_or(rows * cols * (dtype == "F32" ? 4 : 2));
    return Unit{index, "t", "dense", dtype, rowStart, rows, cols, offset, 16384, bytes};
}

// A stream file of `units` 16,384-byte units whose byte k is k mod 251, read through a pipeline.
struct BandFile {
    // The parameter hides the member of the same name and has been moved from by the time the body
    // runs, so the body has to say this->units.
    explicit BandFile(std::vector<Unit> units, std::int64_t fileUnits = 4) : units(std::move(units)) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fileUnits * 16384));
        // 251 does not divide 16,384, so the units start with different bytes: unit 0 with 0, unit
        // 1 with 69, unit 2 with 138. A band read from the wrong unit therefore shows up in the
        // values.
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k % 251);
        writeBytes(folder.file("layer.bin"), bytes);
        // Grouping must accept the malformed bands of the refusal cases too. Their refusal is
        // expected from reads(), and BandRefusal constructs this object outside expectRefusal.
        bands = ArtifactDenseLayout::groupBands(this->units);
        file = pipeline->openPath(folder.file("layer.bin"));
    }
    // With the default of 0 no tensor is below the copy size, so a tensor of one band borrows its
    // read buffer.
    std::unique_ptr<DenseLayerReads> reads(const std::vector<std::string>& names, std::uint64_t copyBelowBytes = 0) {
        DenseLayerReads::Options options;
        options.copyBelowBytes = copyBelowBytes;
        return std::make_unique<DenseLayerReads>(
            pipeline, file, ArtifactDenseLayout::tensors(bands, names, folder.file("layer.bin")), options);
    }
    // Members are destroyed in reverse order, so the folder, declared first, outlives this
    // struct's hold on the pipeline that opened a file in it.
    TemporaryFolder folder;
    std::vector<Unit> units;
    ArtifactDenseLayout::Bands bands;
    std::shared_ptr<ReadPipeline> pipeline = testing::smallReadPipeline();
    ReadFileId file;
};

struct BandCase {
    std::string name;
    std::vector<Unit> units;
    std::string refusal;
};

void PrintTo(const BandCase& c, std::ostream* out) { *out << c.name; }

// The first case covers rows 0-2 and then jumps to 4, leaving row 3 without a band. The next two
// change the dtype or the column count between bands while the rows still tile. The last has a
// single band whose 16 bytes would suit 2x4 BF16, where F32 needs 2 * 4 * 4 = 32.
std::vector<BandCase> bandCases() {
    return {
        {"StartsAtRowFourExpectedThree",
         {band(0, "BF16", 0, 3, 4, 0), band(1, "BF16", 4, 2, 4, 16384)},
         "t: band 1 starts at row 4, expected 3 — the bands do not tile the tensor"},
        {"FloatAndBFloatMixed",
         {band(0, "BF16", 0, 3, 4, 0), band(1, "F32", 3, 2, 4, 16384)},
         "t: band 1 is 2x4 F32, the first band is 3x4 BF16"},
        {"ColumnsDiffer",
         {band(0, "BF16", 0, 3, 4, 0), band(1, "BF16", 3, 2, 5, 16384)},
         "t: band 1 is 2x5 BF16, the first band is 3x4 BF16"},
        {"FloatPayloadOfTwoBytesAnElement",
         {band(0, "F32", 0, 2, 4, 0, 16)},
         "t: band 0 declares 16 payload bytes for 2x4 F32"},
    };
}

class BandRefusal : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandRefusal, RefusesBeforeReadingAByte) {
    BandFile file(GetParam().units);
    testing::expectRefusal([&] { (void)file.reads({"t"}); }, GetParam().refusal);
    // The layout is judged from the manifest's units alone, so a bad one must not cost a single
    // request.
    EXPECT_EQ(file.pipeline->counters().requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BandRefusal, ::testing::ValuesIn(bandCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ArtifactDenseLayout, BandsInRowOrderMakeOneTensorFromOneRead) {
    // Rows 2-3 are listed first and stored in the first unit.
    BandFile file({band(0, "BF16", 2, 2, 3, 0), band(1, "BF16", 0, 2, 3, 16384)});
    const std::unique_ptr<DenseLayerReads> reads = file.reads({"t"});
    EXPECT_EQ(reads->readCount(), 1u);  // both bands, and the gap between them, in one read
    // The read runs from offset 0 to the end of the second band's payload, 2 * 3 * 2 = 12 bytes
    // into its unit. The padding after that payload is not fetched.
    EXPECT_EQ(reads->readBytes(), 16384u + 12u);
    RawTensor tensor = reads->take("t");
    EXPECT_EQ(tensor.rows(), 4);
    EXPECT_EQ(tensor.cols(), 3);
    EXPECT_EQ(tensor.dtype(), tensor::bfloat16);
    const unsigned char* data = tensor.data();
    for (int k = 0; k < 12; ++k) EXPECT_EQ(data[k], (16384 + k) % 251) << k;  // from the second unit
    for (int k = 0; k < 12; ++k) EXPECT_EQ(data[12 + k], k % 251) << k;       // from the first
}

TEST(ArtifactDenseLayout, ATensorOfOneBandIsBorrowedInPlaceAndGivesItsBufferBack) {
    BandFile file({band(0, "F32", 0, 2, 4, 16384)});
    std::unique_ptr<DenseLayerReads> reads = file.reads({"t"});
    RawTensor tensor = reads->take("t");
    // Dropping the reads first proves that the tensor itself keeps the buffer alive; the count is
    // the whole 16,384-byte buffer although the tensor is 32 bytes.
    reads.reset();
    // The tensor borrows the read's buffer: it stays in the arena until the array it became goes.
    EXPECT_EQ(file.pipeline->counters().heldBytes, 16384);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(tensor.data()[k], (16384 + k) % 251) << k;
    // The optional lets the test destroy the array at a chosen moment. The RawTensor is still in
    // scope when the count reaches 0, so ownership must have passed to the array.
    std::optional<tensor::array> taken = tensor.take(false);
    EXPECT_EQ(file.pipeline->counters().heldBytes, 16384);
    taken.reset();
    EXPECT_EQ(file.pipeline->counters().heldBytes, 0);
}

TEST(ArtifactDenseLayout, ATensorBelowTheCopySizeIsCopiedAndHoldsNoBuffer) {
    BandFile file({band(0, "F32", 0, 2, 4, 16384)});
    // The tensor is 2 * 4 * 4 = 32 bytes, one below the limit of 33. It gets its own memory, so
    // the buffer is returned as soon as the reads are gone and the values must still be readable.
    std::unique_ptr<DenseLayerReads> reads = file.reads({"t"}, 33);
    RawTensor tensor = reads->take("t");
    reads.reset();
    EXPECT_EQ(file.pipeline->counters().heldBytes, 0);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(tensor.data()[k], (16384 + k) % 251) << k;
}

TEST(ArtifactDenseLayout, AnUnknownTensorIsMissingWithTheFileNamed) {
    BandFile file({band(0, "F32", 0, 1, 4, 0)});
    // The typed error is compared as a value, which pins both the case and the text that joins
    // tensor and file name.
    try {
        (void)file.reads({"u"});
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(error.errorCase(),
                  TinyK3Error::Case(TinyK3Error::MissingTensor{"u (in " + file.folder.file("layer.bin") + ")"}));
    }
}

TEST(ArtifactDenseLayout, ATruncatedFileIsAShortRead) {
    BandFile file({band(0, "BF16", 0, 2, 4, 0), band(1, "BF16", 2, 2, 4, 16384)});
    // The joined read wants 16,384 + 16 bytes, and the cut leaves 4 of the second band's 16. The
    // file was opened at full length by BandFile, so the shortage appears when reading and not
    // when opening.
    ASSERT_EQ(::truncate(file.folder.file("layer.bin").c_str(), 16384 + 4), 0);
    try {
        (void)file.reads({"t"})->take("t");
        FAIL();
    } catch (const ReadPipelineError& error) {
        // The error carries the path, the offset 0, the 16,400 bytes wanted and the 16,388 found.
        EXPECT_EQ(error.value(), ReadPipelineError::Case(ReadPipelineError::ShortRead{file.folder.file("layer.bin"), 0,
                                                                                      16384 + 16, 16384 + 4}));
    }
}

// Row-addressed tables and final vectors over the written artifact's globals.
class GlobalFilesTest : public ::testing::Test {
protected:
    testing::ArtifactFolder folder;
    std::string embedPath() const { return folder.artifact.globalsDirectory() + "/embed_tokens.bin"; }
};

TEST_F(GlobalFilesTest, RowsAndRowRangesAreTheStoredValues) {
    std::uint64_t observed = 0;
    // A row is 32 bfloat16 values, or 64 bytes, and the piece size of 4096 holds the whole table
    // of 64 rows.
    RowAddressedBlob table(
        testing::smallWeightReads(), embedPath(), 64, 32, tensor::bfloat16,
        [&](std::uint64_t bytes) { observed += bytes; }, nullptr, 4096);
    const std::vector<double> rows = testing::hostValues(table.readRows({5, 0, 5}, 0));
    ASSERT_EQ(rows.size(), 96u);
    const std::vector<float>& stored = folder.artifact.embedding();
    for (int c = 0; c < 32; ++c) {
        // Results follow the order of the request, not of the file: row 5 comes first and row 0
        // second. Exact comparison works because the artifact keeps its values already rounded to
        // bfloat16, and widening them to double loses nothing.
        EXPECT_EQ(rows[static_cast<std::size_t>(c)], stored[static_cast<std::size_t>(5 * 32 + c)]);
        EXPECT_EQ(rows[static_cast<std::size_t>(32 + c)], stored[static_cast<std::size_t>(c)]);
    }
    EXPECT_EQ(observed, 2u * 64u);  // each distinct row read once
    // Rows 62 and 63 are the last two, so this range ends exactly at the end of the table.
    const std::vector<double> range = testing::hostValues(table.readRowRange(62, 2, 0));
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(range[static_cast<std::size_t>(k)], stored[static_cast<std::size_t>(62 * 32 + k)]);
    EXPECT_EQ(observed, 2u * 64u + 128u);
}

// How a table's rows become reads: distinct neighbouring rows joined into one read of at most a
// piece (three rows here), a row range cut into pieces, and a range read ahead used by the next
// read of exactly that range.
struct RowReadCase {
    std::string name;
    std::function<tensor::array(RowAddressedBlob&)> read;
    std::vector<std::int64_t> rows;        // the rows of the result, in order
    std::vector<std::uint64_t> readSizes;  // of every read submitted, ascending
    std::vector<std::uint64_t> usedSizes;  // of the reads used (observed), ascending
};

void PrintTo(const RowReadCase& c, std::ostream* out) { *out << c.name; }

std::vector<RowReadCase> rowReadCases() {
    return {
        {"NeighbouringRowsJoinUpToAPiece",
         [](RowAddressedBlob& t) {
             // The distinct rows are 2 to 6 and 9. The run of five is cut after three rows, giving
             // reads of 192 and 128 bytes, and row 9 is a read of 64. The repeated row 2 is copied
             // into the result without another read.
             return t.readRows({4, 2, 3, 9, 2, 5, 6}, 0);
         },
         {4, 2, 3, 9, 2, 5, 6},
         {64, 128, 192},
         {64, 128, 192}},
        {"ARangeIsCutIntoPieces",
         [](RowAddressedBlob& t) { return t.readRowRange(1, 7, 0); },
         {1, 2, 3, 4, 5, 6, 7},
         {64, 192, 192},
         {64, 192, 192}},
        {"ARangeReadAheadIsReadOnce",
         [](RowAddressedBlob& t) {
             // Four rows become pieces of three and one, 192 and 64 bytes. The matching range read
             // consumes them and submits nothing more.
             t.readAhead(1, 4, 0);
             return t.readRowRange(1, 4, 0);
         },
         {1, 2, 3, 4},
         {64, 192},
         {64, 192}},
        {"ARangeOtherThanTheOneReadAheadIsReadAgain",
         [](RowAddressedBlob& t) {
             // Rows 2 to 4 lie inside the range read ahead, but a match needs the same start and
             // count. The two early reads stay unused and a third of 192 bytes serves the request,
             // so the observer sees that one alone.
             t.readAhead(1, 4, 0);
             return t.readRowRange(2, 3, 0);
         },
         {2, 3, 4},
         {64, 192, 192},
         {192}},
    };
}

class RowReads : public ::testing::TestWithParam<RowReadCase> {};

TEST_P(RowReads, ReadTheStoredRowsInTheirPieces) {
    testing::ArtifactFolder folder;
    const std::shared_ptr<ModelWeightReads> reads = testing::smallWeightReads();
    std::vector<std::uint64_t> landed;
    RowAddressedBlob table(
        reads, folder.artifact.globalsDirectory() + "/embed_tokens.bin", 64, 32, tensor::bfloat16,
        [&](std::uint64_t bytes) { landed.push_back(bytes); }, nullptr, 3 * 64);
    const std::vector<double> values = testing::hostValues(GetParam().read(table));
    const std::vector<std::int64_t>& rows = GetParam().rows;
    // This must stop the test on a mismatch, because the loop below indexes the values by row and
    // column.
    ASSERT_EQ(values.size(), rows.size() * 32);
    const std::vector<float>& stored = folder.artifact.embedding();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < 32; ++c) {
            EXPECT_EQ(values[r * 32 + c], stored[static_cast<std::size_t>(rows[r]) * 32 + c]) << "row " << r;
        }
    }
    const std::shared_ptr<ReadPipeline> pipeline = reads->pipeline();
    EXPECT_EQ(pipeline->counters().requests(), GetParam().readSizes.size());
    std::uint64_t requested = 0;
    for (const std::uint64_t size : GetParam().readSizes) requested += size;
    EXPECT_EQ(pipeline->counters().kind(ReadKind::dense).bytesRequested, requested);
    // Sorting makes the comparison independent of the order in which reads are reported; the
    // expected lists are ascending for the same reason.
    std::sort(landed.begin(), landed.end());
    EXPECT_EQ(landed, GetParam().usedSizes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowReads, ::testing::ValuesIn(rowReadCases()),
                         [](const auto& info) { return info.param.name; });

struct RowBoundCase {
    std::string name;
    std::function<void(RowAddressedBlob&)> read;
    std::string refusal;
};

void PrintTo(const RowBoundCase& c, std::ostream* out) { *out << c.name; }

// Row ids run from 0 to 63, so 64 is the first one refused, and a valid id ahead of it does not
// get read. Range sentences print start and start + count: 60 and 5 give 60..<65, and a count of
// -1 from row 3 gives 3..<2.
std::vector<RowBoundCase> rowBoundCases() {
    return {
        {"IdAtTheRowCount",
         [](RowAddressedBlob& t) {
             (void)t.readRows({1, 64}, 0);
         },
         "row 64 requested from a 64-row table"},
        {"NegativeId", [](RowAddressedBlob& t) { (void)t.readRows({-1}, 0); }, "row -1 requested from a 64-row table"},
        {"RangePastTheEnd", [](RowAddressedBlob& t) { (void)t.readRowRange(60, 5, 0); },
         "rows 60..<65 requested from a 64-row table"},
        {"NegativeStart", [](RowAddressedBlob& t) { (void)t.readRowRange(-1, 2, 0); },
         "rows -1..<1 requested from a 64-row table"},
        {"NegativeCount", [](RowAddressedBlob& t) { (void)t.readRowRange(3, -1, 0); },
         "rows 3..<2 requested from a 64-row table"},
    };
}

class RowBounds : public ::testing::TestWithParam<RowBoundCase> {};

TEST_P(RowBounds, RefusesBeforeAnyRead) {
    testing::ArtifactFolder folder;
    std::uint64_t observed = 0;
    RowAddressedBlob table(
        testing::smallWeightReads(), folder.artifact.globalsDirectory() + "/embed_tokens.bin", 64, 32, tensor::bfloat16,
        [&](std::uint64_t bytes) { observed += bytes; }, nullptr, 4096);
    testing::expectRefusal([&] { GetParam().read(table); }, GetParam().refusal);
    EXPECT_EQ(observed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowBounds, ::testing::ValuesIn(rowBoundCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(GlobalFilesTest, ATableOfTheWrongSizeIsRefusedAndClosed) {
    const std::shared_ptr<ModelWeightReads> reads = testing::smallWeightReads();
    // The count is taken after the reads object exists, so any descriptors it holds belong to the
    // baseline and a difference could come only from the table.
    const int before = testing::openDescriptorCount();
    testing::expectRefusal(
        [&] { RowAddressedBlob table(reads, embedPath(), 65, 32, tensor::bfloat16, {}, nullptr, 4096); },
        "embed_tokens.bin is 4096 bytes; a dense [65, 32] bfloat16 table is 4160. The row-addressed reading of this "
        "file does not hold.");
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

// A unit is 16,384 bytes, but a vector of 32 bfloat16 values takes 64 of them, and the observer
// hears of those 64 bytes per vector, not of the padding.
TEST_F(GlobalFilesTest, FinalVectorsAreTheThreeUnits) {
    std::uint64_t observed = 0;
    const auto vectors = ArtifactWeightSource::readFinalVectors(
        folder.artifact.globalsDirectory() + "/final.bin", 32, {}, [&](std::uint64_t bytes) { observed += bytes; },
        nullptr);
    for (int k = 0; k < 3; ++k) {
        const std::vector<double> values = testing::hostValues(vectors[static_cast<std::size_t>(k)]);
        ASSERT_EQ(values.size(), 32u);
        for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(values[i], folder.artifact.finalVector(k)[i]);
    }
    EXPECT_EQ(observed, 3u * 64u);
}

TEST_F(GlobalFilesTest, FinalVectorRefusals) {
    const std::string final = folder.artifact.globalsDirectory() + "/final.bin";
    // 8193 values need 16,386 bytes, two more than a unit holds, so 8192 is the widest vector that
    // fits. The file itself has the right size here, which leaves the width as the reason.
    testing::expectRefusal([&] { (void)ArtifactWeightSource::readFinalVectors(final, 8193, {}, {}, nullptr); },
                           "a 8193-wide BF16 vector does not fit one 16384-byte unit");
    testing::expectRefusal([&] { (void)ArtifactWeightSource::readFinalVectors(embedPath(), 32, {}, {}, nullptr); },
                           "final.bin is 4096 bytes; three 16384-byte units is 49152. The three-tensor reading of "
                           "this file does not hold.");
}

// The decision rests on the file name and the manifests' flag. The test never creates these paths,
// so no outcome here may depend on opening one.
TEST_F(GlobalFilesTest, AGlobalFileNameMustAgreeWithTheManifestsCoding) {
    testing::expectRefusal(
        [&] {
            (void)ArtifactWeightSource::openGlobalCodedReader("g/final.bin", true, nullptr, {},
                                                              TileDigestPolicy::verifyEveryLoad());
        },
        "g/final.bin is not a coded-region file, but the layer manifests describe a coded container");
    testing::expectRefusal(
        [&] {
            (void)ArtifactWeightSource::openGlobalCodedReader("g/final.bin.coded", false, nullptr, {},
                                                              TileDigestPolicy::verifyEveryLoad());
        },
        "g/final.bin.coded is a coded-region file, but the layer manifests describe an uncoded container");
    // A null reader is the normal answer for a plain file in a plain artifact, not an error.
    EXPECT_EQ(ArtifactWeightSource::openGlobalCodedReader("g/final.bin", false, nullptr, {},
                                                          TileDigestPolicy::verifyEveryLoad()),
              nullptr);
    // Coded but without decode resources: no reader, so the size check refuses the file later.
    EXPECT_EQ(ArtifactWeightSource::openGlobalCodedReader("g/final.bin.coded", true, nullptr, {},
                                                          TileDigestPolicy::verifyEveryLoad()),
              nullptr);
}

TEST(GlobalFiles, StandardNames) {
    EXPECT_EQ(ArtifactWeightSource::GlobalFiles::standard("/a/g", false),
              (ArtifactWeightSource::GlobalFiles{"/a/g/embed_tokens.bin", "/a/g/lm_head.bin", "/a/g/final.bin"}));
    // The suffix goes after ".bin", matching the names the artifact writer gives its coded files.
    EXPECT_EQ(ArtifactWeightSource::GlobalFiles::standard("/a/g", true),
              (ArtifactWeightSource::GlobalFiles{"/a/g/embed_tokens.bin.coded", "/a/g/lm_head.bin.coded",
                                                 "/a/g/final.bin.coded"}));
}

}  // namespace
}  // namespace corvane
