/*
 * Pins how HTTP responses and requests read and write their headers, and the exact texts of
 * transport errors, without touching a network. Responses are built in memory from a status and a
 * header list, then asked for one derived value at a time. The two larger grammars, content ranges
 * and next-page links, run as parameterised tables in which the case name becomes the test name.
 * An unusable header gives nullopt in most readers, while a bad next link keeps its own text so
 * that it can be told from an absent one.
 */
#include "hub/http/HTTPResponse.hpp"
#include "hub/http/HTTPTransportError.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

HTTPResponse withHeader(const std::string& name, const std::string& value) {
    return HTTPResponse(200, {{name, value}});
}

TEST(HTTPRequest, RangeHeaderValue) {
    HTTPRequest request{*URL::parse("https://hub.example/f"), {}, std::nullopt, 60.0};
    EXPECT_EQ(request.rangeHeaderValue(), std::nullopt);
    // Both ends are inclusive, so 0-0 asks for the first byte and is not an empty range.
    request.byteRange = ClosedByteRange{0, 0};
    EXPECT_EQ(request.rangeHeaderValue(), "bytes=0-0");
    // The end is 2^64 - 2, the highest offset for which a range counted from zero still has a
    // length that fits in 64 bits.
    request.byteRange = ClosedByteRange{1024, 18446744073709551614u};
    EXPECT_EQ(request.rangeHeaderValue(), "bytes=1024-18446744073709551614");
}

TEST(HTTPResponse, LowercasesNamesAndFindsThemInAnyCase) {
    HTTPResponse response(206, {{"Content-Range", "bytes 0-1/2"}, {"X-Repo-Commit", "abc"}});
    // Names are folded when the response is built, so a direct lookup in the map has to use lower
    // case; value() folds the name it is given.
    EXPECT_EQ(response.headers.count("content-range"), 1u);
    EXPECT_EQ(response.value("CONTENT-RANGE"), "bytes 0-1/2");
    EXPECT_EQ(response.value("x-repo-commit"), "abc");
    EXPECT_EQ(response.value("missing"), std::nullopt);
}

struct ContentRangeCase {
    std::string name;
    std::string value;
    std::optional<HTTPContentRange> expected;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type. The quotes make leading and trailing blanks visible in a failure.
void PrintTo(const ContentRangeCase& c, std::ostream* out) { *out << c.name << " '" << c.value << "'"; }

class ContentRange : public ::testing::TestWithParam<ContentRangeCase> {};
TEST_P(ContentRange, Parses) {
    EXPECT_EQ(withHeader("content-range", GetParam().value).contentRange(), GetParam().expected);
}
// Blanks are trimmed around the whole value but refused inside it, and a total of * gives nullopt
// although the offsets are readable. The overflow row ends at 2^64, which would wrap to 0 and look
// like the valid range 0-0/1, so only a checked conversion passes. The largest row sits one below
// each limit: last offset 2^64 - 2 in a total of 2^64 - 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentRange,
    ::testing::Values(ContentRangeCase{"exact", "bytes 0-99/100", HTTPContentRange{0, 99, 100}},
                      ContentRangeCase{"surroundingSpacesAndTabs", " \tbytes 5-9/10\t ", HTTPContentRange{5, 9, 10}},
                      ContentRangeCase{"unknownTotal", "bytes 0-99/*", std::nullopt},
                      ContentRangeCase{"noSpaceAfterUnit", "bytes=0-99/100", std::nullopt},
                      ContentRangeCase{"otherUnit", "items 0-99/100", std::nullopt},
                      ContentRangeCase{"emptyFirst", "bytes -99/100", std::nullopt},
                      ContentRangeCase{"emptyTotal", "bytes 0-99/", std::nullopt},
                      ContentRangeCase{"noSlash", "bytes 0-99", std::nullopt},
                      ContentRangeCase{"signedOffset", "bytes +0-99/100", std::nullopt},
                      ContentRangeCase{"innerSpace", "bytes 0 -99/100", std::nullopt},
                      ContentRangeCase{"overflow", "bytes 0-18446744073709551616/1", std::nullopt},
                      ContentRangeCase{"largest", "bytes 0-18446744073709551614/18446744073709551615",
                                       HTTPContentRange{0, 18446744073709551614u, 18446744073709551615u}}),
    [](const auto& info) { return info.param.name; });

TEST(HTTPResponse, ContentRangeAbsentWithoutHeader) { EXPECT_EQ(HTTPResponse(206, {}).contentRange(), std::nullopt); }

TEST(HTTPResponse, LinkedSizeIsNotTrimmedAndTakesAPlusSign) {
    EXPECT_EQ(withHeader("X-Linked-Size", "1234").linkedSize(), 1234u);
    EXPECT_EQ(withHeader("x-linked-size", "+1234").linkedSize(), 1234u);
    EXPECT_EQ(withHeader("x-linked-size", " 1234").linkedSize(), std::nullopt);
    // The whole value has to be a number: 12a gives nothing, not 12, and an empty value counts as
    // no size.
    EXPECT_EQ(withHeader("x-linked-size", "12a").linkedSize(), std::nullopt);
    EXPECT_EQ(withHeader("x-linked-size", "").linkedSize(), std::nullopt);
    EXPECT_EQ(HTTPResponse(200, {}).linkedSize(), std::nullopt);
}

