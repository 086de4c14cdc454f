#include "hub/http/URLSessionTransport.hpp"

#include "hub/http/HTTPTransportError.hpp"
#include "hub/http/URLLoadingError.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "hub/testing/ScriptedResponder.hpp"
#include "platform/files/TemporaryFolder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane {
namespace {

using testing::HubStandIn;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::ScriptedResponder;
using Error = HTTPTransportError;
using namespace std::chrono_literals;

const std::string kObject = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

HTTPRequest transportGet(const URL& url, HTTPHeaders headers = {},
                         std::optional<ClosedByteRange> range = std::nullopt) {
    return HTTPRequest{url, std::move(headers), range, 60.0};
}

// A part file holding the object's first `lower` bytes, and a sink for a request over it.
struct PartFile {
    TemporaryFolder folder{"corvane-transport-"};
    std::string path = folder.file("object.corvane-part");
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    std::unique_ptr<HTTPDownloadSink> sink;
    std::uint64_t reported = 0;

    PartFile(const HTTPRequest& request, std::uint64_t objectLength, std::function<void(std::uint64_t)> onBytes = {}) {
        if (request.byteRange) {
            auto prefix = kObject.substr(0, request.byteRange->lower);
            (void)!::pwrite(descriptor, prefix.data(), prefix.size(), 0);
        }
        sink = std::make_unique<HTTPDownloadSink>(
            descriptor, request, objectLength,
            [this, onBytes](std::uint64_t n) {
                reported += n;
                if (onBytes) onBytes(n);
            },
            [] { return false; }, [](int fd, off_t length) { return ::ftruncate(fd, length); });
    }
    ~PartFile() { ::close(descriptor); }
    std::string content() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

template <class ErrorType, class Case>
void expectThrows(const std::function<void()>& operation, const Case& expected) {
    try {
        operation();
        ADD_FAILURE() << "no failure";
    } catch (const ErrorType& error) {
        EXPECT_EQ(error, ErrorType(expected)) << error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another failure: " << error.what();
    }
}

std::string rangeOf(std::uint64_t first, std::uint64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kObject.size());
}

// ---- admission through the transport: a refused head never reaches the file ----

struct ScriptedAdmissionCase {
    std::string name;
    std::function<ScriptedReply()> reply;
    std::string reason;
};
void PrintTo(const ScriptedAdmissionCase& c, std::ostream* out) { *out << c.name; }

class ScriptedAdmission : public ::testing::TestWithParam<ScriptedAdmissionCase> {};

TEST_P(ScriptedAdmission, RefusesTheHeadAndWritesNothing) {
    ScriptedResponder server([&](const RecordedRequest&) { return GetParam().reply(); });
    auto request = transportGet(server.url("/object"), {}, ClosedByteRange{10, 19});
    PartFile part(request, kObject.size());
    URLSessionTransport transport;
    try {
        transport.download(request, *part.sink);
        ADD_FAILURE() << "admitted";
    } catch (const Error& error) {
        const auto* rejected = std::get_if<Error::ResponseRejected>(&error.errorCase());
        ASSERT_NE(rejected, nullptr) << error.what();
        EXPECT_EQ(rejected->reason, GetParam().reason);
    }
    EXPECT_EQ(part.content(), kObject.substr(0, 10));
    EXPECT_EQ(part.sink->received(), 0u);
    EXPECT_EQ(part.reported, 0u);
    EXPECT_EQ(part.sink->state(), HTTPDownloadSink::State::aborted);
}

const std::string kBody = kObject.substr(10, 10);
INSTANTIATE_TEST_SUITE_P(
    Faults, ScriptedAdmission,
    ::testing::Values(
        ScriptedAdmissionCase{"wholeObjectToARangedRequest", [] { return ScriptedReply::complete(200, {}, kObject); },
                              "a byte-range request requires 206 Partial Content"},
        ScriptedAdmissionCase{"wrongContentRange",
                              [] {
                                  return ScriptedReply::complete(206, {{"Content-Range", rangeOf(11, 20)}}, kBody);
                              },
                              "Content-Range does not exactly match the requested object range"},
        ScriptedAdmissionCase{"otherTotal",
                              [] {
                                  return ScriptedReply::complete(206, {{"Content-Range", "bytes 10-19/37"}}, kBody);
                              },
                              "Content-Range does not exactly match the requested object range"},
        ScriptedAdmissionCase{"lyingContentLength",
                              [] {
                                  return ScriptedReply::head(
                                             206, {{"Content-Range", rangeOf(10, 19)}, {"Content-Length", "11"}})
                                      .send(kBody + "!");
                              },
                              "Content-Length must equal 10"},
        ScriptedAdmissionCase{"chunkedBody",
                              [] {
                                  return ScriptedReply::head(206, {{"Content-Range", rangeOf(10, 19)},
                                                                   {"Transfer-Encoding", "chunked"}})
                                      .chunk(kBody)
                                      .endChunks();
                              },
                              "Content-Length must equal 10"},
        ScriptedAdmissionCase{"contentEncoding",
                              [] {
                                  return ScriptedReply::complete(
                                      206, {{"Content-Range", rangeOf(10, 19)}, {"Content-Encoding", "gzip"}}, kBody);
                              },
                              "Content-Encoding 'gzip' is not byte-preserving identity"},
        ScriptedAdmissionCase{"noContentToARangedRequest", [] { return ScriptedReply::complete(204, {}, ""); },
                              "a byte-range request requires 206 Partial Content"}),
    [](const auto& info) { return info.param.name; });

// ---- bodies ----

TEST(URLSessionTransport, DownloadsARangeFromTheStandIn) {
    HubStandIn hub;
    const std::string revision(40, 'a');
    hub.addRepository({"owner/model-corvane", revision, {testing::StandInFile::lfs("w/weights.bin", kObject)}});
    auto request =
        transportGet(hub.resolveURL("owner/model-corvane", "w/weights.bin"),
                     {{"authorization", "Bearer t0ken"}, {"Accept-Encoding", "gzip"}}, ClosedByteRange{10, 35});
    PartFile part(request, kObject.size());
    URLSessionTransport transport;
    HTTPResponse response = transport.download(request, *part.sink);
    EXPECT_EQ(response.statusCode, 206);
    EXPECT_EQ(response.body, std::nullopt);
    EXPECT_EQ(response.repoCommit(), revision);
    EXPECT_EQ(response.linkedSize(), kObject.size());
    EXPECT_EQ(response.linkedETag(), HubStandIn::sha256Hex(kObject));
    EXPECT_EQ(part.content(), kObject);
    EXPECT_EQ(part.sink->state(), HTTPDownloadSink::State::sealed);
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/owner/model-corvane/resolve/" + revision + "/w/weights.bin");
    EXPECT_EQ(requests[0].header("range"), "bytes=10-35");
    EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer t0ken");
}

TEST(URLSessionTransport, AShortBodyKeepsWhatArrivedAndFails) {
    ScriptedResponder server([](const RecordedRequest&) {
        return ScriptedReply::head(206, {{"Content-Range", rangeOf(10, 19)}, {"Content-Length", "10"}})
            .send(kBody.substr(0, 4));  // then the connection closes
    });
    auto request = transportGet(server.url("/object"), {}, ClosedByteRange{10, 19});
    PartFile part(request, kObject.size());
    URLSessionTransport transport;
    EXPECT_THROW(transport.download(request, *part.sink), URLLoadingError);
    EXPECT_EQ(part.content(), kObject.substr(0, 14));
    EXPECT_EQ(part.sink->written(), 4u);
}

TEST(URLSessionTransport, ANonSuccessStatusReturnsTheFirstBytesAndLeavesTheSinkWaiting) {
    const std::string page(100000, 'e');
    ScriptedResponder server([&](const RecordedRequest&) { return ScriptedReply::complete(404, {}, page); });
    auto request = transportGet(server.url("/missing"), {}, ClosedByteRange{10, 19});
    PartFile part(request, kObject.size());
    URLSessionTransport transport;
    HTTPResponse response = transport.download(request, *part.sink);
    EXPECT_EQ(response.statusCode, 404);
    ASSERT_TRUE(response.body);
    EXPECT_EQ(response.body->size(), URLSessionTransport::kDiagnosticBodyBytes);
    EXPECT_EQ(part.sink->state(), HTTPDownloadSink::State::awaitingResponse);
}

TEST(URLSessionTransport, SendReturnsEveryStatusWithItsBody) {
    ScriptedResponder server([](const RecordedRequest&) {
        return ScriptedReply::complete(503, {{"Retry-After", "1"}, {"X-Seen", "a"}, {"x-seen", "b"}}, "busy");
    });
    URLSessionTransport transport;
    HTTPResponse response = transport.send(transportGet(server.url("/api")));
    EXPECT_EQ(response.statusCode, 503);
    EXPECT_EQ(response.body, HTTPBody({'b', 'u', 's', 'y'}));
    EXPECT_EQ(response.value("retry-after"), "1");
    EXPECT_EQ(response.value("x-seen"), "a, b");
}

TEST(URLSessionTransport, SendRefusesBodiesAboveTheCap) {
    const std::string big(2000, 'j');
    ScriptedResponder declared([&](const RecordedRequest&) { return ScriptedReply::complete(200, {}, big); });
    ScriptedResponder chunked([&](const RecordedRequest&) {
        return ScriptedReply::head(200, {{"Transfer-Encoding", "chunked"}}).chunk(big).endChunks();
    });
    HTTPTransportConfiguration configuration;
    configuration.maximumBodyBytes = 1024;
    URLSessionTransport transport(configuration);
    expectThrows<URLLoadingError>([&] { transport.send(transportGet(declared.url())); },
                                  URLLoadingError::BodyTooLarge{1024});
    expectThrows<URLLoadingError>([&] { transport.send(transportGet(chunked.url())); },
                                  URLLoadingError::BodyTooLarge{1024});
    EXPECT_EQ(HTTPTransportConfiguration{}.maximumBodyBytes, 8u * 1024 * 1024);
}

TEST(URLSessionTransport, AnAnswerThatIsNotHTTPIsRefused) {
    ScriptedResponder server([](const RecordedRequest&) { return ScriptedReply().send("SSH-2.0-OpenSSH\r\n\r\n"); });
    URLSessionTransport transport;
    expectThrows<Error>([&] { transport.send(transportGet(server.url("/x"))); },
                        Error::NotHTTP{server.origin() + "/x"});
}

TEST(URLSessionTransport, RefusesRequestsItMustNotSend) {
    URLSessionTransport transport;
    expectThrows<URLLoadingError>(
        [&] { transport.send(transportGet(*URL::parse("ftp://127.0.0.1/x"))); },
        URLLoadingError::UnsupportedURL{"the request URL is not an http or https URL with a host"});
    expectThrows<URLLoadingError>(
        [&] {
            transport.send(transportGet(*URL::parse("http://127.0.0.1:1/"), {{"X-Injected", "a\r\nHost: evil"}}));
        },
        URLLoadingError::InvalidRequestHeader{"X-Injected"});
}

TEST(URLSessionTransport, CredentialsInTheURLAreNeverSent) {
    ScriptedResponder server([](const RecordedRequest&) { return ScriptedReply::complete(200, {}, "ok"); });
    auto url = *URL::parse("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/x");
    URLSessionTransport transport;
    EXPECT_EQ(transport.send(transportGet(url)).statusCode, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), std::nullopt);
}

