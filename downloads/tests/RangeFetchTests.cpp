#include "downloads/transfer/RangeFetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "hub/errors/DownloadError.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/ScriptedResponder.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::ScriptedResponder;
using namespace std::chrono_literals;

const std::string kObject = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kPath = "weights/model.bin";
constexpr std::uint64_t kStart = 10;
const std::string kRest = kObject.substr(kStart);

std::string servedRange() { return "bytes 10-35/36"; }

// A part file holding the object's first ten bytes.
struct Part {
    TemporaryFolder folder{"corvane-range-"};
    std::string path = folder.file("model.bin.corvane-part");
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Part() { (void)!::pwrite(descriptor, kObject.data(), kStart, 0); }
    ~Part() { ::close(descriptor); }
    std::string content() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

struct Outcome {
    std::optional<DownloadError> error;
    std::optional<std::string> other;
    std::string part;
    JobCounters::Reading counters;
    std::vector<RecordedRequest> requests;
};

Outcome fetch(ScriptedResponder::Script script, HubAccessToken token = {},
              const std::function<void(JobControl&)>& during = {}) {
    ScriptedResponder responder(std::move(script));
    URLSessionTransport transport(HTTPTransportConfiguration{.idleTimeoutOverride = 1.0});
    Part part;
    JobCounters counters;
    JobControl control;
    Outcome outcome;
    std::thread actor;
    if (during) actor = std::thread([&] { during(control); });
    try {
        fetchRange({transport, responder.url("/hub"), token},
                   {kPath, kObject.size(), {kStart, kObject.size() - 1}, {"owner/name", kRevision}, part.descriptor},
                   counters, control, CancellationToken());
    } catch (const DownloadError& error) {
        outcome.error = error;
    } catch (const std::exception& error) {
        outcome.other = error.what();
    }
    if (actor.joinable()) actor.join();
    outcome.part = part.content();
    outcome.counters = counters.read();
    outcome.requests = responder.requests();
    responder.stop();
    // Whatever happened, the part file is a prefix of the object and never longer.
    EXPECT_LE(outcome.part.size(), kObject.size());
    EXPECT_EQ(outcome.part, kObject.substr(0, outcome.part.size()));
    return outcome;
}

ScriptedReply::Fields identity(std::string commit = kRevision) {
    return {{"Content-Range", servedRange()}, {"x-repo-commit", std::move(commit)}};
}

DownloadError interrupted(std::string text) {
    return DownloadError(DownloadError::Interrupted{kPath, kStart, std::move(text)});
}

struct HostileCase {
    std::string name;
    std::function<ScriptedReply()> reply;
    std::optional<DownloadError> error;  // absent: accepted
    std::size_t partLength;
    std::uint64_t wasted;
    // The transport's own failure (a connection that broke or went silent) passes through
    // unchanged; the transfer retries it.
    bool transportFailure = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileAnswers : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileAnswers, EndWithTheirErrorAndAnUntouchedOrTrimmedPart) {
    const auto& c = GetParam();
    auto outcome = fetch([&](const RecordedRequest&) { return c.reply(); });
    if (c.transportFailure) {
        EXPECT_TRUE(outcome.other);
        EXPECT_FALSE(outcome.error) << outcome.error->what();
        EXPECT_EQ(outcome.part.size(), c.partLength);
        return;
    }
    ASSERT_FALSE(outcome.other) << *outcome.other;
    if (c.error) {
        ASSERT_TRUE(outcome.error) << "accepted";
        // Interrupted texts come from the transport; compare their kind and place only.
        if (auto* found = std::get_if<DownloadError::Interrupted>(&outcome.error->errorCase());
            found && c.error->kind() == "interrupted" &&
            std::get<DownloadError::Interrupted>(c.error->errorCase()).underlying.empty()) {
            EXPECT_EQ(found->path, kPath);
            EXPECT_EQ(found->atByte, kStart);
        } else {
            EXPECT_EQ(*outcome.error, *c.error) << outcome.error->what();
        }
    } else {
        EXPECT_FALSE(outcome.error) << outcome.error->what();
    }
    EXPECT_EQ(outcome.part.size(), c.partLength);
    EXPECT_EQ(outcome.counters.wasted, c.wasted);
}

const DownloadError kAnyInterruption = interrupted("");

INSTANTIATE_TEST_SUITE_P(
    RangeFetch, HostileAnswers,
    ::testing::Values(
        HostileCase{"theRangeOfThePlannedCommit", [] { return ScriptedReply::complete(206, identity(), kRest); },
                    std::nullopt, 36, 0},
        HostileCase{"aQuotedCommit", [] { return ScriptedReply::complete(206, identity("\"" + kRevision + "\""), kRest); },
                    std::nullopt, 36, 0},
        HostileCase{"aWeakCommit",
                    [] { return ScriptedReply::complete(206, identity("W/\"" + kRevision + "\""), kRest); },
                    std::nullopt, 36, 0},
        HostileCase{"theLinkedSizeOfThePlan",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("x-linked-size", "36");
                        return ScriptedReply::complete(206, fields, kRest);
                    },
                    std::nullopt, 36, 0},
        HostileCase{"theWholeObjectToARange", [] { return ScriptedReply::complete(200, {{"x-repo-commit", kRevision}}, kObject); },
                    DownloadError(DownloadError::RangeNotSupported{kPath}), 10, 0},
        HostileCase{"anotherCommit", [] { return ScriptedReply::complete(206, identity(std::string(40, 'f')), kRest); },
                    DownloadError(DownloadError::RevisionMoved{kRevision, std::string(40, 'f'), kPath}), 10, 0},
        HostileCase{"anotherCommitOnAWholeObject",
                    [] { return ScriptedReply::complete(200, {{"x-repo-commit", std::string(40, 'f')}}, kObject); },
                    DownloadError(DownloadError::RevisionMoved{kRevision, std::string(40, 'f'), kPath}), 10, 0},
        HostileCase{"noCommit", [] { return ScriptedReply::complete(206, {{"Content-Range", servedRange()}}, kRest); },
                    interrupted("the response did not identify its x-repo-commit"), 10, 0},
        HostileCase{"aLinkedSizeOneByteOff",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("x-linked-size", "37");
                        return ScriptedReply::complete(206, fields, kRest);
                    },
                    DownloadError(DownloadError::SizeMismatchCase{{kPath, 36, 37}}), 10, 0},
        HostileCase{"anotherContentRange",
                    [] {
                        return ScriptedReply::complete(
                            206, {{"Content-Range", "bytes 11-35/36"}, {"x-repo-commit", kRevision}}, kRest.substr(1));
                    },
                    kAnyInterruption, 10, 0},
        HostileCase{"aGzipBody",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Content-Encoding", "gzip");
                        return ScriptedReply::complete(206, fields, kRest);
                    },
                    kAnyInterruption, 10, 0},
        HostileCase{"aChunkedBody",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Transfer-Encoding", "chunked");
                        return ScriptedReply::head(206, fields).chunk(kRest).endChunks();
                    },
                    kAnyInterruption, 10, 0},
        HostileCase{"aBodyCutOffHalfWay",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Content-Length", std::to_string(kRest.size()));
                        return ScriptedReply::head(206, fields).send(kRest.substr(0, 13));
                    },
                    std::nullopt, 23, 0, true},
        HostileCase{"aStalledBody",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Content-Length", std::to_string(kRest.size()));
                        return ScriptedReply::head(206, fields).send(kRest.substr(0, 5)).pause(5s);
                    },
                    std::nullopt, 15, 0, true},
        HostileCase{"notFound", [] { return ScriptedReply::complete(404, {}, "no such file"); },
                    DownloadError(DownloadError::Transport{404, kPath, 0}), 10, 0},
        HostileCase{"forbidden", [] { return ScriptedReply::complete(403, {}, ""); },
                    DownloadError(DownloadError::Transport{403, kPath, 0}), 10, 0},
        HostileCase{"tooManyRequests", [] { return ScriptedReply::complete(429, {}, ""); },
                    DownloadError(DownloadError::Transport{429, kPath, 0}), 10, 0},
        HostileCase{"unavailable", [] { return ScriptedReply::complete(503, {}, ""); },
                    DownloadError(DownloadError::Transport{503, kPath, 0}), 10, 0}),
    [](const auto& info) { return info.param.name; });

