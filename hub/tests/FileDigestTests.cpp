/*
 * Checks that digests streamed from files equal the in-memory digests of the same bytes, and that
 * unsuitable paths, unsuitable descriptors and cancellation raise the expected errors. The file
 * tests build their input in a fresh temporary folder, digest it by path or by descriptor, and
 * compare with a literal or with the in-memory form. Cancellation is observed through a counting
 * predicate, which lets a test pin how far the reader got before it stopped. The closing tests
 * need no files: they fix how a digest value treats letter case, spaces and JSON.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hub/digests/FileDigest.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// Taken from the reader's own constant, so the boundary sizes below move with it.
constexpr std::size_t chunk = FileDigestComputer::readChunkBytes;

// Fills the string from a fixed seed, so each run digests the same bytes. Varied content matters:
// with one repeated byte, chunks hashed in the wrong order would still give the right digest.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (auto& c : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a generator modulo a power of two repeat
        // quickly; the lowest eight would cycle within 256 steps.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

void writeText(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // caller can open the complete file at once.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const CancellationTest never = [] { return false; };

struct KnownAnswer {
    // Doubles as the test name suffix, so it must be unique within the suite and hold only
    // letters, digits or underscores.
    std::string name;
    std::string content;
    std::string sha256;
    std::string gitBlobSHA1;
};
// GoogleTest prints parameters through this operator; the name keeps raw content out of the
// output.
std::ostream& operator<<(std::ostream& out, const KnownAnswer& c) { return out << c.name; }

class DigestKnownAnswers : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(DigestKnownAnswers, InMemoryAndFileFormsAgree) {
    const auto& c = GetParam();
    EXPECT_EQ(sha256Hex(c.content), c.sha256);
    EXPECT_EQ(gitBlobSHA1Hex(c.content), c.gitBlobSHA1);
    TemporaryFolder folder;
    const std::string path = folder.file("file.bin");
    writeText(path, c.content);
    EXPECT_EQ(FileDigestComputer::sha256Hex(path, never), c.sha256);
    EXPECT_EQ(FileDigestComputer::gitBlobSHA1Hex(path, never), c.gitBlobSHA1);
    // Equality of digests includes the algorithm, so this also shows that digestFile labels its
    // result correctly.
    EXPECT_EQ(FileDigestComputer::digestFile(path, DigestAlgorithm::gitBlobSHA1, never),
              FileDigest::gitBlobSHA1(c.gitBlobSHA1));
    EXPECT_EQ(FileDigestComputer::fileSize(path), c.content.size());
}

// The empty case covers a file with no content to stream. Its git digest is still not the SHA-1 of
// nothing, because the blob header is hashed as well.
INSTANTIATE_TEST_SUITE_P(
    Contents, DigestKnownAnswers,
    ::testing::Values(
        // git hash-object /dev/null and `printf 'hello\n' | git hash-object --stdin`.
        KnownAnswer{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                    "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
        KnownAnswer{"HelloLine", "hello\n", "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03",
                    "ce013625030ba8dba906f756967f9e9ca394464a"},
        KnownAnswer{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                    "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"}),
    [](const ::testing::TestParamInfo<KnownAnswer>& info) { return info.param.name; });

struct ChunkCase {
    std::string name;
    std::size_t size;
};
std::ostream& operator<<(std::ostream& out, const ChunkCase& c) { return out << c.name; }

class MultiChunkFiles : public ::testing::TestWithParam<ChunkCase> {};

// The in-memory functions serve as the reference here; the known answers above tie them to fixed
// values.
TEST_P(MultiChunkFiles, StreamToTheDigestOfTheWholeContent) {
    const std::string content = patterned(GetParam().size);
    TemporaryFolder folder;
    const std::string path = folder.file("big.bin");
    writeText(path, content);
    EXPECT_EQ(FileDigestComputer::sha256Hex(path, never), sha256Hex(content));
    EXPECT_EQ(FileDigestComputer::gitBlobSHA1Hex(path, never), gitBlobSHA1Hex(content));
}

// The sizes cover a file that ends exactly on a chunk boundary, one that leaves a single byte for
// a second chunk, and one with two full chunks and a half. The last multiplies before dividing, so
// integer division does not round 5 / 2 down to 2.
INSTANTIATE_TEST_SUITE_P(Sizes, MultiChunkFiles,
                         ::testing::Values(ChunkCase{"OneChunkExactly", chunk}, ChunkCase{"OneChunkPlusOne", chunk + 1},
                                           ChunkCase{"TwoAndAHalfChunks", chunk * 5 / 2}),
                         [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// Ten is the smallest length whose decimal and hexadecimal forms differ; a hexadecimal count would
// hash "blob a" instead.
TEST(FileDigestComputers, GitBlobHeaderCountsBytesInDecimal) {
    // `printf 0123456789 | git hash-object --stdin`: the header is "blob 10" and a NUL byte.
    EXPECT_EQ(gitBlobSHA1Hex("0123456789"), "ad471007bd7f5983d273b9584e5629230150fd54");
}

// Counts the polls and answers true from the given poll on (1 = before the first read).
struct CancelAtPoll {
    int cancelAt;
    // Held by shared pointer so that copies of the functor count together and the test can read
    // polls made through a copy.
    std::shared_ptr<int> polls = std::make_shared<int>(0);
    // The count rises before the comparison: with cancelAt 3, polls 1 and 2 answer false and poll
    // 3 answers true. It stays callable as const because only the pointed-to number changes.
    bool operator()() const { return ++*polls >= cancelAt; }
};

TEST(FileDigestComputers, CancellationBeforeTheFirstReadReadsNothing) {
    TemporaryFolder folder;
    const std::string path = folder.file("f.bin");
    writeText(path, patterned(100));
    CancelAtPoll cancel{1};
    EXPECT_THROW(FileDigestComputer::sha256Hex(path, cancel), CancellationError);
    EXPECT_EQ(*cancel.polls, 1);
}

TEST(FileDigestComputers, CancellationMidFileStopsAfterThatRead) {
    TemporaryFolder folder;
    const std::string path = folder.file("f.bin");
    // Three chunks leave one still unread when the third poll answers true.
    writeText(path, patterned(chunk * 3));
    CancelAtPoll cancel{3};  // before the first read, after the first, after the second
    EXPECT_THROW(FileDigestComputer::gitBlobSHA1Hex(path, cancel), CancellationError);
    EXPECT_EQ(*cancel.polls, 3);
}

TEST(FileDigestComputers, CancellationAfterTheLastFullReadStillCancels) {
    TemporaryFolder folder;
    const std::string path = folder.file("f.bin");
    // Exactly one chunk means that all content has been read at the second poll but the end of
    // file has not been seen yet. Cancelling there must still throw and not return the digest.
    writeText(path, patterned(chunk));
    CancelAtPoll cancel{2};  // after the one full read, before the read that returns 0
    EXPECT_THROW(FileDigestComputer::sha256Hex(path, cancel), CancellationError);
}

// Turns the outcome into a number: 0 when nothing was thrown, -1 for a FileError without an error
// number, otherwise that number. Other exception types pass through and fail the test.
int errorNumberOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const FileError& error) {
        return error.errorNumber().value_or(-1);
    }
    return 0;
}

// SHA-256 goes straight to reading, so the system's EISDIR surfaces. The git form must know the
// size for its header first and refuses the directory at that point, hence EINVAL and no polls.
TEST(FileDigestComputers, DirectoryDescriptorFailsOnReadForSHA256AndBeforeReadingForGitBlob) {
    TemporaryFolder folder;
    const int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errorNumberOf([&] { FileDigestComputer::sha256Hex(fd, never); }), EISDIR);
    // The limit is far above the polls expected, so the functor only counts and does not cancel.
    CancelAtPoll polls{1000};
    EXPECT_EQ(errorNumberOf([&] { FileDigestComputer::gitBlobSHA1Hex(fd, polls); }), EINVAL);
    EXPECT_EQ(*polls.polls, 0);
    ::close(fd);
}

TEST(FileDigestComputers, DescriptorFormsLeaveTheDescriptorOpen) {
    TemporaryFolder folder;
    const std::string path = folder.file("f.bin");
    writeText(path, "abc");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FileDigestComputer::sha256Hex(fd, never), sha256Hex("abc"));
    // The first digest has already read to the end. This one must cover all three bytes again, so
    // it would fail if reading simply went on from where the first stopped.
    EXPECT_EQ(FileDigestComputer::gitBlobSHA1Hex(fd, never), gitBlobSHA1Hex("abc"));
    // F_GETFD gives -1 for a closed descriptor, so this proves that it is still open and that its
    // close-on-exec flag is unchanged.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);
}

struct NotRegularCase {
    std::string name;
    // Creates the object inside the given folder when needed and returns the path to digest.
    std::function<std::string(const TemporaryFolder&)> make;
    int errorNumber;
};
std::ostream& operator<<(std::ostream& out, const NotRegularCase& c) { return out << c.name; }

class PathsThatAreNotRegularFiles : public ::testing::TestWithParam<NotRegularCase> {};

TEST_P(PathsThatAreNotRegularFiles, AreRefusedWithoutReading) {
    TemporaryFolder folder;
    const std::string path = GetParam().make(folder);
    for (const auto algorithm : {DigestAlgorithm::sha256, DigestAlgorithm::gitBlobSHA1}) {
        CancelAtPoll polls{1000};
        EXPECT_EQ(errorNumberOf([&] { FileDigestComputer::digestFile(path, algorithm, polls); }),
                  GetParam().errorNumber);
        // No polls means that the refusal came before the read loop, for both algorithms.
        EXPECT_EQ(*polls.polls, 0);
    }
}

// A directory gives EINVAL here, not the EISDIR of the SHA-256 descriptor form, because a path is
// checked for its type before reading. Reading /dev/zero would never reach an end.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PathsThatAreNotRegularFiles,
    ::testing::Values(
        // A FIFO without a writer would block an ordinary open; it is refused at once.
        NotRegularCase{"Fifo",
                       [](const TemporaryFolder& f) {
                           ::mkfifo(f.file("pipe").c_str(), 0600);
                           return f.file("pipe");
                       },
                       EINVAL},
        NotRegularCase{"CharacterDevice", [](const TemporaryFolder&) { return std::string("/dev/zero"); }, EINVAL},
        NotRegularCase{"Directory", [](const TemporaryFolder& f) { return f.path(); }, EINVAL},
        NotRegularCase{"SymbolicLinkToAFile",
                       [](const TemporaryFolder& f) {
                           // The target is an ordinary file, so the refusal can only be due to the
                           // link itself.
                           writeText(f.file("target"), "abc");
                           (void)::symlink(f.file("target").c_str(), f.file("link").c_str());
                           return f.file("link");
                       },
                       ELOOP},
        NotRegularCase{"Missing", [](const TemporaryFolder& f) { return f.file("missing"); }, ENOENT}),
    [](const ::testing::TestParamInfo<NotRegularCase>& info) { return info.param.name; });

TEST(FileDigestComputers, FileSizeOfAMissingPathIsFileNotFoundWithThePath) {
    TemporaryFolder folder;
    try {
        // The parent folder is missing too, which the system also reports as ENOENT.
        FileDigestComputer::fileSize(folder.file("missing/x"));
        FAIL();
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNoSuchFile());
        EXPECT_EQ(error.path(), folder.file("missing/x"));
    }
}

// The named constructors carry the text as given, while make lowercases it and hex() lowercases on
// the way out. Equality compares the carried text, so two digests with the same hex() can still be
// unequal.
TEST(FileDigests, ConstructionLowercasesOnlyThroughMake) {
    EXPECT_EQ(FileDigest::make(DigestAlgorithm::sha256, "ABCDEF").carriedText(), "abcdef");
    EXPECT_EQ(FileDigest::sha256("ABCDEF").carriedText(), "ABCDEF");
    EXPECT_EQ(FileDigest::sha256("ABCDEF").hex(), "abcdef");
    EXPECT_NE(FileDigest::sha256("ABCDEF"), FileDigest::sha256("abcdef"));
    EXPECT_NE(FileDigest::sha256("ab"), FileDigest::gitBlobSHA1("ab"));
}

TEST(FileDigests, MatchesIgnoresCaseAndSpacesAndTabsButNotLineBreaks) {
    const auto digest = FileDigest::gitBlobSHA1("AbC");
    EXPECT_TRUE(digest.matches(" \tabc\t "));
    EXPECT_TRUE(digest.matches("ABC"));
    EXPECT_FALSE(digest.matches("abc\n"));
    // A prefix is not a match; the whole text must agree.
    EXPECT_FALSE(digest.matches("ab"));
}

TEST(FileDigests, JSONWritesLowercaseAndReadsAnyText) {
    EXPECT_EQ(nlohmann::json(FileDigest::sha256("ABC")).dump(), R"({"algorithm":"sha256","hex":"abc"})");
    // Key order and the extra key do not matter, and the hex text is not checked for valid digits.
    // The result equals the lowercase form, so decoding lowercases as make does.
    EXPECT_EQ(FileDigest::decode(StrictReader::parse(R"({"hex":"XYZ!","algorithm":"gitBlobSHA1","more":1})")),
              FileDigest::gitBlobSHA1("xyz!"));
    // An unknown algorithm, a missing field and a value of the wrong type each raise the same
    // error type.
    EXPECT_THROW(FileDigest::decode(StrictReader::parse(R"({"algorithm":"md5","hex":"ab"})")), StrictReadError);
    EXPECT_THROW(FileDigest::decode(StrictReader::parse(R"({"algorithm":"sha256"})")), StrictReadError);
    EXPECT_THROW(FileDigest::decode(StrictReader::parse(R"({"algorithm":"sha256","hex":5})")), StrictReadError);
}

}  // namespace
}  // namespace corvane
