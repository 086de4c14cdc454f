/*
 * Checks how the header and tables of a coded-region file are parsed and which broken ones are
 * refused. A valid mixed file is encoded once in memory; tests copy it, change bytes at computed
 * table offsets and compare the parser's message with the full expected text. One set of tests
 * hands a buffer to parseHeader, the other writes files and goes through open, which has checks of
 * its own before the tables are parsed. Since the first broken rule is the one reported, the
 * expected texts also fix the order of the checks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage/core/StorageCoreError.hpp"
#include "weight-coding/format/CodedRegionFile.hpp"
#include "weight-coding/tests/CodedTestFiles.hpp"

namespace corvane {
namespace {

using testing::get;
using testing::put;

// These offsets hold for the mixed file only, with its 3 groups, 6 regions and 8 chunks: the
// region table starts at 344, the chunk table at 632, and the tables end at 760. A change to the
// plan must be followed here.
constexpr std::uint64_t regionTable = 128 + 72 * 3;
constexpr std::uint64_t chunkTable = regionTable + 48 * 6;
constexpr std::uint64_t tablesEnd = chunkTable + 16 * 8;

// Byte offset of a field in a 72-byte group entry; group(1, 8) is 208. The edits below use 0 and 8
// for decoded offset and length, 16 and 24 for stored offset and length, 32 for the first region
// and 36 for the region count.
std::uint64_t group(std::uint64_t g, std::uint64_t field) { return 128 + 72 * g + field; }
// Region entries have 48 bytes: decoded offset and length at 0 and 8, stored offset and length at
// 16 and 24, transform at 32, first chunk at 36, chunk count at 40 and a reserved field at 44.
std::uint64_t region(std::uint64_t r, std::uint64_t field) { return regionTable + 48 * r + field; }
// Chunk entries have 16 bytes: stored offset at 0, frame size at 8, decoded size at 12. chunk(8,
// 0) is one past the last entry and equals tablesEnd.
std::uint64_t chunk(std::uint64_t c, std::uint64_t field) { return chunkTable + 16 * c + field; }

// Unsigned arithmetic wraps, so a delta of -1 cast to T subtracts one. The type must match the
// field's width, or neighbouring bytes are changed too.
template <class T>
void add(std::vector<std::uint8_t>& bytes, std::uint64_t offset, T delta) {
    put<T>(bytes, offset, static_cast<T>(get<T>(bytes, offset) + delta));
}

const std::vector<std::uint8_t>& mixedFile() {
    // Encoded on first use and then shared by the tests, so a test must copy the bytes before it
    // edits them.
    static const std::vector<std::uint8_t> bytes = encodeCodedRegionFile(testing::mixedPlan(), syntheticBF16Content(7));
    return bytes;
}

const CodedRegionFile& mixedTables() {
    // The name "m.coded" is just a label for messages; no file of that name is read. layoutText
    // and the expected texts repeat it.
    static const CodedRegionFile file = CodedRegionFile::parseHeader(mixedFile(), mixedFile().size(), "m.coded");
    return file;
}

std::string layoutText(const std::string& detail) {
    return "'m.coded' has tables that break the coded-region format: " + detail;
}

// One damaged file: edit changes a fresh copy of the valid bytes, and expected builds the message
// when the case runs, so it can include sizes taken from the valid tables.
struct Corruption {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::function<std::string()> expected;
};

// Passes the buffer's own size as the file size, so an edit that resizes the vector also changes
// the file length the parser sees. An exception that is not a CodedFormatError passes through and
// fails the test.
std::string describeOutcome(const std::vector<std::uint8_t>& bytes) {
    try {
        CodedRegionFile::parseHeader(bytes, bytes.size(), "m.coded");
        return "opened";
    } catch (const CodedFormatError& error) {
        return error.what();
    }
}

TEST(CodedRegionFileTest, MixedFileLayoutIsAsPlanned) {
    const CodedRegionFile& file = mixedTables();
    ASSERT_EQ(file.groups.size(), 3u);
    ASSERT_EQ(file.regions.size(), 6u);
    ASSERT_EQ(file.chunks.size(), 8u);
    // The tables end at 760, and the header is padded to the next 16 KiB boundary.
    EXPECT_EQ(file.headerBytes, 16384u);
    EXPECT_EQ(file.decodedBytes, testing::plannedBytes(testing::mixedPlan()));
    // The raw region after a coded one in the table is stored first, on the group's boundary.
    EXPECT_EQ(file.regions[1].storedOffset, 16384u);
    // Stored order differs from decoded order: the 1000 raw bytes come first, so region 0 starts
    // at 17384 although it decodes first.
    EXPECT_EQ(file.regions[0].storedOffset, 16384u + 1000);
    EXPECT_EQ(file.regions[2].chunkCount, 3u);
    // 300002 bytes need three chunks, two full ones and a last one of 37858 bytes.
    EXPECT_EQ(file.chunks[4].decodedBytes, 300002u - 2 * 131072);
    EXPECT_EQ(file.groups[1].storedOffset % 16384, 0u);
    EXPECT_EQ(file.storedBytes, mixedFile().size());
}

// A case that breaks two rules pins which is checked first. The other multi-field edits do the
// opposite: they repair whatever the main change would upset earlier, so that the intended rule is
// the one reported.
TEST(CodedRegionFileTest, EveryCorruptionIsRefusedByTheFirstRuleItBreaks) {
    const CodedRegionFile& t = mixedTables();
    const std::uint64_t F = t.storedBytes;
    // Some edits work through derived sizes. Adding 1000 to the chunk count at offset 56 gives
    // 1008 entries, 16128 bytes after offset 632; the tables then end at 16760, which rounds up to
    // a 32768-byte header.
    const std::vector<Corruption> cases = {
        {"magic", [](auto& b) { b[7] = '2'; },
         [] { return std::string("'m.coded' is not a coded-region file: magic was 'CRVNCOD2', expected 'CRVNCOD1'"); }},
        {"magic with an invalid UTF-8 byte", [](auto& b) { b[4] = 0xFF; },
         [] {
             // The byte 0xFF cannot occur in UTF-8, so the message shows the replacement character
             // U+FFFD, three bytes long, in its place.
             return std::string(
                 "'m.coded' is not a coded-region file: magic was 'CRVN\xEF\xBF\xBDOD1', expected 'CRVNCOD1'");
         }},
        {"version", [](auto& b) { put<std::uint32_t>(b, 8, 2); },
         [] { return std::string("'m.coded' is coded-region version 2; this reader knows version 1 only"); }},
        {"version before codec",
         [](auto& b) {
             // Both the version at 8 and the codec at 12 are wrong. The version must win, because
             // the meaning of later fields depends on it.
             put<std::uint32_t>(b, 8, 2);
             put<std::uint32_t>(b, 12, 3);
         },
         [] { return std::string("'m.coded' is coded-region version 2; this reader knows version 1 only"); }},
        {"codec", [](auto& b) { put<std::uint32_t>(b, 12, 3); },
         [] { return std::string("'m.coded' names codec 3; this reader knows codec 1 (zstd frames) only"); }},
        {"codec before alignment",
         [](auto& b) {
             put<std::uint32_t>(b, 12, 3);
             put<std::uint32_t>(b, 44, 4096);
         },
         [] { return std::string("'m.coded' names codec 3; this reader knows codec 1 (zstd frames) only"); }},
        {"alignment before reserved",
         [](auto& b) {
             put<std::uint32_t>(b, 44, 4096);
             put<std::uint32_t>(b, 60, 1);
         },
         [] { return std::string("'m.coded' has alignment 4096; the format requires 16384"); }},
        {"reserved at 60", [](auto& b) { put<std::uint32_t>(b, 60, 1); },
         [] { return layoutText("a reserved header field is not zero"); }},
        {"reserved at 120 before chunk bytes",
         [](auto& b) {
             // Byte 127 is the last of the fixed header and belongs to the reserved field at 120.
             // Although chunk_bytes at 40 comes earlier in the header, its value is checked later.
             b[127] = 1;
             put<std::uint32_t>(b, 40, 65536);
         },
         [] { return layoutText("a reserved header field is not zero"); }},
        {"chunk bytes", [](auto& b) { put<std::uint32_t>(b, 40, 65536); },
         [] { return std::string("'m.coded' has chunk_bytes 65536; this reader knows 131072 only"); }},
        {"tables outgrow the header", [](auto& b) { add<std::uint32_t>(b, 56, 1000); },
         [] { return layoutText("header_bytes 16384, tables need 32768"); }},
        {"header bytes unaligned", [](auto& b) { put<std::uint64_t>(b, 16, 16383); },
         [] { return layoutText("header_bytes 16383, tables need 16384"); }},
        {"group table offset", [](auto& b) { put<std::uint64_t>(b, 64, 136); },
         [] { return layoutText("the group table is not where the format puts it"); }},
        {"region table offset", [](auto& b) { add<std::uint64_t>(b, 72, 1); },
         [] { return layoutText("the region table is not where the format puts it"); }},
        {"chunk table offset", [](auto& b) { add<std::uint64_t>(b, 80, 16); },
         [] { return layoutText("the chunk table is not where the format puts it"); }},
        {"stored bytes unaligned", [](auto& b) { add<std::uint64_t>(b, 32, 1); },
         [F] { return layoutText("stored_bytes " + std::to_string(F + 1) + " is not 16 KiB aligned"); }},
        {"file shorter than stored bytes", [](auto& b) { add<std::uint64_t>(b, 32, 16384); },
         [F] {
             // Moving stored_bytes by a full 16384 keeps it aligned, so the alignment rule passes
             // and the comparison with the file size is reached.
             return "'m.coded' is truncated: the file is " + std::to_string(F) + " B, the header says " +
                    std::to_string(F + 16384);
         }},
        {"file longer than stored bytes",
         [](auto& b) { add<std::uint64_t>(b, 32, static_cast<std::uint64_t>(-16384)); },
         [F] {
             // The edit adds -16384 as an unsigned value, which wraps to a subtraction. A file
             // that is too long is a format error, while one that is too short is reported as
             // truncated.
             return layoutText("the file is " + std::to_string(F) + " B, the header says " + std::to_string(F - 16384));
         }},
        {"decoded bytes beyond Int64", [](auto& b) { put<std::uint64_t>(b, 24, std::uint64_t{1} << 63); },
         [] { return layoutText("sizes exceed Int64.max"); }},
        {"header padding right after the tables", [](auto& b) { b[tablesEnd] = 1; },
         [] { return layoutText("header padding is not zero"); }},
        {"header padding at its end", [](auto& b) { b[16383] = 1; },
         [] { return layoutText("header padding is not zero"); }},
        {"region reserved field", [](auto& b) { put<std::uint32_t>(b, region(2, 44), 5); },
         [] { return layoutText("region 2: reserved field is not zero"); }},
        {"unknown transform", [](auto& b) { put<std::uint32_t>(b, region(4, 32), 3); },
         [] { return layoutText("region 4: unknown transform 3"); }},
        {"group does not start at the cursor", [](auto& b) { add<std::uint64_t>(b, group(0, 0), 1); },
         [] { return layoutText("group 0 does not continue the decoded file"); }},
        {"empty group", [](auto& b) { put<std::uint64_t>(b, group(1, 8), 0); },
         [] { return layoutText("group 1 does not continue the decoded file"); }},
        {"group stored elsewhere", [](auto& b) { add<std::uint64_t>(b, group(1, 16), 16384); },
         [&t] {
             // The moved offset is still 16 KiB aligned; it is refused because a group must start
             // exactly where the one before it ends.
             return layoutText("group 1 is stored at " + std::to_string(t.groups[1].storedOffset + 16384) +
                               ", expected " + std::to_string(t.groups[1].storedOffset));
         }},
        {"group skips a region", [](auto& b) { put<std::uint32_t>(b, group(1, 32), 4); },
         [] { return layoutText("group 1 does not own the next regions"); }},
        {"group runs past the region table", [](auto& b) { put<std::uint32_t>(b, group(2, 36), 3); },
         [] { return layoutText("group 2 runs past the region table"); }},
        {"regions leave a hole", [](auto& b) { add<std::uint64_t>(b, region(1, 0), 1); },
         [] { return layoutText("group 0: regions do not tile the group"); }},
        {"regions fall short of the group", [](auto& b) { add<std::uint64_t>(b, group(0, 8), 1); },
         [] { return layoutText("group 0: regions do not add up to the group"); }},
        {"raw region misplaced", [](auto& b) { add<std::uint64_t>(b, region(1, 16), 16); },
         [] { return layoutText("group 0: a raw region is not where the rule puts it"); }},
        {"raw region with chunks", [](auto& b) { put<std::uint32_t>(b, region(1, 40), 1); },
         [] { return layoutText("group 0: a raw region carries coding fields"); }},
        {"raw region stored length",
         [](auto& b) { add<std::uint64_t>(b, region(3, 24), static_cast<std::uint64_t>(-1)); },
         [] { return layoutText("group 1: a raw region carries coding fields"); }},
        {"coded region misplaced", [](auto& b) { add<std::uint64_t>(b, region(0, 16), 1); },
         [] { return layoutText("group 0: a coded region is not where the rule puts it"); }},
        {"chunks out of table order", [](auto& b) { put<std::uint32_t>(b, region(2, 36), 3); },
         [] { return layoutText("group 0: chunks are not in table order"); }},
        {"too few chunks", [](auto& b) { put<std::uint32_t>(b, region(2, 40), 2); },
         [] { return layoutText("group 0: region has 2 chunks, its length needs 3"); }},
        {"region runs past the chunk table",
         [](auto& b) {
             // With the count at 7, region 5 still claims chunks 6 and 7, one more than the table
             // holds.
             put<std::uint32_t>(b, 56, 7);
             // The dropped entry, bytes 744 to 759, now counts as header padding. Left in place it
             // would be refused as non-zero padding first.
             std::fill(b.begin() + chunk(7, 0), b.begin() + chunk(8, 0), 0);
         },
         [] { return layoutText("group 2: region runs past the chunk table"); }},
        {"chunk decoded size", [](auto& b) { put<std::uint32_t>(b, chunk(0, 12), 131071); },
         [] { return layoutText("group 0: chunk geometry is wrong"); }},
        {"chunk misplaced", [](auto& b) { add<std::uint64_t>(b, chunk(1, 0), 1); },
         [] { return layoutText("group 0: chunk geometry is wrong"); }},
        {"empty frame", [](auto& b) { put<std::uint32_t>(b, chunk(3, 8), 0); },
         [] { return layoutText("group 0: chunk geometry is wrong"); }},
        {"odd BF16 chunk",
         [](auto& b) {
             // Region 4 and its single chunk shrink to 69999 bytes together, so their sizes still
             // agree and the odd length is what fails.
             put<std::uint64_t>(b, region(4, 8), 69999);
             put<std::uint32_t>(b, chunk(5, 12), 69999);
             // Region 5 starts one byte earlier and grows by one, so the regions still touch and
             // the group still decodes to 266625 bytes.
             add<std::uint64_t>(b, region(5, 0), static_cast<std::uint64_t>(-1));
             add<std::uint64_t>(b, region(5, 8), 1);
         },
         [] { return layoutText("group 2: odd BF16 chunk"); }},
        {"bytes frame beyond the compress bound", [](auto& b) { put<std::uint32_t>(b, chunk(0, 8), 131585); },
         [] { return layoutText("group 0: a 131585-byte frame for 131072 B is longer than any zstd encoder writes"); }},
        {"BF16 frame beyond the compress bound", [](auto& b) { put<std::uint32_t>(b, chunk(2, 8), 65825); },
         [] { return layoutText("group 0: a 65825-byte frame for 65536 B is longer than any zstd encoder writes"); }},
        {"chunks do not fill their region", [](auto& b) { add<std::uint64_t>(b, region(0, 24), 1); },
         [] { return layoutText("group 0: chunks do not add up to the region"); }},
        {"group stored length", [](auto& b) { add<std::uint64_t>(b, group(0, 24), 1); },
         [&t] {
             // The regions are unchanged, so they end at the true length, one byte below what the
             // group entry now claims.
             return layoutText("group 0: stored length " + std::to_string(t.groups[0].storedLength + 1) +
                               ", regions end at " + std::to_string(t.groups[0].storedLength));
         }},
        {"decoded total", [](auto& b) { add<std::uint64_t>(b, 24, 1); },
         [&t] {
             // Each group is valid here; the header's total at offset 24 is one too high and is
             // compared with the sum of the groups.
             return layoutText("groups decode to " + std::to_string(t.decodedBytes) + " B, header says " +
                               std::to_string(t.decodedBytes + 1));
         }},
        {"regions no group owns",
         [&t](auto& b) {
             // Shrinks group 2 to region 4 alone and lowers its decoded length, region count,
             // stored length and the file total to match, giving 541002 + 70000 = 611002. Region 5
             // and chunks 6 and 7 are then left without an owner.
             put<std::uint64_t>(b, group(2, 8), 70000);
             put<std::uint32_t>(b, group(2, 36), 1);
             put<std::uint64_t>(b, group(2, 24), t.regions[4].storedLength);
             put<std::uint64_t>(b, 24, t.groups[2].decodedOffset + 70000);
         },
         [] { return layoutText("tables hold regions or chunks no group owns"); }},
        {"groups end before the file",
         [](auto& b) {
             // The header and the real file grow by the same 16384 zero bytes, so the size check
             // passes and the mismatch appears where the last group ends.
             add<std::uint64_t>(b, 32, 16384);
             b.resize(b.size() + 16384, 0);
         },
         [F] {
             return layoutText("groups end at " + std::to_string(F) + ", header says " + std::to_string(F + 16384));
         }},
    };
    // The untouched bytes must open first; otherwise a refusal below could come from the base file
    // and not from the edit.
    ASSERT_EQ(describeOutcome(mixedFile()), "opened");
    for (const Corruption& c : cases) {
        // A fresh copy for each case keeps the edits from adding up.
        std::vector<std::uint8_t> bytes = mixedFile();
        c.edit(bytes);
        EXPECT_EQ(describeOutcome(bytes), c.expected()) << c.name;
    }
}

TEST(CodedRegionFileTest, ParsingRefusesShortBuffers) {
    const std::vector<std::uint8_t>& file = mixedFile();
    // 127 bytes is one less than the fixed header, the longest buffer that this rule still
    // refuses.
    const std::vector<std::uint8_t> fixedOnly(file.begin(), file.begin() + 127);
    EXPECT_EQ(describeOutcome(fixedOnly), "'m.coded' is truncated: 127 B is shorter than the 128-byte header");
    const std::vector<std::uint8_t> partHeader(file.begin(), file.begin() + 8192);
    try {
        // Called directly because the buffer and the file size must differ here. The 8192 bytes
        // hold the complete tables, yet the padding up to 16384 is missing and could not be
        // checked.
        CodedRegionFile::parseHeader(partHeader, file.size(), "m.coded");
        FAIL() << "a partial header region opened";
    } catch (const CodedFormatError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "'m.coded' is truncated: the header region is 8192 B, the header says 16384");
    }
}

// Runs the same parser through a real descriptor, where the file size comes from the system and
// the header has to be read before it can be parsed.
class CodedRegionFileOpenTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::string path = folder_.file(name);
        testing::writeWholeFile(path, bytes);
        return path;
    }
    std::string openOutcome(const std::string& path) {
        testing::OpenFile file(path);
        try {
            CodedRegionFile::open(file.fd(), path);
            return "opened";
        } catch (const CodedFormatError& error) {
            return error.what();
        }
    }
    TemporaryFolder folder_;
};

TEST_F(CodedRegionFileOpenTest, OpensWhatTheWriterWrote) {
    const std::string path = folder_.file("mixed.coded");
    const CodedRegionFile written = writeCodedRegionFile(path, testing::mixedPlan(), syntheticBF16Content(7));
    testing::OpenFile file(path);
    // Equality with the tables the writer returned covers the fields in one comparison, so reader
    // and writer must agree on the layout.
    EXPECT_EQ(CodedRegionFile::open(file.fd(), path), written);
    EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 0) << "opening must not move the descriptor";
}

TEST_F(CodedRegionFileOpenTest, AFileWithoutGroupsOpens) {
    const std::vector<std::uint8_t> bytes = encodeCodedRegionFile({}, syntheticBF16Content(1));
    // With no groups the file is just its header: 128 bytes of fields padded to 16384.
    ASSERT_EQ(bytes.size(), 16384u);
    const std::string path = write("empty.coded", bytes);
    testing::OpenFile file(path);
    const CodedRegionFile opened = CodedRegionFile::open(file.fd(), path);
    EXPECT_EQ(opened.decodedBytes, 0u);
    EXPECT_EQ(opened.storedBytes, 16384u);
    EXPECT_TRUE(opened.groups.empty());
    // On an empty table groupIndex returns 0, which is not a usable index, so a caller must check
    // that groups exist before using it.
    EXPECT_EQ(opened.groupIndex(0), 0u);
}

TEST_F(CodedRegionFileOpenTest, RefusesWhatItCannotReadBeforeParsing) {
    const std::vector<std::uint8_t> empty = encodeCodedRegionFile({}, syntheticBF16Content(1));
    std::vector<std::uint8_t> hundred(100, 'x');
    EXPECT_EQ(openOutcome(write("short", hundred)),
              "'" + folder_.file("short") + "' is truncated: 100 B is shorter than the 128-byte header");
    struct HeaderSize {
        std::uint64_t value;
        std::string detail;
    };
    // The first three sizes are not multiples of 16384. 32768 is one, but this file has 16384
    // bytes, so it counts as truncated and not as impossible.
    for (const HeaderSize& size : std::vector<HeaderSize>{
             {16385, "has tables that break the coded-region format: header_bytes 16385 is impossible"},
             {100000000, "has tables that break the coded-region format: header_bytes 100000000 is impossible"},
             {64, "has tables that break the coded-region format: header_bytes 64 is impossible"},
             {32768, "is truncated: the header says its tables end at 32768 B, the file is 16384 B"}}) {
        std::vector<std::uint8_t> bytes = empty;
        put<std::uint64_t>(bytes, 16, size.value);
        const std::string path = write("header", bytes);
        EXPECT_EQ(openOutcome(path), "'" + path + "' " + size.detail);
    }
    // One byte more or less than stored_bytes is enough to be refused: the size must match
    // exactly.
    std::vector<std::uint8_t> longer = mixedFile();
    longer.push_back(0);
    const std::string longerPath = write("longer", longer);
    EXPECT_EQ(openOutcome(longerPath),
              "'" + longerPath + "' has tables that break the coded-region format: the file is " +
                  std::to_string(longer.size()) + " B, the header says " + std::to_string(mixedFile().size()));
    std::vector<std::uint8_t> shorter = mixedFile();
    shorter.pop_back();
    const std::string shorterPath = write("shorter", shorter);
    EXPECT_EQ(openOutcome(shorterPath), "'" + shorterPath + "' is truncated: the file is " +
                                            std::to_string(shorter.size()) + " B, the header says " +
                                            std::to_string(mixedFile().size()));
}

TEST_F(CodedRegionFileOpenTest, ABadDescriptorIsAPosixError) {
    try {
        // The path is not opened; it only appears in the error. Descriptor -1 makes fstat fail
        // with EBADF, which must arrive as a StorageCoreError and not as a format error.
        CodedRegionFile::open(-1, "/nowhere.coded");
        FAIL() << "opened a closed descriptor";
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error, StorageCoreError::posix("fstat", "/nowhere.coded", EBADF));
    }
}

TEST(CodedRegionFileTest, IndexesFindTheEntryCoveringAnOffset) {
    const CodedRegionFile& t = mixedTables();
    // The first and last byte of each entry are the places where an off-by-one in the search would
    // pick a neighbour.
    for (std::size_t r = 0; r < t.regions.size(); ++r) {
        EXPECT_EQ(t.regionIndex(t.regions[r].decodedOffset), r);
        EXPECT_EQ(t.regionIndex(t.regions[r].decodedEnd() - 1), r);
    }
    for (std::size_t g = 0; g < t.groups.size(); ++g) {
        EXPECT_EQ(t.groupIndex(t.groups[g].decodedOffset), g);
        EXPECT_EQ(t.groupIndex(t.groups[g].decodedEnd() - 1), g);
    }
    // An offset past the end yields the last group and no error, so callers have to check the
    // range themselves.
    EXPECT_EQ(t.groupIndex(t.decodedBytes + 100), 2u);
}

TEST(CodedRegionFormatTest, CompressBoundMatchesZstd) {
    // The bound is the size plus size / 256, and below 128 KiB also (131072 - size) / 2048. Here
    // that is 131072 + 512. The corruption case with a 131585-byte frame is one byte above it.
    EXPECT_EQ(CodedRegionFormat::compressBound(131072), 131584u);
    // 65536 + 256 + 32. A full BF16 chunk of 131072 bytes is held to this bound, since its frame
    // covers 65536 bytes, half of the chunk.
    EXPECT_EQ(CodedRegionFormat::compressBound(65536), 65824u);
    EXPECT_EQ(CodedRegionFormat::compressBound(0), 64u);
}

}  // namespace
}  // namespace corvane