TEST(RangeFetch, AsksForTheRangeAtTheCommitUnderTheRepositoryPath) {
    auto outcome = fetch([](const RecordedRequest&) { return ScriptedReply::complete(206, identity(), kRest); });
    ASSERT_EQ(outcome.requests.size(), 1u);
    const auto& request = outcome.requests.front();
    EXPECT_EQ(request.target, "/hub/owner/name/resolve/" + kRevision + "/weights/model.bin");
    EXPECT_EQ(request.header("range"), "bytes=10-35");
    EXPECT_EQ(request.header("accept-encoding"), "identity");
    EXPECT_FALSE(request.header("authorization"));
    EXPECT_EQ(outcome.counters.network, kRest.size());
}

TEST(RangeFetch, SendsTheTokenOnlyWhenTheProviderYieldsOne) {
    auto reply = [](const RecordedRequest&) { return ScriptedReply::complete(206, identity(), kRest); };
    auto withToken = fetch(reply, [] { return std::optional<std::string>("secret"); });
    ASSERT_EQ(withToken.requests.size(), 1u);
    EXPECT_EQ(withToken.requests.front().header("authorization"), "Bearer secret");
    auto without = fetch(reply, [] { return std::optional<std::string>(); });
    ASSERT_EQ(without.requests.size(), 1u);
    EXPECT_FALSE(without.requests.front().header("authorization"));
}

