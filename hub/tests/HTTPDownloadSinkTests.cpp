/*
 * Tests a sink that writes an HTTP response body into a file descriptor it borrows: when it may be
 * built, which responses it admits, and what remains in the file after each outcome. A normal run
 * builds the sink, admits a response, passes chunks to receive and seals the result with finish. A
 * response that proves wrong is cut back to the length the file had before it, while a short body
 * or a cancellation keeps the bytes already written. The fixture owns the file and supplies the
 * progress, cancellation and truncation callbacks, so tests can steer and observe the sink from
 * outside.
 */
#include "hub/http/HTTPDownloadSink.hpp"

#include "platform/files/TemporaryFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane {
namespace {

using Error = HTTPTransportError;
using State = HTTPDownloadSink::State;

// Returns a view, not a copy, so the string must outlive its use. A literal passed inside a
// receive call is fine: its temporary string lives until that full expression ends.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Without a range the request asks for the complete object.
HTTPRequest request(std::optional<ClosedByteRange> range = std::nullopt) {
    return HTTPRequest{*URL::parse("https://hub.example/o/r/resolve/c/f.bin"), {}, range, 60.0};
}

// Builds a 206 response whose headers agree with each other. Both range ends are inclusive, so 10
// to 19 gives a Content-Length of 19 - 10 + 1 = 10.
HTTPResponse ranged(std::uint64_t first, std::uint64_t last, std::uint64_t total, HTTPHeaders extra = {}) {
    HTTPHeaders headers = {
        {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total)},
        {"Content-Length", std::to_string(last - first + 1)}};
    headers.merge(extra);
    return HTTPResponse(206, headers);
}

// A part file in a temporary folder, its descriptor and a sink over it.
class SinkFile : public ::testing::Test {
protected:
    // Must stay declared before path, whose initializer uses it.
    TemporaryFolder folder{"corvane-sink-"};
    std::string path = folder.file("f.bin.corvane-part");
    // The sink only borrows this descriptor; the fixture opens it in SetUp and closes it in
    // TearDown.
    int descriptor = -1;
    // Sums what the progress callback receives, independently of the sink's own counters.
    std::uint64_t reported = 0;
    int cancelAfterCalls = -1;  // cancellationRequested answers true from this call on
    // Rises only while cancelAfterCalls is not negative, so a test that switches cancellation on
    // midway starts counting from zero.
    int cancellationCalls = 0;

    void SetUp() override { descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }
    void TearDown() override { ::close(descriptor); }

    void fill(const std::string& content) {
        // Writes at offset 0 without moving the descriptor's file position.
        ASSERT_EQ(::pwrite(descriptor, content.data(), content.size(), 0), ssize_t(content.size()));
    }

    // Reads through the path with a separate stream, so it shows what reached the file and does
    // not disturb the descriptor.
    std::string content() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Replaceable so that a test can make truncation fail. Replace it before calling sink(), which
    // hands it to the constructor.
    HTTPDownloadSink::TruncateOperation truncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };

    // The callbacks capture the fixture, so changing cancelAfterCalls later also affects a sink
    // that already exists. The range's lower bound, or 0 without a range, must equal the current
    // file length or construction throws.
    std::unique_ptr<HTTPDownloadSink> sink(std::optional<ClosedByteRange> range, std::uint64_t objectLength) {
        // With cancelAfterCalls at 2, the first two calls answer false and the third answers true;
        // at 0 the first call already cancels.
        return std::make_unique<HTTPDownloadSink>(
            descriptor, request(range), objectLength, [this](std::uint64_t n) { reported += n; },
            [this] { return cancelAfterCalls >= 0 && ++cancellationCalls > cancelAfterCalls; }, truncate);
    }
};

// Wraps the expected alternative in an Error and compares whole values, so the details count as
// well as the kind. An exception of another type is not caught here and fails the test.
template <class Case>
void expectFailure(const std::function<void()>& operation, const Case& expected) {
    try {
        operation();
        // Records a failure without throwing, so a missing exception is reported here and the test
        // goes on.
        ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error(expected)) << error.what();
    }
}

// ---- admission rules ----

struct AdmissionCase {
    std::string name;
    std::optional<ClosedByteRange> range;
    std::uint64_t objectLength = 0;
    std::int64_t status = 0;
    HTTPHeaders headers;
    // Empty when the response must be admitted, otherwise the exact reason for the refusal.
    std::optional<std::string> refusal;
};
void PrintTo(const AdmissionCase& c, std::ostream* out) { *out << c.name; }

