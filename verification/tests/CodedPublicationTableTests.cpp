/*
 * Checks the table of coded files in index.json through the stages it passes: parsing the JSON,
 * comparing it with the published tree, loading it from a folder, and judging a stored payload
 * against its entry. Most refusals are compared as whole message texts, so rewording a message
 * fails here. Small string builders assemble the JSON so that a case can alter one part and leave
 * the rest valid. The payload tests write a real coded file and take the expected digests from it,
 * then alter a digest or the file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>

#include "hub/digests/FileDigestComputer.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/hashing/SHA256.hpp"
#include "verification/coded/CodedPublicationTable.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"

namespace corvane {
namespace {

using Table = CodedPublicationTable;
using Outcome = CodedPayloadOutcome;

// Holds a bare member without outer braces or commas, so that it can be joined into the head given
// to document. Its values are the ones kCodingRefusal lists as readable.
const std::string kCoding =
    R"("coding":{"codec":"zstd-frames","magic":"CRVNCOD1","version":1,"chunk_bytes":131072,"alignment":16384})";
const std::string kDigestA(64, 'a');
// Upper case on purpose: digests are read in either case but come back in lower case, so expected
// values and messages show 'b'.
const std::string kDigestB(64, 'B');

// The extra text goes in after the last value and must begin with its own comma. It may repeat an
// earlier key, and the later value then counts: NegativeSize adds a second decoded_bytes of -1
// after the valid 10.
std::string record(const std::string& path, const std::string& decodedFile, const std::string& decodedDigest = kDigestA,
                   const std::string& extra = "") {
    return R"({"path":")" + path + R"(","decoded_file":")" + decodedFile +
           R"(","decoded_bytes":10,"decoded_sha256":")" + decodedDigest +
           R"(","transport_bytes":7,"transport_sha256":")" + kDigestB + "\"" + extra + "}";
}

// The comma before coded_files is added here, so head must not be empty or end in a comma.
std::string document(const std::string& files, const std::string& head = R"("format_version":2,)" + kCoding) {
    return "{" + head + R"(,"coded_files":)" + files + "}";
}

// Returns "accepted" on success, so one string comparison covers both outcomes. An exception of
// another type is not caught and fails the test.
std::string refusal(std::string_view json) {
    try {
        Table::fromIndexJSON(json);
        return "accepted";
    } catch (const CodedPublicationTableError& error) {
        return error.what();
    }
}

// One text serves every mismatch in the coding block; it lists what can be read and does not name
// the field that differs.
const std::string kCodingRefusal =
    "index.json's coding block is not one this build reads (it reads zstd-frames, CRVNCOD1 version 1, chunk_bytes "
    "131072, alignment 16384)";

struct ParseCase {
    std::string name;
    std::string json;
    std::string expected;
};
// Keeps failure output to the case name instead of the whole struct.
std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << c.name; }

class CodingBlockRules : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CodingBlockRules, RefuseWithTheirTexts) { EXPECT_EQ(refusal(GetParam().json), GetParam().expected); }

// Strings at namespace scope are initialised in the order they are defined, so this must stay
// below kDigestA and kDigestB, which record reads.
const std::string kOneRecord = "[" + record("layers/0/w.bin.coded", "w.bin") + "]";

// The offending format_version is quoted back as JSON, so the string appears with its quotes and a
// missing one as none. Types are not converted: version "1" is refused where 1 is read. Record
// numbers count from zero. A record's decoded_file must be the last part of its path without
// .coded, so layers/0/w.bin.coded goes with w.bin; a folder in decoded_file or any other name
// makes the record incomplete. A repeated path is refused even if both records are identical.
INSTANTIATE_TEST_SUITE_P(
    Documents, CodingBlockRules,
    ::testing::Values(
        ParseCase{"NotJSON", "{", "index.json is not a JSON object"},
        ParseCase{"TopLevelArray", "[]", "index.json is not a JSON object"},
        ParseCase{"TopLevelNumber", "2", "index.json is not a JSON object"},
        ParseCase{"FormatVersionOne", document(kOneRecord, R"("format_version":1,)" + kCoding),
                  "index.json declares format_version 1; a coded container is format_version 2"},
        ParseCase{"FormatVersionMissing", document(kOneRecord, kCoding),
                  "index.json declares format_version none; a coded container is format_version 2"},
        ParseCase{"FormatVersionString", document(kOneRecord, R"("format_version":"2",)" + kCoding),
                  "index.json declares format_version \"2\"; a coded container is format_version 2"},
        ParseCase{"FormatVersionBoolean", document(kOneRecord, R"("format_version":true,)" + kCoding),
                  "index.json declares format_version true; a coded container is format_version 2"},
        ParseCase{"NoCodingBlock", document(kOneRecord, R"("format_version":2,"coding":[])"),
                  "index.json has no coding block"},
        ParseCase{
            "AlignmentOmitted",
            document(kOneRecord, R"("format_version":2,"coding":{"codec":"zstd-frames","magic":"CRVNCOD1","version":1,)"
                                 R"("chunk_bytes":131072})"),
            kCodingRefusal},
        ParseCase{"OtherCodec",
                  document(kOneRecord, R"("format_version":2,"coding":{"codec":"zstd","magic":"CRVNCOD1","version":1,)"
                                       R"("chunk_bytes":131072,"alignment":16384})"),
                  kCodingRefusal},
        ParseCase{"VersionAsText",
                  document(kOneRecord,
                           R"("format_version":2,"coding":{"codec":"zstd-frames","magic":"CRVNCOD1","version":"1",)"
                           R"("chunk_bytes":131072,"alignment":16384})"),
                  kCodingRefusal},
        ParseCase{"EmptyCodedFiles", document("[]"), "index.json lists no coded_files"},
        ParseCase{"CodedFilesNotObjects", document("[1]"), "index.json lists no coded_files"},
        ParseCase{"EmptyRecord", document("[" + record("a.bin.coded", "a.bin") + ",{}]"),
                  "coded_files[1] is not a complete coded-file record"},
        ParseCase{"DecodedFileWithFolder", document("[" + record("layers/w.bin.coded", "layers/w.bin") + "]"),
                  "coded_files[0] is not a complete coded-file record"},
        ParseCase{"PathWithoutCodedSuffix", document("[" + record("layers/w.bin", "w.bin") + "]"),
                  "coded_files[0] is not a complete coded-file record"},
        ParseCase{"DecodedFileOfAnotherName", document("[" + record("layers/w.bin.coded", "v.bin") + "]"),
                  "coded_files[0] is not a complete coded-file record"},
        ParseCase{"DigestOf63Characters",
                  document("[" + record("a.bin.coded", "a.bin") + "," +
                           record("b.bin.coded", "b.bin", std::string(63, 'a')) + "]"),
                  "coded_files[1] is not a complete coded-file record"},
        ParseCase{"DigestWithNonHexCharacter",
                  document("[" + record("a.bin.coded", "a.bin", std::string(63, 'a') + "g") + "]"),
                  "coded_files[0] is not a complete coded-file record"},
        ParseCase{"NegativeSize",
                  document("[" + record("a.bin.coded", "a.bin", kDigestA, R"(,"decoded_bytes":-1)") + "]"),
                  "coded_files[0] is not a complete coded-file record"},
        ParseCase{"SamePathTwiceEvenIdentical",
                  document("[" + record("a/x.bin.coded", "x.bin") + "," + record("a/x.bin.coded", "x.bin") + "]"),
                  "coded_files lists 'a/x.bin.coded' twice"},
        ParseCase{"BareDecodedNameAnywhere",
                  document("[" + record("x.bin.coded", "x.bin") + "," + record("deep/er/y.bin.coded", "y.bin") + "]"),
                  "accepted"}),
    [](const auto& info) { return info.param.name; });

TEST(CodingBlock, EntriesCarryTheirRecordsValues) {
    const Table table = Table::fromIndexJSON(document(kOneRecord));
    ASSERT_EQ(table.entries.size(), 1u);
    // Entries are keyed by the published path, including the .coded suffix.
    const Table::Entry& entry = table.entries.at("layers/0/w.bin.coded");
    EXPECT_EQ(entry.decodedFile, "w.bin");
    EXPECT_EQ(entry.decodedBytes, 10u);
    EXPECT_EQ(entry.transportBytes, 7u);
    EXPECT_EQ(hexString(entry.decodedSHA256), kDigestA);
    // The record gave this digest as upper-case B; it is held as bytes, so the case is gone when
    // it is printed.
    EXPECT_EQ(hexString(entry.transportSHA256), std::string(64, 'b'));
}

// Takes a pointer so that a missing member can be passed as null. Null and values that are not
// strings give no result instead of throwing.
TEST(CodingBlock, DigestBytesReadEitherCaseAndNothingElse) {
    const nlohmann::json upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
    ASSERT_TRUE(digestBytes(&upper));
    EXPECT_EQ(hexString(*digestBytes(&upper)), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const nlohmann::json number = 5;
    EXPECT_FALSE(digestBytes(&number));
    EXPECT_FALSE(digestBytes(nullptr));
}

// A table of two coded payloads checked against trees that differ from it one way each.
struct TreeCase {
    std::string name;
    std::vector<RepoFile> tree;
    std::string expected;
};
std::ostream& operator<<(std::ostream& out, const TreeCase& c) { return out << c.name; }

// The final true marks the file as a payload. Only such files have to be coded and recorded, which
// is why index.json, marked false, passes in the Agrees case.
RepoFile payload(std::string path, std::uint64_t size, FileDigest digest) {
    return {std::move(path), size, std::move(digest), true};
}
const RepoFile kIndex{"index.json", 100, FileDigest::gitBlobSHA1(std::string(40, '1')), false};
// Same digest as the transport_sha256 that record writes, so a payload of 7 bytes with it agrees
// with the table.
const FileDigest kTransport = FileDigest::sha256(std::string(64, 'B'));

class TreeRules : public ::testing::TestWithParam<TreeCase> {};

// validate returns nothing and throws at the first disagreement, so "valid" stands for no
// exception.
TEST_P(TreeRules, NameTheFirstDisagreement) {
    const Table table = Table::fromIndexJSON(
        document("[" + record("l/a.bin.coded", "a.bin") + "," + record("l/b.bin.coded", "b.bin") + "]"));
    std::string result = "valid";
    try {
        table.validate(GetParam().tree);
    } catch (const CodedPublicationTableError& error) {
        result = error.what();
    }
    EXPECT_EQ(result, GetParam().expected);
}

// In Agrees the second payload has a git blob digest, which cannot be compared with the recorded
// SHA-256, so only its size is checked here; matchPayload settles the rest from the bytes.
// OtherSize has two wrong sizes and reports only the first. RecordNotPublished lists the right
// path, but not as a payload, and that counts as not published. In the last case l/a has a record
// but no file, yet the unrecorded l/c is named, because payloads are checked first.
INSTANTIATE_TEST_SUITE_P(
    Trees, TreeRules,
    ::testing::Values(TreeCase{"Agrees",
                               {kIndex, payload("l/a.bin.coded", 7, kTransport),
                                payload("l/b.bin.coded", 7, FileDigest::gitBlobSHA1(std::string(40, 'f')))},
                               "valid"},
                      TreeCase{"UncodedPayload",
                               {payload("l/a.bin.coded", 7, kTransport), payload("l/b.bin.coded", 7, kTransport),
                                payload("l/c.safetensors", 7, kTransport)},
                               "'l/c.safetensors' is published in a coded container but is not a coded-region file"},
                      TreeCase{"CodedPayloadWithoutRecord",
                               {payload("l/a.bin.coded", 7, kTransport), payload("l/z.bin.coded", 7, kTransport)},
                               "'l/z.bin.coded' is published but index.json records no decoded digest for it"},
                      TreeCase{"OtherSize",
                               {payload("l/a.bin.coded", 8, kTransport), payload("l/b.bin.coded", 9, kTransport)},
                               "index.json records 7 B for 'l/a.bin.coded', the tree 8 B"},
                      TreeCase{"OtherTransportDigest",
                               {payload("l/a.bin.coded", 7, kTransport),
                                payload("l/b.bin.coded", 7, FileDigest::sha256(std::string(64, 'c')))},
                               "index.json records transport SHA-256 " + std::string(64, 'b') +
                                   " for 'l/b.bin.coded', the tree " + std::string(64, 'c')},
                      TreeCase{
                          "RecordNotPublished",
                          {payload("l/b.bin.coded", 7, kTransport), RepoFile{"l/a.bin.coded", 7, kTransport, false}},
                          "index.json records 'l/a.bin.coded', which the tree does not publish"},
                      TreeCase{"PayloadsCheckedBeforeUnpublishedRecords",
                               {payload("l/b.bin.coded", 7, kTransport), payload("l/c.bin.coded", 7, kTransport)},
                               "'l/c.bin.coded' is published but index.json records no decoded digest for it"}),
    [](const auto& info) { return info.param.name; });

// An artifact folder whose index.json the published tree lists.
class LoadedTable : public ::testing::Test {
protected:
    TemporaryFolder folder{"corvane-coded-table-"};
    std::string index = document("[" + record("l/a.bin.coded", "a.bin") + "]");
    // The index entry must stay first, since publish overwrites the size and digest of tree[0].
    // The values given here last only until SetUp runs.
    std::vector<RepoFile> tree{RepoFile{"index.json", 0, FileDigest::sha256({}), false},
                               payload("l/a.bin.coded", 7, kTransport)};

    void SetUp() override { publish(index); }
    // Writes the bytes and makes the tree agree with them. The stream is a temporary, so it is
    // flushed and closed at the end of its statement, before anything reads the file.
    void publish(const std::string& bytes) {
        std::ofstream(folder.path() + "/index.json", std::ios::binary | std::ios::trunc) << bytes;
        tree[0].sizeBytes = bytes.size();
        tree[0].digest = FileDigest::gitBlobSHA1(gitBlobSHA1Hex(bytes));
    }
    // The folder is handed over as an open descriptor, which must stay open until load returns.
    // Other exception types pass through and fail the test.
    std::string loadRefusal() {
        const OwnedDescriptor root = openDirectoryNoFollow(folder.path());
        try {
            Table::load(root.get(), tree);
            return "loaded";
        } catch (const CodedPublicationTableError& error) {
            return error.what();
        }
    }
};

// The file is hashed in whichever form the tree publishes, git blob SHA-1 or SHA-256.
TEST_F(LoadedTable, LoadsThePublishedIndexWithEitherDigest) {
    EXPECT_EQ(loadRefusal(), "loaded");
    tree[0].digest = FileDigest::sha256(sha256Hex(index));
    EXPECT_EQ(loadRefusal(), "loaded");
    std::string upper = sha256Hex(index);
    // The cast to unsigned char is required: toupper is undefined for a negative char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    tree[0].digest = FileDigest::sha256(upper);  // letter case is ignored
    EXPECT_EQ(loadRefusal(), "loaded");
}

// The added space would still parse as JSON, so it is the size comparison that refuses it. Size
// comes before the hash, and the hash before parsing.
TEST_F(LoadedTable, RefusesWhatIsNotThePublishedIndex) {
    std::ofstream(folder.path() + "/index.json", std::ios::binary | std::ios::app) << " ";
    EXPECT_EQ(loadRefusal(), "index.json is " + std::to_string(index.size() + 1) + " B on disk, the tree publishes " +
                                 std::to_string(index.size()) + " B");
    // Brings file and tree back into agreement, so the next change is the only one.
    publish(index);
    // Swaps the closing "]" for a space. The length is unchanged, so the size check passes and
    // only the hash can notice; the hash message also shows that the broken JSON was not parsed
    // first.
    std::ofstream(folder.path() + "/index.json", std::ios::binary | std::ios::trunc)
        << std::string(index).replace(index.size() - 2, 1, " ");
    // Searching backwards from position 0 makes this a test for the beginning of the message.
    EXPECT_EQ(loadRefusal().rfind("index.json on disk hashes to ", 0), 0u);
    // The altered file is still on disk, yet the message is about the tree: the entry is looked up
    // before the file is judged.
    tree.erase(tree.begin());
    EXPECT_EQ(loadRefusal(), "the published tree has no index.json");
}

TEST_F(LoadedTable, AnIndexOverTheLimitIsRefusedBeforeAnythingIsOpened) {
    ::unlink((folder.path() + "/index.json").c_str());
    // The file has just been removed, so an attempt to open it would give another message. The
    // limit is 64 MiB, 67108864 bytes, and is checked against the size the tree declares.
    tree[0].sizeBytes = Table::maximumIndexBytes + 1;
    EXPECT_EQ(loadRefusal(), "index.json is 67108865 B, more than a coded index can be");
}

TEST_F(LoadedTable, AnIndexOfExactlyTheLimitIsRead) {
    const std::string path = folder.path() + "/index.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    // Extends the empty file to the limit with zero bytes, without writing 64 MiB. The limit
    // itself is allowed; only one byte more is refused.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(Table::maximumIndexBytes)), 0);
    tree[0].sizeBytes = Table::maximumIndexBytes;
    tree[0].digest = FileDigest::sha256(FileDigestComputer::sha256Hex(path, {}));
    // Read and hashed whole: only the parse refuses it.
    EXPECT_EQ(loadRefusal(), "index.json is not a JSON object");
}

TEST_F(LoadedTable, ALinkOrAPipeIsNeverFollowedOrWaitedOn) {
    const std::string path = folder.path() + "/index.json";
    const std::string elsewhere = folder.path() + "/elsewhere.json";
    ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
    // The link leads to a valid index, so following it would load the table. Opening has to fail
    // with ELOOP instead.
    ASSERT_EQ(::symlink("elsewhere.json", path.c_str()), 0);
    EXPECT_EQ(loadRefusal(), "index.json cannot be opened: " +
                                 std::string(ArtifactFilesystemEvidenceError(
                                                 ArtifactFilesystemEvidenceError::CannotOpen{"index.json", ELOOP})
                                                 .what()));
    ::unlink(path.c_str());
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // blocking open would hang the test. ESPIPE is the error for reading at an offset in something
    // that cannot seek.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(loadRefusal(), "index.json cannot be read (errno " + std::to_string(ESPIPE) + ")");
}

// A coded-region file written into a folder, judged against entries made from its own digests.
class PayloadJudgement : public ::testing::Test {
protected:
    TemporaryFolder folder{"corvane-coded-payload-"};
    // Built from folder, so it must be declared after it: members are initialised in declaration
    // order.
    std::string path = folder.path() + "/w.bin.coded";
    std::vector<std::uint8_t> decoded;
    Table::Entry entry;
    RepoFile file;
    CodedDecodeResources resources{CodedStagingBudget{1, 1, 1}, QoSClass::utility};

    void SetUp() override {
        // One group of two regions, 200000 + 1000 = 201000 decoded bytes. The first is larger than
        // one chunk of 131072.
        const std::vector<CodedGroupPlan> plan{{{{CodedTransform::bytes, 200000}, {CodedTransform::raw, 1000}}}};
        const CodedContentSource content = syntheticBF16Content(7);
        writeCodedRegionFile(path, plan, content);
        // Must equal the total of the plan. The expected bytes come from the same content source
        // as the file and not from decoding it, so a decoder error cannot hide in the expected
        // digest.
        decoded.resize(201000);
        content(0, decoded);
        std::ifstream in(path, std::ios::binary);
        const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        entry.path = "w.bin.coded";
        entry.decodedFile = "w.bin";
        entry.decodedBytes = decoded.size();
        entry.decodedSHA256 = SHA256::digest(decoded.data(), decoded.size());
        entry.transportBytes = stored.size();
        entry.transportSHA256 = SHA256::digest(stored.data(), stored.size());
        // Entry and tree agree with the file at this point; each test then breaks the agreement it
        // is about.
        file = {"w.bin.coded", stored.size(), FileDigest::sha256(hexString(entry.transportSHA256)), true};
    }

    // Opens the file again on every call, so a file rewritten by the test is judged as it now is.
    // The default callback never asks to stop.
    Outcome judge(const CancellationTest& progress = [] { return false; }) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const OwnedDescriptor owned(fd);
        return Table::matchPayload(fd, file, entry, resources, progress);
    }
    std::string gitBlob() const { return FileDigestComputer::gitBlobSHA1Hex(path, {}); }
};

// The match carries the digest in the form the tree published it.
TEST_F(PayloadJudgement, AStoredPayloadThatDecodesRightMatches) {
    EXPECT_EQ(judge(), (Outcome{Outcome::Matched{file.digest}}));
    file.digest = FileDigest::gitBlobSHA1(gitBlob());
    EXPECT_EQ(judge(), (Outcome{Outcome::Matched{file.digest}}));
}

// Tree and index are changed together, so they agree with each other and only the bytes differ.
// The outcome carries the digest actually found, in the form the tree uses.
TEST_F(PayloadJudgement, OtherStoredBytesAreTheWrongTransport) {
    const std::string actual = hexString(entry.transportSHA256);
    entry.transportSHA256[0] ^= 1;
    file.digest = FileDigest::sha256(hexString(entry.transportSHA256));
    EXPECT_EQ(judge(), (Outcome{Outcome::WrongTransport{FileDigest::sha256(actual)}}));
    // The entry's digest is still altered here, and the result is still the wrong transport: the
    // tree's digest is judged before the one in the index.
    file.digest = FileDigest::gitBlobSHA1(std::string(40, '0'));
    EXPECT_EQ(judge(), (Outcome{Outcome::WrongTransport{FileDigest::gitBlobSHA1(gitBlob())}}));
}

// The tree confirms the stored bytes, but the index records another SHA-256 for them. validate
// cannot see this with a git blob digest, so it first shows when the bytes are hashed, and the
// reason names both values.
TEST_F(PayloadJudgement, AGitBlobMatchWithAnotherRecordedTransportDigestIsUndecodable) {
    const std::string actual = hexString(entry.transportSHA256);
    entry.transportSHA256[31] ^= 0x80;
    file.digest = FileDigest::gitBlobSHA1(gitBlob());
    EXPECT_EQ(judge(), (Outcome{Outcome::Undecodable{"the stored bytes hash to SHA-256 " + actual +
                                                     ", index.json records " + hexString(entry.transportSHA256)}}));
}

TEST_F(PayloadJudgement, RightStoredBytesThatDecodeToOtherBytesAreTheWrongDecoding) {
    const std::string actual = hexString(entry.decodedSHA256);
    entry.decodedSHA256[5] ^= 0xff;
    // The recorded digest comes first, the one found by decoding second.
    EXPECT_EQ(judge(), (Outcome{Outcome::WrongDecoded{hexString(entry.decodedSHA256), actual}}));
}

// The new content no longer fits the published digest either, but failing to read it as a coded
// file takes precedence over a wrong transport. Only the presence of a reason is checked, not its
// wording.
TEST_F(PayloadJudgement, AFileThatIsNotCodedIsUndecodable) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
    const Outcome outcome = judge();
    ASSERT_TRUE(std::holds_alternative<Outcome::Undecodable>(outcome.value));
    EXPECT_FALSE(std::get<Outcome::Undecodable>(outcome.value).reason.empty());
}

// A callback that returns true ends the work with an exception, so a stopped check cannot be
// mistaken for a verdict on the file. Both digest forms are tried, and the counter shows that the
// callback was really asked.
TEST_F(PayloadJudgement, StoppingThrowsTheCancellationError) {
    int reports = 0;
    EXPECT_THROW(judge([&] { return ++reports >= 1; }), CancellationError);
    EXPECT_GE(reports, 1);
    file.digest = FileDigest::gitBlobSHA1(gitBlob());
    EXPECT_THROW(judge([] { return true; }), CancellationError);
}

}  // namespace
}  // namespace corvane