TEST(RangeFetch, APauseStopsAHeldBodyAndKeepsTheAdmittedPrefix) {
    auto outcome = fetch(
        [](const RecordedRequest&) {
            auto fields = identity();
            fields.emplace_back("Content-Length", std::to_string(kRest.size()));
            return ScriptedReply::head(206, fields).send(kRest.substr(0, 6)).pause(30s).send(kRest.substr(6));
        },
        {},
        [](JobControl& control) {
            std::this_thread::sleep_for(300ms);
            control.setPaused(true);
        });
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, DownloadError(DownloadError::Cancelled{}));
    EXPECT_EQ(outcome.part, kObject.substr(0, 16));
}

TEST(RangeFetch, ARequestOfACancelledJobEndsAtOnce) {
    ScriptedResponder responder([](const RecordedRequest&) { return ScriptedReply::complete(206, identity(), kRest); });
    URLSessionTransport transport;
    Part part;
    JobCounters counters;
    JobControl control;
    control.cancel(true);
    try {
        fetchRange({transport, responder.url("/"), {}},
                   {kPath, kObject.size(), {kStart, kObject.size() - 1}, {"owner/name", kRevision}, part.descriptor},
                   counters, control, CancellationToken());
        ADD_FAILURE() << "fetched";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError(DownloadError::Cancelled{}));
    }
    EXPECT_EQ(part.content().size(), kStart);
}

TEST(RangeFetch, APartFileOfAnotherLengthSendsNoRequest) {
    ScriptedResponder responder([](const RecordedRequest&) { return ScriptedReply::complete(206, identity(), kRest); });
    URLSessionTransport transport;
    Part part;
    JobCounters counters;
    JobControl control;
    try {
        fetchRange(
            {transport, responder.url("/"), {}},
            {kPath, kObject.size(), {kStart + 1, kObject.size() - 1}, {"owner/name", kRevision}, part.descriptor},
            counters, control, CancellationToken());
        ADD_FAILURE() << "fetched";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), "interrupted");
    }
    EXPECT_EQ(responder.connectionCount(), 0u);
}

}  // namespace
}  // namespace corvane