// SinkFile already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Admission : public SinkFile, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, AppliesTheRulesBeforeWritingAnything) {
    const auto& c = GetParam();
    // The sink insists that the file ends where the range starts, so a range from 10 needs ten
    // bytes in place before admission can be tested at all.
    if (c.range) fill(std::string(c.range->lower, 'p'));
    auto target = sink(c.range, c.objectLength);
    HTTPResponse response(c.status, c.headers);
    if (!c.refusal) {
        target->admit(response);
        EXPECT_EQ(target->state(), State::admitted);
        return;
    }
    expectFailure([&] { target->admit(response); },
                  Error::ResponseRejected{c.status, response.headers, std::nullopt, *c.refusal});
    EXPECT_EQ(target->state(), State::aborted);
    // A refusal must leave the earlier bytes alone: ten for the range cases, none for a complete
    // object.
    EXPECT_EQ(content().size(), c.range ? c.range->lower : 0u);
}

// Both ends are inclusive, so this is ten bytes, which is where the expected Content-Length of 10
// comes from.
const ClosedByteRange kRange{10, 19};
const std::string kNeeds206 = "a byte-range request requires 206 Partial Content";
// Covers a missing header as well as an unknown total or a wrong start, end or total. Spaces and
// tabs around the value are accepted.
const std::string kRangeMismatch = "Content-Range does not exactly match the requested object range";
// The value is trimmed and then read as plain digits: " 10\r\n" and "0010" pass, while "+10", "1
// 0" and a blank value do not. 18446744073709551626 is 2^64 + 10, so a parser that wrapped around
// would wrongly read it as 10.
const std::string kLength10 = "Content-Length must equal 10";