TEST(HTTPResponse, EntityTagNormalisation) {
    // Blanks go first, then the weak prefix W/, then the pair of quotes, and the rest is
    // lower-cased: ABCdef becomes abcdef.
    EXPECT_EQ(withHeader("x-linked-etag", " W/\"ABCdef\"\t").linkedETag(), "abcdef");
    EXPECT_EQ(withHeader("x-linked-etag", "\"\"").linkedETag(), "");
    // A single quote mark is not a pair, so it stays as the value.
    EXPECT_EQ(withHeader("x-linked-etag", "\"").linkedETag(), "\"");
    // A commit also loses its quotes but keeps its case, unlike the entity tag above.
    EXPECT_EQ(withHeader("x-repo-commit", "\"0123ABC\"").repoCommit(), "0123ABC");
    EXPECT_EQ(withHeader("x-repo-commit", "0123\n").repoCommit(), "0123\n");  // line breaks are not trimmed
    EXPECT_EQ(HTTPResponse(200, {}).repoCommit(), std::nullopt);
}

struct NextPageCase {
    std::string name;
    std::optional<std::string> link;
    HTTPResponse::NextPage expected;
};
void PrintTo(const NextPageCase& c, std::ostream* out) { *out << c.name; }

// The parse result is dereferenced unchecked, so pass only text that parses as a URL.
HTTPResponse::NextPage nextURL(const char* text) { return {HTTPResponse::NextPage::Url{*URL::parse(text)}}; }
HTTPResponse::NextPage malformed(const char* text) { return {HTTPResponse::NextPage::Malformed{text}}; }
const HTTPResponse::NextPage absent{HTTPResponse::NextPage::Absent{}};

class NextPage : public ::testing::TestWithParam<NextPageCase> {};
TEST_P(NextPage, Reads) {
    HTTPResponse response(200, {});
    // This writes past the constructor and its case folding, so the key must already be lower
    // case.
    if (GetParam().link) response.headers["link"] = *GetParam().link;
    EXPECT_EQ(response.nextPage(), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, NextPage,
    ::testing::Values(
        NextPageCase{"noHeader", std::nullopt, absent},
        NextPageCase{"quoted", "<https://hub.example/api/t?cursor=2>; rel=\"next\"",
                     nextURL("https://hub.example/api/t?cursor=2")},
        NextPageCase{"unquoted", "<https://hub.example/p2>;rel=next", nextURL("https://hub.example/p2")},
        NextPageCase{"previousOnly", "<https://hub.example/p0>; rel=\"prev\"", absent},
        NextPageCase{"relativeIsMalformed", "</api/t?cursor=2>; rel=\"next\"", malformed("/api/t?cursor=2")},
        NextPageCase{"noBracketsIsMalformed", " https://hub.example/p2; rel=next",
                     malformed(" https://hub.example/p2; rel=next")},
        NextPageCase{"capitalParameterNotRecognised", "<https://hub.example/p2>; REL=\"NEXT\"", absent},
        NextPageCase{"firstNextWins",
                     "<https://a.example/1>; rel=prev, <https://a.example/2>; rel=next, "
                     "<https://a.example/3>; rel=next",
                     nextURL("https://a.example/2")},
        NextPageCase{"segmentWithoutParametersSkipped", "<https://a.example/1>, <https://a.example/2>; rel=next",
                     nextURL("https://a.example/2")},
        NextPageCase{"commaInsideURLSplitsIt", "<https://a.example/x,y>; rel=next", malformed("y>; rel=next")}),
    [](const auto& info) { return info.param.name; });

TEST(HTTPResponse, NextPageURL) {
    EXPECT_EQ(withHeader("link", "<https://hub.example/p2>; rel=next").nextPageURL(),
              URL::parse("https://hub.example/p2"));
    // The short form folds malformed into nullopt; a caller that must tell a bad link from the
    // last page needs nextPage().
    EXPECT_EQ(withHeader("link", "</p2>; rel=next").nextPageURL(), std::nullopt);
}

TEST(HTTPTransportError, Texts) {
    using E = HTTPTransportError;
    // Each error is paired with its full text. In ResponseBodyLength the required length comes
    // first and the received one second, so {10, 11} reads as 11 bytes where 10 were required.
    const std::pair<E::Case, std::string> cases[] = {
        {E::NotHTTP{"?"}, "'?' did not answer with an HTTP response"},
        {E::CannotOpenFile{"/p", "No such file"}, "cannot open '/p': No such file"},
        {E::WriteFailed{"<borrowed artifact leaf>", "pwrite returned zero"},
         "write to '<borrowed artifact leaf>' failed: pwrite returned zero"},
        {E::InvalidSink{"the response was aborted"}, "download sink is unavailable: the response was aborted"},
        {E::ResponseRejected{416, {}, std::nullopt, "a byte-range request requires 206 Partial Content"},
         "HTTP 416 response cannot supply this download: a byte-range request requires 206 Partial Content"},
        {E::ResponseBodyLength{10, 11}, "response body is 11 bytes; exactly 10 were required"},
        {E::DiscardFailed{"Input/output error"}, "rejected response bytes could not be discarded: Input/output error"},
        {E::Cancelled{}, "cancelled"},
    };
    for (const auto& [errorCase, text] : cases) EXPECT_EQ(E(errorCase).what(), text);
    EXPECT_EQ(E(E::ResponseRejected{200, {{"a", "1"}}, HTTPBody{1}, "r"}),
              E(E::ResponseRejected{200, {{"a", "1"}}, HTTPBody{1}, "r"}));
    // Only the body differs here, present against absent, so equality has to include it.
    EXPECT_NE(E(E::ResponseRejected{200, {{"a", "1"}}, HTTPBody{1}, "r"}),
              E(E::ResponseRejected{200, {{"a", "1"}}, std::nullopt, "r"}));
}

}  // namespace
}  // namespace corvane