// ---- cancellation and the idle timeout ----

TEST(URLSessionTransport, CancellationMidBodyStopsTheTransfer) {
    const std::string body(64, 'c');
    ScriptedResponder server([&](const RecordedRequest&) {
        return ScriptedReply::head(200, {{"Content-Length", std::to_string(body.size())}}).trickle(body, 4, 50ms);
    });
    CancellationToken token;
    auto request = transportGet(server.url("/slow"));
    PartFile part(request, body.size(), [&](std::uint64_t) { token.cancel(); });
    URLSessionTransport transport;
    auto start = std::chrono::steady_clock::now();
    expectThrows<Error>([&] { transport.download(request, *part.sink, token); }, Error::Cancelled{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_GT(part.sink->written(), 0u);
    EXPECT_LT(part.sink->written(), body.size());
}

TEST(URLSessionTransport, AlreadyCancelledSendsNothing) {
    ScriptedResponder server([](const RecordedRequest&) { return ScriptedReply::complete(200, {}, "ok"); });
    CancellationToken token;
    token.cancel();
    URLSessionTransport transport;
    expectThrows<Error>([&] { transport.send(transportGet(server.url()), token); }, Error::Cancelled{});
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(URLSessionTransport, AStalledBodyEndsAtTheIdleTimeout) {
    ScriptedResponder server([](const RecordedRequest&) {
        return ScriptedReply::head(200, {{"Content-Length", "100"}}).send("abc").pause(30s);
    });
    HTTPTransportConfiguration configuration;
    configuration.idleTimeoutOverride = 1.0;
    URLSessionTransport transport(configuration);
    auto start = std::chrono::steady_clock::now();
    expectThrows<URLLoadingError>([&] { transport.send(transportGet(server.url())); }, URLLoadingError::TimedOut{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

// ---- redirects ----

// Serves the object at "/object" and redirects every other target as `redirects` says.
ScriptedReply serveOrRedirect(const RecordedRequest& request,
                              const std::map<std::string, std::pair<int, std::string>>& redirects,
                              ScriptedReply::Fields redirectFields = {}) {
    auto found = redirects.find(request.target);
    if (found != redirects.end()) {
        return ScriptedReply::redirect(found->second.first, found->second.second, redirectFields);
    }
    return ScriptedReply::complete(206, {{"Content-Range", rangeOf(10, 19)}, {"x-repo-commit", "final"}}, kBody);
}

TEST(URLSessionTransport, AuthorizationLeavesWithTheOriginAndNeverComesBack) {
    std::unique_ptr<ScriptedResponder> origin;
    ScriptedResponder cdn([&](const RecordedRequest& request) {
        return serveOrRedirect(request, {{"/cdn", {302, origin->origin() + "/back"}}});
    });
    origin = std::make_unique<ScriptedResponder>([&](const RecordedRequest& request) {
        return serveOrRedirect(
            request,
            {{"/start", {302, "/same"}}, {"/same", {307, cdn.origin() + "/cdn"}}, {"/back", {301, "/object"}}});
    });
    auto request = transportGet(origin->url("/start"), {{"Authorization", "Bearer s3cret"}, {"X-Custom", "kept"}},
                                ClosedByteRange{10, 19});
    PartFile part(request, kObject.size());
    URLSessionTransport transport;
    EXPECT_EQ(transport.download(request, *part.sink).statusCode, 206);
    EXPECT_EQ(part.content(), kObject.substr(0, 20));

    auto atOrigin = origin->requests();
    auto atCDN = cdn.requests();
    ASSERT_EQ(atOrigin.size(), 4u);
    ASSERT_EQ(atCDN.size(), 1u);
    std::vector<RecordedRequest> chain = {atOrigin[0], atOrigin[1], atCDN[0], atOrigin[2], atOrigin[3]};
    const std::vector<std::optional<std::string>> authorization = {"Bearer s3cret", "Bearer s3cret", std::nullopt,
                                                                   std::nullopt, std::nullopt};
    for (std::size_t hop = 0; hop < chain.size(); ++hop) {
        SCOPED_TRACE(chain[hop].target);
        EXPECT_EQ(chain[hop].header("authorization"), authorization[hop]);
        EXPECT_EQ(chain[hop].header("range"), "bytes=10-19");
        EXPECT_EQ(chain[hop].header("accept-encoding"), "identity");
        EXPECT_EQ(chain[hop].header("x-custom"), "kept");
    }
}

TEST(URLSessionTransport, WithoutAuthorizationRedirectsKeepTheHeadersAsGiven) {
    ScriptedResponder cdn([&](const RecordedRequest& request) { return serveOrRedirect(request, {}); });
    ScriptedResponder origin([&](const RecordedRequest& request) {
        return serveOrRedirect(request, {{"/start", {302, cdn.origin() + "/object"}}});
    });
    auto request = transportGet(origin.url("/start"), {{"X-Custom", "kept"}, {"Accept", "application/json"}});
    URLSessionTransport transport;
    EXPECT_EQ(transport.send(request).statusCode, 206);
    auto received = cdn.requests().at(0);
    EXPECT_EQ(received.header("x-custom"), "kept");
    EXPECT_EQ(received.header("accept"), "application/json");
    EXPECT_EQ(received.header("accept-encoding"), "identity");
    EXPECT_EQ(received.header("authorization"), std::nullopt);
}

TEST(URLSessionTransport, TheFirstRedirectSpeaksForTheHubIdentityHeaders) {
    ScriptedResponder cdn([](const RecordedRequest&) {
        return ScriptedReply::complete(206,
                                       {{"Content-Range", rangeOf(10, 19)},
                                        {"x-repo-commit", "cdn-commit"},
                                        {"x-linked-size", "999"},
                                        {"x-linked-etag", "\"cdn\""}},
                                       kBody);
    });
    ScriptedResponder origin([&](const RecordedRequest& request) {
        if (request.target == "/first") {
            return ScriptedReply::redirect(302, "/second",
                                           {{"X-Repo-Commit", "hub-commit"}, {"x-linked-etag", "\"hub\""}});
        }
        return ScriptedReply::redirect(302, cdn.origin() + "/object", {{"x-repo-commit", "second-commit"}});
    });
    auto request = transportGet(origin.url("/first"), {}, ClosedByteRange{10, 19});
    PartFile part(request, kObject.size());
    URLSessionTransport transport;
    HTTPResponse response = transport.download(request, *part.sink);
    EXPECT_EQ(response.repoCommit(), "hub-commit");
    EXPECT_EQ(response.linkedETag(), "hub");
    EXPECT_EQ(response.linkedSize(), std::nullopt);
    EXPECT_EQ(part.sink->admittedIdentity()->repoCommit, "hub-commit");
    EXPECT_EQ(part.sink->admittedIdentity()->linkedSize, std::nullopt);
}

TEST(URLSessionTransport, RedirectsLeadOnlyToHTTPAndHTTPS) {
    for (const char* location : {"ftp://127.0.0.1/object", "file:///etc/passwd", "gopher://127.0.0.1:70/"}) {
        ScriptedResponder server([&](const RecordedRequest&) { return ScriptedReply::redirect(302, location); });
        URLSessionTransport transport;
        expectThrows<URLLoadingError>(
            [&] { transport.send(transportGet(server.url("/start"))); },
            URLLoadingError::UnsupportedURL{"a redirect leads to a URL that is not an http or https URL with a host"});
        EXPECT_EQ(server.connectionCount(), 1u) << location;
    }
}

TEST(URLSessionTransport, ARedirectLoopEndsAtTheHopLimit) {
    ScriptedResponder server([](const RecordedRequest& request) {
        return ScriptedReply::redirect(302, request.target == "/a" ? "/b" : "/a");
    });
    URLSessionTransport transport;
    expectThrows<URLLoadingError>([&] { transport.send(transportGet(server.url("/a"))); },
                                  URLLoadingError::TooManyRedirects{10});
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST(URLSessionTransport, InterimResponsesAreSkipped) {
    ScriptedResponder server([](const RecordedRequest&) {
        return ScriptedReply::head(100, {}).send("HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\nbody");
    });
    URLSessionTransport transport;
    HTTPResponse response = transport.send(transportGet(server.url()));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.value("x-final"), "yes");
}

TEST(URLSessionTransport, AnOversizedHeadIsRefused) {
    ScriptedResponder server([](const RecordedRequest&) {
        ScriptedReply::Fields fields;
        for (int i = 0; i < 40; ++i) fields.emplace_back("X-Filler-" + std::to_string(i), std::string(8000, 'f'));
        return ScriptedReply::complete(200, fields, "body");
    });
    URLSessionTransport transport;
    expectThrows<URLLoadingError>([&] { transport.send(transportGet(server.url())); },
                                  URLLoadingError::HeadTooLarge{256u << 10});
}

TEST(URLSessionTransport, ARedirectWithoutLocationIsAResponse) {
    ScriptedResponder server([](const RecordedRequest&) { return ScriptedReply::complete(302, {}, "moved"); });
    URLSessionTransport transport;
    EXPECT_EQ(transport.send(transportGet(server.url())).statusCode, 302);
}

}  // namespace
}  // namespace corvane