// Most cases change one thing from the accepted range206 case. Where Content-Range claims other
// bounds, Content-Length follows it, as with 9 for bytes 11-19, so the range is the only thing at
// odds with the request. Content-Encoding passes when blank or "identity" in any case; the refusal
// quotes the trimmed value in its original case, 'GZip'.
INSTANTIATE_TEST_SUITE_P(
    Rules, Admission,
    ::testing::Values(
        AdmissionCase{"wholeObject200", std::nullopt, 10, 200, {{"Content-Length", "10"}}, std::nullopt},
        AdmissionCase{"wholeObject206",
                      std::nullopt,
                      10,
                      206,
                      {{"Content-Length", "10"}},
                      "a complete-object request requires 200 OK"},
        AdmissionCase{"wholeObject204", std::nullopt, 10, 204, {}, "a complete-object request requires 200 OK"},
        AdmissionCase{"range206",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "10"}},
                      std::nullopt},
        AdmissionCase{"range200", kRange, 100, 200, {{"Content-Length", "100"}}, kNeeds206},
        AdmissionCase{"rangeSpacesAroundContentRange",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", " bytes 10-19/100\t"}, {"Content-Length", "10"}},
                      std::nullopt},
        AdmissionCase{"rangeMissingContentRange", kRange, 100, 206, {{"Content-Length", "10"}}, kRangeMismatch},
        AdmissionCase{"rangeUnknownTotal",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/*"}, {"Content-Length", "10"}},
                      kRangeMismatch},
        AdmissionCase{"rangeOtherTotal",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/101"}, {"Content-Length", "10"}},
                      kRangeMismatch},
        AdmissionCase{"rangeStartsOneLate",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 11-19/100"}, {"Content-Length", "9"}},
                      kRangeMismatch},
        AdmissionCase{"rangeEndsOneLate",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-20/100"}, {"Content-Length", "11"}},
                      kRangeMismatch},
        AdmissionCase{"contentLengthMissing", kRange, 100, 206, {{"Content-Range", "bytes 10-19/100"}}, kLength10},
        AdmissionCase{"contentLengthOtherValue",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "11"}},
                      kLength10},
        AdmissionCase{"contentLengthPlusSign",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "+10"}},
                      kLength10},
        AdmissionCase{"contentLengthInnerSpace",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "1 0"}},
                      kLength10},
        AdmissionCase{"contentLengthAboveUInt64",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "18446744073709551626"}},
                      kLength10},
        AdmissionCase{"contentLengthEmpty",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", " "}},
                      kLength10},
        AdmissionCase{"contentLengthSurroundedBySpaceAndLineBreak",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", " 10\r\n"}},
                      std::nullopt},
        AdmissionCase{"contentLengthLeadingZeros",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "0010"}},
                      std::nullopt},
        AdmissionCase{
            "encodingIdentityInCapitals",
            kRange,
            100,
            206,
            {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "10"}, {"Content-Encoding", "IDENTITY"}},
            std::nullopt},
        AdmissionCase{"encodingEmpty",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "10"}, {"Content-Encoding", " "}},
                      std::nullopt},
        AdmissionCase{"encodingGzip",
                      kRange,
                      100,
                      206,
                      {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "10"}, {"Content-Encoding", " GZip "}},
                      "Content-Encoding 'GZip' is not byte-preserving identity"}),
    [](const auto& info) { return info.param.name; });

// ---- construction ----

struct ConstructionCase {
    std::string name;
    std::string existing;  // the part file's current content
    std::optional<ClosedByteRange> range;
    std::uint64_t objectLength = 0;
    // Empty when construction must succeed.
    std::optional<std::string> failure;
};
void PrintTo(const ConstructionCase& c, std::ostream* out) { *out << c.name; }

class Construction : public SinkFile, public ::testing::WithParamInterface<ConstructionCase> {};

TEST_P(Construction, ChecksRangeAndFileLength) {
    const auto& c = GetParam();
    fill(c.existing);
    if (!c.failure) {
        // A new sink has seen no response yet, so it waits for one before it takes body bytes.
        EXPECT_EQ(sink(c.range, c.objectLength)->state(), State::awaitingResponse);
        return;
    }
    expectFailure([&] { sink(c.range, c.objectLength); }, Error::InvalidSink{*c.failure});
}

const std::string kTen(10, 'x');
// The response must start exactly at the file's end: with ten bytes present, 10 is accepted while
// 9, 11 and a complete object from 0 are refused. The upper bound is inclusive, so 99 is the last
// one allowed for 100 bytes. 9223372036854775808 is 2^63, one more than a signed 64-bit file
// offset can hold.
INSTANTIATE_TEST_SUITE_P(
    Rules, Construction,
    ::testing::Values(ConstructionCase{"rangeStartingAtTheFileEnd", kTen, ClosedByteRange{10, 19}, 100, std::nullopt},
                      ConstructionCase{"rangeStartingBeforeTheFileEnd", kTen, ClosedByteRange{9, 19}, 100,
                                       "the borrowed leaf is 10 bytes; the response starts at 9"},
                      ConstructionCase{"rangeStartingAfterTheFileEnd", kTen, ClosedByteRange{11, 19}, 100,
                                       "the borrowed leaf is 10 bytes; the response starts at 11"},
                      ConstructionCase{"wholeObjectOverANonEmptyFile", kTen, std::nullopt, 100,
                                       "the borrowed leaf is 10 bytes; the response starts at 0"},
                      ConstructionCase{"upperBoundAtObjectLength", "", ClosedByteRange{0, 100}, 100,
                                       "the requested byte range is outside the expected object"},
                      ConstructionCase{"upperBoundAtLastByte", "", ClosedByteRange{0, 99}, 100, std::nullopt},
                      ConstructionCase{"lowerAboveUpper", "", ClosedByteRange{5, 4}, 100,
                                       "the requested byte range is outside the expected object"},
                      ConstructionCase{"endBeyondFileOffsets", "", std::nullopt, 9223372036854775808u,
                                       "the response offset is not representable by the filesystem API"}),
    [](const auto& info) { return info.param.name; });

// The null callbacks do not matter, since construction is expected to throw in both cases.
TEST(HTTPDownloadSinkConstruction, RefusesAnInvalidDescriptorAndAFolder) {
    expectFailure([] { HTTPDownloadSink(-1, request(), 1, nullptr, nullptr, nullptr); },
                  Error::InvalidSink{"the borrowed descriptor is invalid"});
    TemporaryFolder folder{"corvane-sink-"};
    // This descriptor is valid, so it passes the first check and is refused for its file type. A
    // directory can only be opened for reading.
    int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    expectFailure([&] { HTTPDownloadSink(directory, request(), 1, nullptr, nullptr, nullptr); },
                  Error::InvalidSink{"the borrowed leaf is not a regular file"});
    ::close(directory);
}

// ---- body ----

using HTTPDownloadSinkBody = SinkFile;

TEST_F(HTTPDownloadSinkBody, WritesARangeAfterTheExistingBytesAndSeals) {
    fill("0123456789");
    auto target = sink(ClosedByteRange{10, 19}, 20);
    target->admit(ranged(10, 19, 20));
    target->receive(bytes("abcd"));
    // An empty chunk is allowed and changes neither the content nor the counts.
    target->receive(bytes(""));
    target->receive(bytes("efghij"));
    target->finish();
    EXPECT_EQ(target->state(), State::sealed);
    EXPECT_EQ(content(), "0123456789abcdefghij");
    // Counts only this response's bytes, not the ten that were there before.
    EXPECT_EQ(target->written(), 10u);
    EXPECT_EQ(target->wasted(), 0u);
    EXPECT_EQ(reported, 10u);
    target->finish();  // checks again, changes nothing
    // Admitting the same response again after the seal is accepted and leaves the sink sealed.
    target->admit(ranged(10, 19, 20));
    EXPECT_EQ(target->state(), State::sealed);
}

TEST_F(HTTPDownloadSinkBody, OneByteTooManyThrowsTheWholeResponseAway) {
    fill("0123456789");
    auto target = sink(ClosedByteRange{10, 19}, 20);
    target->admit(ranged(10, 19, 20));
    target->receive(bytes("abcdefghi"));
    // Nine bytes are already written and two more make 11, over the promised 10. The error carries
    // the expected and the received length, and the file goes back to its ten earlier bytes.
    expectFailure([&] { target->receive(bytes("jk")); }, Error::ResponseBodyLength{10, 11});
    EXPECT_EQ(content(), "0123456789");
    EXPECT_EQ(target->written(), 0u);
    EXPECT_EQ(target->received(), 11u);
    // The nine bytes written earlier become waste too once they are cut off: 9 + 2 = 11.
    EXPECT_EQ(target->wasted(), 11u);
    EXPECT_TRUE(target->discardedWholeResponse());
    EXPECT_EQ(reported, 11u);  // a failing chunk is still reported
    // The kept failure is thrown again and later bytes count as wasted.
    expectFailure([&] { target->receive(bytes("x")); }, Error::ResponseBodyLength{10, 11});
    expectFailure([&] { target->finish(); }, Error::ResponseBodyLength{10, 11});
    // The single late byte adds to the 11 already wasted.
    EXPECT_EQ(target->wasted(), 12u);
}

TEST_F(HTTPDownloadSinkBody, OneByteShortKeepsTheBytesForResuming) {
    auto target = sink(std::nullopt, 5);
    // The lowercase name shows that headers are found whatever their case.
    target->admit(HTTPResponse(200, {{"content-length", "5"}}));
    target->receive(bytes("abcd"));
    expectFailure([&] { target->finish(); }, Error::ResponseBodyLength{5, 4});
    // Too few bytes are not treated as wrong bytes, so unlike an overlong body they stay in the
    // file although the sink is aborted.
    EXPECT_EQ(content(), "abcd");
    EXPECT_EQ(target->state(), State::aborted);
}

TEST_F(HTTPDownloadSinkBody, AChunkAfterTheSealThrowsTheResponseAway) {
    auto target = sink(std::nullopt, 3);
    target->admit(HTTPResponse(200, {{"content-length", "3"}}));
    target->receive(bytes("abc"));
    target->finish();
    // Sealing does not make the content final: a fourth byte proves the response longer than
    // promised, so the three sealed bytes are cut off as well and all four count as wasted.
    expectFailure([&] { target->receive(bytes("d")); }, Error::ResponseBodyLength{3, 4});
    EXPECT_EQ(content(), "");
    EXPECT_EQ(target->wasted(), 4u);
}

TEST_F(HTTPDownloadSinkBody, AFileLengthenedByAnotherWriterFailsTheSeal) {
    auto target = sink(std::nullopt, 3);
    target->admit(HTTPResponse(200, {{"content-length", "3"}}));
    target->receive(bytes("abc"));
    // Adds a byte at offset 3 behind the sink's back. The sink's own count is still 3, so only the
    // real file length, checked by finish, can reveal it.
    ASSERT_EQ(::pwrite(descriptor, "z", 1, 3), 1);
    expectFailure([&] { target->finish(); }, Error::InvalidSink{"the borrowed leaf is 4 bytes after a 3-byte seal"});
}

TEST_F(HTTPDownloadSinkBody, ADifferentIdentityAfterAdmissionThrowsTheResponseAway) {
    auto target = sink(ClosedByteRange{0, 3}, 10);
    target->admit(ranged(0, 3, 10, {{"x-repo-commit", "aaaa"}}));
    target->receive(bytes("abcd"));
    target->finish();
    // Differs from the first response only in the header name's case and in outer white space, so
    // it counts as the same identity.
    target->admit(ranged(0, 3, 10, {{"X-Repo-Commit", " aaaa\r\n"}}));  // same once trimmed
    auto changed = ranged(0, 3, 10, {{"x-repo-commit", "bbbb"}});
    // A changed commit throws the content away even though the body was complete and sealed.
    expectFailure(
        [&] { target->admit(changed); },
        Error::ResponseRejected{206, changed.headers, std::nullopt, "response authority changed after body admission"});
    EXPECT_EQ(content(), "");
    EXPECT_EQ(target->state(), State::aborted);
}

TEST_F(HTTPDownloadSinkBody, CancellationStopsBeforeTheNextWriteAndKeepsWrittenBytes) {
    auto target = sink(std::nullopt, 8);
    target->admit(HTTPResponse(200, {{"content-length", "8"}}));
    target->receive(bytes("abcd"));
    // Switched on only now, so admission and the first chunk have gone through; the next check
    // cancels.
    cancelAfterCalls = 0;
    expectFailure([&] { target->receive(bytes("efgh")); }, Error::Cancelled{});
    EXPECT_EQ(content(), "abcd");
    EXPECT_EQ(target->written(), 4u);
    // Only the refused second chunk is waste, while progress reports both chunks: 4 + 4 = 8.
    EXPECT_EQ(target->wasted(), 4u);
    EXPECT_EQ(reported, 8u);
}

TEST_F(HTTPDownloadSinkBody, CancellationBetweenTheStateCheckAndTheWrite) {
    // The number depends on how many times the sink asks before it writes, so adding or removing a
    // check there means changing it.
    cancelAfterCalls = 2;  // admission and the body check pass; the write loop sees it
    auto target = sink(std::nullopt, 4);
    target->admit(HTTPResponse(200, {{"content-length", "4"}}));
    expectFailure([&] { target->receive(bytes("abcd")); }, Error::Cancelled{});
    EXPECT_EQ(content(), "");
    EXPECT_EQ(target->written(), 0u);
}

TEST_F(HTTPDownloadSinkBody, AFailedTruncationBecomesDiscardFailed) {
    // Behaves like a failing ftruncate: it sets errno and returns -1.
    truncate = [](int, off_t) {
        errno = EIO;
        return -1;
    };
    auto target = sink(std::nullopt, 2);
    expectFailure(
        [&] {
            // A 206 is refused for a complete object, and the refusal truncates the file even
            // though nothing was written. When that truncation fails, its error is reported in
            // place of the refusal.
            target->admit(HTTPResponse(206, {{"content-length", "2"}}));
        },
        Error::DiscardFailed{::strerror(EIO)});
}

// Several sinks can share the descriptor here because none of them writes: the file stays empty,
// which each complete-object sink needs at construction.
TEST_F(HTTPDownloadSinkBody, OperationsOutOfOrder) {
    auto early = sink(std::nullopt, 2);
    expectFailure([&] { early->receive(bytes("a")); },
                  Error::InvalidSink{"body bytes arrived before a response was admitted"});
    // Bytes refused for arriving too early still count as wasted.
    EXPECT_EQ(early->wasted(), 1u);

    auto unfinished = sink(std::nullopt, 2);
    expectFailure([&] { unfinished->finish(); }, Error::InvalidSink{"no successful response was admitted"});

    auto aborted = sink(std::nullopt, 2);
    // Aborting does not throw by itself; the next operation does, with a message that depends on
    // whether it was receive or admit.
    aborted->abort();
    expectFailure([&] { aborted->receive(bytes("a")); },
                  Error::InvalidSink{"body bytes arrived after the response was aborted"});

    auto abortedBeforeAdmission = sink(std::nullopt, 2);
    abortedBeforeAdmission->abort();
    expectFailure(
        [&] {
            abortedBeforeAdmission->admit(HTTPResponse(200, {{"content-length", "2"}}));
        },
        Error::InvalidSink{"the response was aborted"});
}

TEST_F(HTTPDownloadSinkBody, CallerRejectionTruncatesAndKeepsTheReason) {
    fill("01");
    auto target = sink(ClosedByteRange{2, 5}, 6);
    target->admit(ranged(2, 5, 6));
    target->receive(bytes("ab"));
    Error reason(Error::InvalidSink{"served by another commit"});
    // The caller's reason comes back unchanged, and the two received bytes are cut off so that
    // only the earlier "01" remains.
    EXPECT_EQ(target->reject(reason), reason);
    EXPECT_EQ(content(), "01");
    EXPECT_EQ(target->wasted(), 2u);
    // Only two of the four promised bytes arrived, yet finish throws the kept reason and not a
    // length error.
    expectFailure([&] { target->finish(); }, Error::InvalidSink{"served by another commit"});
}

}  // namespace
}  // namespace corvane
