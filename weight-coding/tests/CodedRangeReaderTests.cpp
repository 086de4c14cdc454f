/*
 * Reads decoded byte ranges from a coded file on disk and compares them with content generated
 * from the same seed, so a wrong offset or chunk shows as a byte difference. The fixture writes
 * the file, a test may damage it, and reads then go through a CodedRangeReader with a descriptor
 * the test opens itself. Readers made from one fixture share its staging slots, decode pool and
 * statistics, so tests also check free slots and counters. Refusals are compared by their full
 * text. Whether the file is damaged before or after the reader is built decides which check meets
 * the damage.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "storage/core/StorageCoreError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"
#include "weight-coding/tests/CodedTestFiles.hpp"

namespace corvane {
namespace {

using testing::OpenFile;

// GoogleTest builds a new fixture object for each test, so damage done to the file and the counts
// in resources_ do not carry over from one test to the next.
class CodedRangeReaderTest : public ::testing::Test {
protected:
    // Seed 11 must be the same in both calls: content_ is the expected result for the file written
    // here, and a different seed would make correct reads look wrong.
    CodedRangeReaderTest()
        : path_(folder_.file("mixed.coded")),
          tables_(writeCodedRegionFile(path_, testing::mixedPlan(), syntheticBF16Content(11))),
          content_(testing::decodedContent(syntheticBF16Content(11), tables_.decodedBytes)),
          resources_(CodedStagingBudget{2, 2, 3}, QoSClass::utility) {}

    // The OpenFile ends with this function, so a test passes a descriptor of its own to each read.
    // The reader takes the fixture's resources_, so two readers in one test add to the same
    // statistics.
    std::unique_ptr<CodedRangeReader> reader(CodedReadPath path = CodedReadPath::deterministic,
                                             CodedDigestPolicy policy = CodedDigestPolicy::verifyGroupDigests) {
        OpenFile file(path_);
        return std::make_unique<CodedRangeReader>(file.fd(), path_, resources_, path, policy);
    }

    std::vector<std::uint8_t> read(CodedRangeReader& reader, int fd, std::uint64_t offset, std::uint64_t length) {
        // One extra byte holds 0xEE as a guard. A read that runs over the end of its range changes
        // it, and it is removed again before the result is compared.
        std::vector<std::uint8_t> out(length + 1, 0xEE);
        reader.readDecodedRange(fd, offset, static_cast<std::int64_t>(length),
                                reinterpret_cast<std::byte*>(out.data()));
        EXPECT_EQ(out.back(), 0xEE) << "wrote past the range";
        out.pop_back();
        return out;
    }

    std::vector<std::uint8_t> expected(std::uint64_t offset, std::uint64_t length) const {
        return {content_.begin() + static_cast<std::ptrdiff_t>(offset),
                content_.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    }

    // Returns the exception's text, or "no error" when the read succeeds, so that a missing
    // refusal fails the comparison with a readable value.
    std::string readError(CodedRangeReader& reader, int fd, std::uint64_t offset, std::int64_t length) {
        // Length may be negative here. The buffer is at least one byte, so -1 does not become a
        // huge size when it is cast to size_t.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::int64_t>(length, 1)));
        try {
            reader.readDecodedRange(fd, offset, length, reinterpret_cast<std::byte*>(out.data()));
            return "no error";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Rewrites the whole file through a byte vector. tables_ keeps the values from before the
    // edit, which tests use to find offsets and to build the expected message.
    void editFile(const std::function<void(std::vector<std::uint8_t>&)>& edit) {
        std::vector<std::uint8_t> bytes = testing::readWholeFile(path_);
        edit(bytes);
        testing::writeWholeFile(path_, bytes);
    }

    // The declaration order matters: members are initialised from top to bottom, path_ needs
    // folder_, tables_ needs path_, and content_ needs the decoded size in tables_.
    TemporaryFolder folder_;
    std::string path_;
    CodedRegionFile tables_;
    std::vector<std::uint8_t> content_;
    CodedDecodeResources resources_;
};

struct Range {
    std::string name;
    std::uint64_t offset;
    std::uint64_t length;
};

// Ranges across every kind of boundary of the mixed file (regions: bytes 200000, raw 1000,
// BF16 300002 | raw 40000 | BF16 70000, bytes 196625).
std::vector<Range> interestingRanges(const CodedRegionFile& t) {
    // Group 0 decodes to bytes 0 to 501001, group 1 ends at 541002 and the file at 807627. "bytes
    // chunk boundary" takes 72 bytes from chunk 0 and 128 from chunk 1. "BF16 across chunks" takes
    // the last byte of one chunk, a whole chunk and 2 bytes of a third. "across groups" takes 100
    // bytes, the 40000-byte raw group and 100 bytes more.
    const auto& r = t.regions;
    return {
        {"whole file", 0, t.decodedBytes},
        {"first byte", 0, 1},
        {"last byte", t.decodedBytes - 1, 1},
        {"whole first chunk", 0, 131072},
        {"partial full-size bytes chunk", 1, 131071},
        {"partial short bytes chunk", 131073, 1000},
        {"bytes chunk boundary", 131000, 200},
        {"raw region inside a group", r[1].decodedOffset + 10, 500},
        {"BF16 odd start and odd end", r[2].decodedOffset + 131073, 5001},
        {"BF16 odd single byte", r[2].decodedOffset + 7, 1},
        {"BF16 even single byte", r[2].decodedOffset + 8, 1},
        {"BF16 across chunks", r[2].decodedOffset + 131071, 131075},
        {"BF16 tail", r[2].decodedEnd() - 3, 3},
        {"across groups", r[2].decodedEnd() - 100, 40200},
        {"raw group whole", r[3].decodedOffset, r[3].decodedLength},
        {"last group", r[4].decodedOffset, r[4].decodedLength + r[5].decodedLength},
        {"bytes region last partial chunk", r[5].decodedOffset + 131072 + 5, 65548},
    };
}

TEST_F(CodedRangeReaderTest, ReadsExactlyTheDecodedContent) {
    for (CodedReadPath readPath : {CodedReadPath::deterministic, CodedReadPath::expert}) {
        auto source = reader(readPath);
        OpenFile file(path_);
        for (const Range& range : interestingRanges(tables_)) {
            EXPECT_EQ(read(*source, file.fd(), range.offset, range.length), expected(range.offset, range.length))
                << range.name;
        }
    }
    // Both counts must be back at 2 after the loop; a slot kept by any of the reads would show
    // here.
    EXPECT_EQ(resources_.deterministicStaging()->freeSlots(), 2);
    EXPECT_EQ(resources_.expertStaging()->freeSlots(), 2);
}

TEST_F(CodedRangeReaderTest, ConcurrentReadsShareTheResources) {
    // Four threads share one reader, one descriptor and two expert slots, so reads have to take
    // turns at the staging memory.
    auto source = reader(CodedReadPath::expert, CodedDigestPolicy::frameChecksumsOnly);
    OpenFile file(path_);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread number gives each thread its own ranges, and the same ones
            // in each run.
            std::mt19937_64 random(t);
            for (int i = 0; i < 25; ++i) {
                // The offset is below the decoded size, so at least one byte remains and the
                // modulo below is never by zero. At the last byte the minimum is 1, the remainder
                // 0 and the length 1.
                const std::uint64_t offset = random() % tables_.decodedBytes;
                const std::uint64_t length =
                    1 + random() % std::min<std::uint64_t>(300000, tables_.decodedBytes - offset);
                if (read(*source, file.fd(), offset, length) != expected(offset, length)) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Four threads with 25 reads each make 100. No length is zero, which matters because an empty
    // read is not counted.
    EXPECT_EQ(resources_.statistics()->snapshot().codedReads, 100u);
}

TEST_F(CodedRangeReaderTest, CountsWhatItReadAndVerified) {
    auto source = reader();
    OpenFile file(path_);
    const auto before = resources_.statistics()->snapshot();
    // An empty read returns 0, accepts a null destination and leaves the statistics as they were.
    EXPECT_EQ(source->readDecodedRange(file.fd(), 0, 0, nullptr), 0u);
    EXPECT_EQ(resources_.statistics()->snapshot(), before);

    const CodedRegion& raw = tables_.regions[3];
    std::vector<std::uint8_t> out(raw.decodedLength);
    // Only 100 of the 40000 bytes in this raw group are read, so its digest cannot be checked. Raw
    // bytes are stored as they are, hence 100 stored bytes for 100 decoded ones.
    EXPECT_EQ(source->readDecodedRange(file.fd(), raw.decodedOffset, 100, reinterpret_cast<std::byte*>(out.data())),
              100u);

    // Groups 0 and 1 whole and a part of group 2: exactly two digests are checked.
    const std::uint64_t length = tables_.groups[2].decodedOffset + 10;
    std::vector<std::uint8_t> all(length);
    // The call returns the stored bytes it read, which depend on how well the frames compressed,
    // so the counter is compared with this value and not with a fixed number.
    const std::uint64_t stored = source->readDecodedRange(file.fd(), 0, static_cast<std::int64_t>(length),
                                                          reinterpret_cast<std::byte*>(all.data()));
    const auto delta = resources_.statistics()->snapshot().delta(before);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->codedReads, 2u);
    EXPECT_EQ(delta->decodedBytes, 100 + length);
    EXPECT_EQ(delta->storedBytesRead, 100 + stored);
    EXPECT_EQ(delta->groupDigestsVerified, 2u);
    // Group 0 has two bytes chunks and three BF16 chunks. The 10 bytes wanted from group 2 still
    // cost one whole chunk, and raw regions add none.
    EXPECT_EQ(delta->chunksDecoded, 5u + 1u);
    EXPECT_GT(delta->decodeWorkerSeconds, 0.0);

    auto unchecked = reader(CodedReadPath::deterministic, CodedDigestPolicy::frameChecksumsOnly);
    unchecked->readDecodedRange(file.fd(), 0, static_cast<std::int64_t>(length),
                                reinterpret_cast<std::byte*>(all.data()));
    // The count stays at the two digests of the first reader, although this reader covers the same
    // whole groups.
    EXPECT_EQ(resources_.statistics()->snapshot().groupDigestsVerified, before.groupDigestsVerified + 2);
}

TEST_F(CodedRangeReaderTest, RefusesRangesOutsideTheDecodedContent) {
    auto source = reader();
    OpenFile file(path_);
    const std::string prefix = "'" + path_ + "': decoded bytes ";
    const std::string suffix = " are outside the " + std::to_string(tables_.decodedBytes) + "-byte decoded file";
    EXPECT_EQ(readError(*source, file.fd(), tables_.decodedBytes - 10, 11),
              prefix + std::to_string(tables_.decodedBytes - 10) + "+11" + suffix);
    EXPECT_EQ(readError(*source, file.fd(), 5, -1), prefix + "5+-1" + suffix);
    // Offset plus length would wrap round to 1 here and look like a valid end, so the range check
    // must not rely on that sum.
    EXPECT_EQ(readError(*source, file.fd(), UINT64_MAX, 2), prefix + std::to_string(UINT64_MAX) + "+2" + suffix);
}

TEST_F(CodedRangeReaderTest, ARawReadTakesNoStagingSlot) {
    auto source = reader(CodedReadPath::expert);
    OpenFile file(path_);
    // The two holds match the two expert slots, so a read that needed one would find none free.
    StagingSlotHold first(*resources_.expertStaging()), second(*resources_.expertStaging());
    first.memory();
    second.memory();
    const CodedRegion& raw = tables_.regions[3];
    EXPECT_EQ(read(*source, file.fd(), raw.decodedOffset + 3, 30000), expected(raw.decodedOffset + 3, 30000));
}

TEST_F(CodedRangeReaderTest, ACorruptFrameNamesItsChunkAndFreesTheSlot) {
    // Chunks 0 to 4 belong to group 0 and chunk 5 to the BF16 region of group 2, so chunk 6 is the
    // first one of the last region. A zstd frame ends with its content checksum; flipping a bit
    // there leaves the compressed data itself intact.
    const CodedChunk& chunk = tables_.chunks[6];
    editFile([&](auto& bytes) { bytes[chunk.storedOffset + chunk.frameBytes - 1] ^= 0x40; });  // its checksum
    auto source = reader();
    OpenFile file(path_);
    EXPECT_EQ(readError(*source, file.fd(), tables_.regions[5].decodedOffset, 10),
              "'" + path_ + "' group 2 chunk 6: the frame's XXH64 content checksum does not match its decoded bytes");
    EXPECT_EQ(resources_.deterministicStaging()->freeSlots(), 2);
    // The chunk after it still reads.
    const std::uint64_t next = tables_.regions[5].decodedOffset + 131072;
    EXPECT_EQ(read(*source, file.fd(), next, 10), expected(next, 10));
}

TEST_F(CodedRangeReaderTest, AGroupWhoseBytesDisagreeWithItsDigestIsRefused) {
    // Byte 240 is the first digest byte of group 1: 128 header bytes, one 72-byte entry, then 40
    // bytes into the next. The edit comes before reader(), so the reader loads the changed digest.
    editFile([](auto& bytes) { bytes[128 + 72 * 1 + 40] ^= 0xFF; });
    auto source = reader();
    OpenFile file(path_);
    const CodedGroup& group = tables_.groups[1];
    CodedDigest recorded = group.decodedSHA256;
    // Applies the same flip to the digest kept from writing, which gives the value the edited
    // table now holds.
    recorded[0] ^= 0xFF;
    const auto computed = SHA256::digest(std::span(content_).subspan(group.decodedOffset, group.decodedLength));
    EXPECT_EQ(readError(*source, file.fd(), group.decodedOffset, static_cast<std::int64_t>(group.decodedLength)),
              "'" + path_ + "' group 1 decodes to SHA-256 " + hexString(computed) + ", the table records " +
                  hexString(recorded));
    // The content was never touched, so a reader that skips group digests still returns the right
    // bytes.
    auto unchecked = reader(CodedReadPath::deterministic, CodedDigestPolicy::frameChecksumsOnly);
    EXPECT_EQ(read(*unchecked, file.fd(), group.decodedOffset, group.decodedLength),
              expected(group.decodedOffset, group.decodedLength));
}

TEST_F(CodedRangeReaderTest, FramesTheFormatNeverWritesAreRefused) {
    struct Case {
        std::string name;
        CodedWriterOptions options;
        std::string reason;
    };
    CodedWriterOptions noChecksum;
    noChecksum.frameChecksum = false;
    CodedWriterOptions noSize;
    noSize.frameContentSize = false;
    CodedWriterOptions skippable;
    // Wraps the frame as a zstd skippable frame: magic, little-endian payload size, payload. The 8
    // header bytes replace the first 8 of the frame, so its length is unchanged. The frame must
    // have at least 8 bytes or the subtraction wraps.
    skippable.frameFilter = [](std::size_t, std::vector<std::uint8_t> frame) {
        std::vector<std::uint8_t> out = {0x50, 0x2A, 0x4D, 0x18};
        const auto size = static_cast<std::uint32_t>(frame.size() - 8);
        // Writes the lowest byte first: a 300-byte frame has 292 payload bytes, stored as 0x24
        // 0x01 0x00 0x00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        out.insert(out.end(), frame.begin() + 8, frame.end());
        return out;
    };
    for (const Case& c : std::vector<Case>{
             {"no checksum", noChecksum, "the frame carries no XXH64 content checksum; the format requires one"},
             {"no content size", noSize, "the frame header does not record its content size"},
             {"skippable", skippable, "the chunk is a skippable frame, which the format never writes"}}) {
        const std::string path = folder_.file("frames.coded");
        // A single region of 5000 bytes makes one chunk, which is why each message names group 0
        // chunk 0. Each case overwrites the file of the one before.
        writeCodedRegionFile(path, {{{{CodedTransform::bytes, 5000}}}}, syntheticBF16Content(3), c.options);
        OpenFile file(path);
        CodedRangeReader source(file.fd(), path, resources_, CodedReadPath::expert,
                                CodedDigestPolicy::frameChecksumsOnly);
        EXPECT_EQ(readError(source, file.fd(), 0, 5000), "'" + path + "' group 0 chunk 0: " + c.reason) << c.name;
    }
}

TEST_F(CodedRangeReaderTest, AFileCutShortIsAShortTransfer) {
    // The reader must exist before the cut, because opening a file shorter than its header says is
    // refused as truncated.
    auto source = reader();
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(tables_.groups[2].storedOffset + 100)), 0);
    OpenFile file(path_);
    // Chunk 5 opens group 2, which has no raw region stored ahead of it. Its span therefore starts
    // at the group's offset, and 100 bytes of it are left after the cut.
    const CodedChunk& chunk = tables_.chunks[5];
    const std::uint64_t span = chunk.storedBytes(CodedTransform::bf16HighPlane);
    try {
        std::vector<std::uint8_t> out(10);
        source->readDecodedRange(file.fd(), tables_.regions[4].decodedOffset, 10,
                                 reinterpret_cast<std::byte*>(out.data()));
        FAIL() << "read past the end of the file";
    } catch (const StorageCoreError& error) {
        // Asking for 10 decoded bytes reads the chunk's whole stored span, so the error carries
        // that span as the wanted length and 100 as what arrived.
        EXPECT_EQ(error, StorageCoreError::shortTransfer("pread", path_, chunk.storedOffset,
                                                         static_cast<std::int64_t>(span), 100));
    }
    EXPECT_EQ(resources_.deterministicStaging()->freeSlots(), 2);
}

TEST_F(CodedRangeReaderTest, AfterShutdownCodedReadsFailAndRawReadsDoNot) {
    auto source = reader();
    OpenFile file(path_);
    // The shutdown reaches a reader that already exists, since it uses the same resources. The
    // failed coded read must still give its slot back, and a raw read needs no decode pool.
    resources_.shutdown();
    EXPECT_EQ(readError(*source, file.fd(), 0, 10), "coded read configuration: the decode pool has been shut down");
    EXPECT_EQ(resources_.deterministicStaging()->freeSlots(), 2);
    const CodedRegion& raw = tables_.regions[3];
    EXPECT_EQ(read(*source, file.fd(), raw.decodedOffset, 10), expected(raw.decodedOffset, 10));
}

}  // namespace
}  // namespace corvane
