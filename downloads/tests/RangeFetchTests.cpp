/*
 * Runs fetchRange over real connections to scripted local servers and checks what each kind of
 * answer leaves behind. The fetch helper starts a hub and a second origin, prepares a part file
 * that holds the first ten bytes, makes one call and returns the error, the part, the counters and
 * the recorded requests. It also checks after every run that the part is still a prefix of the
 * object. A table of answers goes through this helper, and single tests cover the request's form,
 * the token, pausing, cancelling and a part of the wrong length.
 */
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
// The 26 letters from a to z, the part of the object after the ten digits already in the part
// file.
const std::string kRest = kObject.substr(kStart);

// The last position is inclusive: 35 - 10 + 1 = 26 bytes, out of a total of 36.
std::string servedRange() { return "bytes 10-35/36"; }

// A part file holding the object's first ten bytes.
struct Part {
    // The order of these members matters: the folder must exist before the path is formed, and the
    // path before the file is opened. On the way out the descriptor is closed before the folder is
    // removed.
    TemporaryFolder folder{"corvane-range-"};
    std::string path = folder.file("model.bin.corvane-part");
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // pwrite leaves the descriptor's own offset at 0, so code that wrote at the current offset
    // instead of at the range's start would overwrite the prefix and fail the tests.
    Part() { (void)!::pwrite(descriptor, kObject.data(), kStart, 0); }
    ~Part() { ::close(descriptor); }
    std::string content() const {
        // Reads through the path with a stream of its own, so the check sees the file itself and
        // does not move the descriptor's offset.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

struct Outcome {
    // A DownloadError keeps its type here, while any other standard exception leaves only its text
    // in the next field. Both empty means that the fetch succeeded.
    std::optional<DownloadError> error;
    std::optional<std::string> other;
    std::string part;
    JobCounters::Reading counters;
    std::vector<RecordedRequest> requests;
    // What reached the second origin (a redirect's target).
    std::vector<RecordedRequest> otherRequests;
};

// Declared early because the helper below uses it. The default argument may be given only once, so
// the definition further down leaves it out.
ScriptedReply::Fields identity(std::string commit = kRevision);

// The URLs of the requested file at the hub's origin and at a second origin.
struct Origins {
    std::string self;
    std::string other;
};

// A hub answering with `script` (told both origins' URLs of the file) and a second origin that
// answers with `otherScript`, by default the range itself.
Outcome fetch(std::function<ScriptedReply(const RecordedRequest&, const Origins&)> script, HubAccessToken token = {},
              const std::function<void(JobControl&)>& during = {}, ScriptedResponder::Script otherScript = {}) {
    // The second origin starts first, since the hub's script needs its address to build a
    // redirect.
    ScriptedResponder second(otherScript ? std::move(otherScript) : [](const RecordedRequest&) {
        return ScriptedReply::complete(206, identity(), kRest);
    });
    const std::string otherOrigin = second.origin();
    // The hub's own address is known only after it has started, but its script must be passed in
    // before. The shared string is filled right after the start, and no request arrives until
    // fetchRange is called.
    auto selfOrigin = std::make_shared<std::string>();
    ScriptedResponder responder([&script, otherOrigin, selfOrigin](const RecordedRequest& request) {
        return script(request, Origins{*selfOrigin + request.target, otherOrigin + request.target});
    });
    *selfOrigin = responder.origin();
    // A short idle limit makes the stalled body fail quickly, since that script falls silent for
    // five seconds. Gaps of 20 ms between pieces stay well below it.
    URLSessionTransport transport(HTTPTransportConfiguration{.idleTimeoutOverride = 1.0});
    Part part;
    JobCounters counters;
    JobControl control;
    Outcome outcome;
    std::thread actor;
    // The actor changes the control while the fetch blocks this thread.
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
    // The actor holds a reference to the local control, so it must end before this function
    // returns. The catches above make sure that this line is reached after a DownloadError or
    // another standard exception.
    if (actor.joinable()) actor.join();
    outcome.part = part.content();
    outcome.counters = counters.read();
    // Both servers are stopped before their records are copied, so the lists are final.
    responder.stop();
    second.stop();
    outcome.requests = responder.requests();
    outcome.otherRequests = second.requests();
    // Whatever happened, the part file is a prefix of the object and never longer.
    EXPECT_LE(outcome.part.size(), kObject.size());
    // Comparing with an equally long start of the object catches wrong bytes and gaps at any
    // length. EXPECT is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(outcome.part, kObject.substr(0, outcome.part.size()));
    return outcome;
}

// For scripts that do not need the origins. The number of parameters of the script selects the
// overload. Capturing the script by reference is enough, because the inner call has finished
// before the parameter goes away.
Outcome fetch(ScriptedResponder::Script script, HubAccessToken token = {},
              const std::function<void(JobControl&)>& during = {}) {
    return fetch([&script](const RecordedRequest& request, const Origins&) { return script(request); },
                 std::move(token), during);
}

// The headers of a correct answer. Cases spoil one property at a time, by passing another commit
// or by appending a header.
ScriptedReply::Fields identity(std::string commit) {
    return {{"Content-Range", servedRange()}, {"x-repo-commit", std::move(commit)}};
}

// The offset is the start of the range, as expected when no byte of the answer was admitted.
DownloadError interrupted(std::string text) {
    return DownloadError(DownloadError::Interrupted{kPath, kStart, std::move(text)});
}

struct HostileCase {
    std::string name;
    std::function<ScriptedReply()> reply;
    std::optional<DownloadError> error;  // absent: accepted
    // The length of the whole part afterwards, including the ten bytes it began with: 10 means
    // untouched and 36 means complete.
    std::size_t partLength;
    std::uint64_t wasted;
    // The transport's own failure (a connection that broke or went silent) passes through
    // unchanged; the transfer retries it.
    bool transportFailure = false;
    // Answers of a redirecting hub: the hub's own answer given both origins' URLs of the file, and
    // the second origin's answer. The token goes to the hub and never to the second origin.
    std::function<ScriptedReply(const Origins&)> hop = {};
    // When left empty, the second origin serves the correct range.
    std::function<ScriptedReply()> otherReply = {};
};

// Lets GoogleTest print a case by its name. Without this it would print the raw bytes of the
// struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileAnswers : public ::testing::TestWithParam<HostileCase> {};

// A case with a hop runs with a token and a second origin, the others with a plain reply and no
// token. The result is then judged in one of three ways: a failure of the transport, a given
// DownloadError, or success.
TEST_P(HostileAnswers, EndWithTheirErrorAndAnUntouchedOrTrimmedPart) {
    const auto& c = GetParam();
    Outcome outcome;
    if (c.hop) {
        outcome = fetch([&c](const RecordedRequest&, const Origins& origins) { return c.hop(origins); },
                        [] { return std::optional<std::string>("secret"); }, {},
                        [&c](const RecordedRequest&) {
                            return c.otherReply ? c.otherReply() : ScriptedReply::complete(206, identity(), kRest);
                        });
        // Checked for every recorded request, so a token that was dropped towards the hub or
        // carried along a redirect fails in any redirect case, whatever its outcome.
        for (const auto& request : outcome.requests) EXPECT_EQ(request.header("authorization"), "Bearer secret");
        for (const auto& request : outcome.otherRequests) EXPECT_FALSE(request.header("authorization"));
    } else {
        outcome = fetch([&](const RecordedRequest&) { return c.reply(); });
    }
    if (c.transportFailure) {
        // Only the presence of an exception that is not a DownloadError is checked, not its text.
        // The part may have grown in these cases, because the bytes that arrived before the break
        // are kept.
        EXPECT_TRUE(outcome.other);
        // The streamed text is evaluated only when the check fails, so the empty optional is not
        // dereferenced on success.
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

// The empty text marks a case that accepts the wording of any interruption, as long as path and
// offset are right.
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
                        // This header speaks of the whole object, so it must be 36 although the
                        // body has only 26 bytes.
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
                        // One byte more than planned is enough for a refusal, even though range
                        // and commit are right. The part stays at 10, so none of the body may be
                        // written.
                        fields.emplace_back("x-linked-size", "37");
                        return ScriptedReply::complete(206, fields, kRest);
                    },
                    DownloadError(DownloadError::SizeMismatchCase{{kPath, 36, 37}}), 10, 0},
        HostileCase{"anotherContentRange",
                    [] {
                        // Header and body agree with each other, but they start at byte 11 while
                        // byte 10 was asked for. Appending them would leave the part one byte out
                        // of step.
                        return ScriptedReply::complete(
                            206, {{"Content-Range", "bytes 11-35/36"}, {"x-repo-commit", kRevision}}, kRest.substr(1));
                    },
                    kAnyInterruption, 10, 0},
        HostileCase{"aGzipBody",
                    [] {
                        auto fields = identity();
                        // The body is the plain range, so the header alone must lead to the
                        // refusal. Encoded bytes would not line up with positions in the object.
                        fields.emplace_back("Content-Encoding", "gzip");
                        return ScriptedReply::complete(206, fields, kRest);
                    },
                    kAnyInterruption, 10, 0},
        HostileCase{"aChunkedBody",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Transfer-Encoding", "chunked");
                        // The single chunk carries exactly the right 26 bytes, yet the answer is
                        // refused and nothing is kept.
                        return ScriptedReply::head(206, fields).chunk(kRest).endChunks();
                    },
                    kAnyInterruption, 10, 0},
        HostileCase{"aBodyCutOffHalfWay",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Content-Length", std::to_string(kRest.size()));
                        // 26 bytes are announced and 13 are sent before the connection ends. The
                        // part keeps them: 10 + 13 = 23.
                        return ScriptedReply::head(206, fields).send(kRest.substr(0, 13));
                    },
                    std::nullopt, 23, 0, true},
        HostileCase{"aStalledBody",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Content-Length", std::to_string(kRest.size()));
                        // Five bytes arrive, then silence longer than the idle limit: 10 + 5 = 15
                        // bytes remain.
                        return ScriptedReply::head(206, fields).send(kRest.substr(0, 5)).pause(5s);
                    },
                    std::nullopt, 15, 0, true},
        HostileCase{"aBodyResetHalfWay",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Content-Length", std::to_string(kRest.size()));
                        // The short wait gives the client time to read the 13 bytes. A reset can
                        // discard data that was received but not yet read, which would make the
                        // expected 23 uncertain.
                        return ScriptedReply::head(206, fields).send(kRest.substr(0, 13)).pause(100ms).reset();
                    },
                    std::nullopt, 23, 0, true},
        HostileCase{"aTrickledBody",
                    [] {
                        auto fields = identity();
                        fields.emplace_back("Content-Length", std::to_string(kRest.size()));
                        // Slow but steady data must not count as silence, so the whole range is
                        // accepted.
                        return ScriptedReply::head(206, fields).trickle(kRest, 3, 20ms);
                    },
                    std::nullopt, 36, 0},
        HostileCase{"aRedirectToAnotherOriginWithoutTheToken", {}, std::nullopt, 36, 0, false,
                    [](const Origins& origins) {
                        // The hub states the commit on its redirect, and the second origin then
                        // delivers the range.
                        return ScriptedReply::redirect(302, origins.other, {{"x-repo-commit", kRevision}});
                    }},
        HostileCase{"aWrongCommitOnlyOnTheFinalHop", {}, std::nullopt, 36, 0, false,
                    [](const Origins& origins) {
                        // The hub's redirect names the planned commit and only the second origin
                        // names another one. The fetch is accepted, so the commit is judged by the
                        // hub's own answer.
                        return ScriptedReply::redirect(302, origins.other, {{"x-repo-commit", kRevision}});
                    },
                    [] { return ScriptedReply::complete(206, identity(std::string(40, 'e')), kRest); }},
        HostileCase{"aWrongCommitOnTheHubsRedirect",
                    {},
                    DownloadError(DownloadError::RevisionMoved{kRevision, std::string(40, 'f'), kPath}),
                    10,
                    0,
                    false,
                    [](const Origins& origins) {
                        // The reverse of the case before: the second origin would serve a correct
                        // range, but the hub's redirect already names another commit, and the part
                        // stays untouched.
                        return ScriptedReply::redirect(302, origins.other, {{"x-repo-commit", std::string(40, 'f')}});
                    }},
        HostileCase{"aLoopingLocation", {}, std::nullopt, 10, 0, true,
                    [](const Origins& origins) {
                        // The address leads back to the same request, so the redirects never reach
                        // a body. The transport has to give up by itself, and its failure is
                        // passed on.
                        return ScriptedReply::redirect(302, origins.self, {{"x-repo-commit", kRevision}});
                    }},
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
    // The base path /hub is kept in front of the repository, and the commit stands where a branch
    // name could.
    EXPECT_EQ(request.target, "/hub/owner/name/resolve/" + kRevision + "/weights/model.bin");
    EXPECT_EQ(request.header("range"), "bytes=10-35");
    // Asking for identity encoding keeps the received bytes the same as the object's bytes, which
    // offsets and lengths rely on.
    EXPECT_EQ(request.header("accept-encoding"), "identity");
    EXPECT_FALSE(request.header("authorization"));
    // Only the 26 body bytes of the range count as network traffic, not the ten already on disk.
    EXPECT_EQ(outcome.counters.network, kRest.size());
}

TEST(RangeFetch, SendsTheTokenOnlyWhenTheProviderYieldsOne) {
    auto reply = [](const RecordedRequest&) { return ScriptedReply::complete(206, identity(), kRest); };
    auto withToken = fetch(reply, [] { return std::optional<std::string>("secret"); });
    ASSERT_EQ(withToken.requests.size(), 1u);
    EXPECT_EQ(withToken.requests.front().header("authorization"), "Bearer secret");
    // This provider exists but returns nothing, unlike the other tests here that pass no provider.
    // In both situations no authorization header may be sent.
    auto without = fetch(reply, [] { return std::optional<std::string>(); });
    ASSERT_EQ(without.requests.size(), 1u);
    EXPECT_FALSE(without.requests.front().header("authorization"));
}

TEST(RangeFetch, APauseStopsAHeldBodyAndKeepsTheAdmittedPrefix) {
    auto outcome = fetch(
        [](const RecordedRequest&) {
            auto fields = identity();
            fields.emplace_back("Content-Length", std::to_string(kRest.size()));
            // Six bytes arrive and the rest is held back for 30 seconds, so only the pause can end
            // the fetch early. The announced length keeps the client waiting for more.
            return ScriptedReply::head(206, fields).send(kRest.substr(0, 6)).pause(30s).send(kRest.substr(6));
        },
        {},
        [](JobControl& control) {
            // Long enough for the six bytes to arrive, and shorter than the helper's idle limit. A
            // later pause would lose to the idle timeout, and the error would be a transport
            // failure.
            std::this_thread::sleep_for(300ms);
            control.setPaused(true);
        });
    ASSERT_TRUE(outcome.error);
    // A pause ends the request with the same error as a cancellation. The admitted bytes remain:
    // 10 + 6 = 16.
    EXPECT_EQ(*outcome.error, DownloadError(DownloadError::Cancelled{}));
    EXPECT_EQ(outcome.part, kObject.substr(0, 16));
}

TEST(RangeFetch, ARequestOfACancelledJobEndsAtOnce) {
    // The server would give a correct answer, so the cancellation is the only thing that can make
    // the fetch fail.
    ScriptedResponder responder([](const RecordedRequest&) { return ScriptedReply::complete(206, identity(), kRest); });
    URLSessionTransport transport;
    Part part;
    JobCounters counters;
    JobControl control;
    // Cancelled before the call, so the fetch has to look at the control's current state and
    // cannot wait for a change.
    control.cancel(true);
    try {
        fetchRange({transport, responder.url("/"), {}},
                   {kPath, kObject.size(), {kStart, kObject.size() - 1}, {"owner/name", kRevision}, part.descriptor},
                   counters, control, CancellationToken());
        ADD_FAILURE() << "fetched";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError(DownloadError::Cancelled{}));
    }
    // Nothing was appended, so the part still has its first ten bytes only.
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
    // No connection was opened at all, so the length is compared before anything is sent.
    EXPECT_EQ(responder.connectionCount(), 0u);
}

}  // namespace
}  // namespace corvane
