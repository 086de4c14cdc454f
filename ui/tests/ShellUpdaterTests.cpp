// The update checker: the build key's test, the signed feed's verification, and checks against a
// feed served on 127.0.0.1 with a key pair made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "hub/http/URLSessionTransport.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "platform/text/Base64.hpp"
#include "ui/shell/SoftwareUpdater.hpp"
#include "ui/shell/UpdateFeed.hpp"
#include "ui/shell/UpdateKey.hpp"

namespace corvane {
namespace {

// One row of the key table: launch mode and build key in, updater state out. `name` becomes part
// of the gtest test name, so it must be unique and use only letters, digits and underscores.
struct ShellKeyCase {
    const char* name;
    bool review;
    std::optional<std::string> key;
    SoftwareUpdaterState expected;
};

// The encoded length depends on the count alone, so the repeated byte is enough to build keys of a
// chosen size.
std::string shellKeyOfBytes(std::size_t count) { return base64::encode(std::string(count, '\x5a')); }

class ShellUpdaterKey : public ::testing::TestWithParam<ShellKeyCase> {};

// The rows separate the checks from one another. 43 stars plus "=" has the right length and
// padding but the wrong alphabet; 31 and 33 bytes also encode to 44 characters but decode to the
// wrong size. A valid key surrounded by white space still runs, and a review launch wins over a
// valid key.
TEST_P(ShellUpdaterKey, DecidesTheState) {
    EXPECT_EQ(softwareUpdaterState(GetParam().review, GetParam().key), GetParam().expected);
}

// 32 bytes encode to 43 characters and one "=": 44. 33 bytes are 44 characters without padding,
// 31 bytes 44 with two "=".
INSTANTIATE_TEST_SUITE_P(
    Keys, ShellUpdaterKey,
    ::testing::Values(
        ShellKeyCase{"ValidKeyRuns", false, shellKeyOfBytes(32), SoftwareUpdaterState::running},
        ShellKeyCase{"SpacedValidKeyRuns", false, " \n" + shellKeyOfBytes(32) + "\t\n", SoftwareUpdaterState::running},
        ShellKeyCase{"ReviewLaunchWithValidKey", true, shellKeyOfBytes(32), SoftwareUpdaterState::notThisLaunch},
        ShellKeyCase{"NoKey", false, std::nullopt, SoftwareUpdaterState::unsignedBuild},
        ShellKeyCase{"Placeholder", false, "REPLACE_WITH_SPARKLE_PUBLIC_ED_KEY", SoftwareUpdaterState::unsignedBuild},
        ShellKeyCase{"SpacedPlaceholder", false, "  REPLACE_WITH_SPARKLE_PUBLIC_ED_KEY\n",
                     SoftwareUpdaterState::unsignedBuild},
        ShellKeyCase{"FortyThreeCharacters", false, shellKeyOfBytes(32).substr(0, 43),
                     SoftwareUpdaterState::unsignedBuild},
        ShellKeyCase{"FortyFiveCharacters", false, shellKeyOfBytes(32) + "A", SoftwareUpdaterState::unsignedBuild},
        ShellKeyCase{"ThirtyThreeBytes", false, shellKeyOfBytes(33), SoftwareUpdaterState::unsignedBuild},
        ShellKeyCase{"ThirtyOneBytes", false, shellKeyOfBytes(31), SoftwareUpdaterState::unsignedBuild},
        ShellKeyCase{"NotBase64", false, std::string(43, '*') + "=", SoftwareUpdaterState::unsignedBuild}),
    [](const auto& info) { return std::string(info.param.name); });

// An Ed25519 key pair made for the test.
struct ShellKeyPair {
    std::vector<std::uint8_t> publicKey;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};

    // Keygen hands over a new key through `made`, and the unique_ptr takes ownership at once. The
    // public half is then read out as the 32 raw bytes Ed25519 uses, the form evaluateUpdateFeed
    // takes; encodedPublicKey() gives the text form for a configuration.
    ShellKeyPair() {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY_keygen(context.get(), &made);
        key.reset(made);
        std::size_t length = 32;
        publicKey.resize(32);
        EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length);
    }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 hashes internally, so the digest argument has to be null, and the message goes
        // through the one-shot EVP_DigestSign rather than update calls. The signature is 64 bytes
        // long.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return signature;
    }
    std::string encodedPublicKey() const { return base64::encode(publicKey); }
};

// Builds the JSON by joining strings without escaping, so the version and notes must not contain
// quotes or backslashes.
std::string shellFeed(std::string_view version, std::string_view notes = "https://example.org/notes") {
    return std::string(R"({"version":")") + std::string(version) + R"(","notes":")" + std::string(notes) + "\"}";
}

// One row of the feed table. The feed is signed first and `tamper` runs afterwards, so a row
// without it carries a valid signature and must be judged on its content. `wrongKey` verifies
// against a second key pair's public key.
struct ShellFeedCase {
    const char* name;
    std::string feed;
    // Edits the signed bytes or the signature after signing.
    std::function<void(std::string& feed, std::string& signature)> tamper;
    bool wrongKey;
    UpdateCheckOutcome::Kind expected;
    const char* message;
};

class ShellUpdateFeed : public ::testing::TestWithParam<ShellFeedCase> {};

TEST_P(ShellUpdateFeed, BelievesOnlyASignedFeed) {
    // Static, so the keys are generated once and shared by all the rows.
    static const ShellKeyPair pair;
    static const ShellKeyPair other;
    std::string feed = GetParam().feed;
    std::string signature = pair.sign(feed);
    // A row that passes nullptr holds an empty function, which must not be called.
    if (GetParam().tamper) GetParam().tamper(feed, signature);
    const auto outcome =
        evaluateUpdateFeed(feed, signature, GetParam().wrongKey ? other.publicKey : pair.publicKey, "0.1");
    EXPECT_EQ(outcome.kind, GetParam().expected);
    EXPECT_EQ(outcome.message(), GetParam().message);
}

// "0.1" is the installed version, so 0.2 is newer, while 0.1.0 equals it and 0.0.9 is older. The
// tampered row flips one bit of the fourth byte, turning "version" into "vdrsion" after signing.
// The oversized row only adds trailing spaces, which JSON allows, to a feed that is otherwise the
// same as "Newer", so its size is what gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Feeds, ShellUpdateFeed,
    ::testing::Values(ShellFeedCase{"Newer", shellFeed("0.2"), nullptr, false, UpdateCheckOutcome::Kind::available,
                                    "Corvane 0.2 is available."},
                      ShellFeedCase{"EqualWithTrailingZero", shellFeed("0.1.0"), nullptr, false,
                                    UpdateCheckOutcome::Kind::upToDate, "Corvane is up to date."},
                      ShellFeedCase{"Older", shellFeed("0.0.9"), nullptr, false, UpdateCheckOutcome::Kind::upToDate,
                                    "Corvane is up to date."},
                      ShellFeedCase{"TamperedByte", shellFeed("0.2"), [](std::string& f, std::string&) { f[3] ^= 1; },
                                    false, UpdateCheckOutcome::Kind::unverifiable,
                                    "The update feed could not be verified."},
                      ShellFeedCase{"WrongKey", shellFeed("0.2"), nullptr, true, UpdateCheckOutcome::Kind::unverifiable,
                                    "The update feed could not be verified."},
                      ShellFeedCase{"ShortSignature", shellFeed("0.2"),
                                    [](std::string&, std::string& s) { s.pop_back(); }, false,
                                    UpdateCheckOutcome::Kind::unverifiable, "The update feed could not be verified."},
                      ShellFeedCase{"HttpNotesLink", shellFeed("0.2", "http://example.org/notes"), nullptr, false,
                                    UpdateCheckOutcome::Kind::unverifiable, "The update feed could not be verified."},
                      ShellFeedCase{"VersionNotDotted", shellFeed("0.2-beta"), nullptr, false,
                                    UpdateCheckOutcome::Kind::unverifiable, "The update feed could not be verified."},
                      ShellFeedCase{"SignedGarbage", "not json", nullptr, false, UpdateCheckOutcome::Kind::unverifiable,
                                    "The update feed could not be verified."},
                      ShellFeedCase{"OneMebibyteFeed", shellFeed("0.2") + std::string(1 << 20, ' '), nullptr, false,
                                    UpdateCheckOutcome::Kind::unverifiable, "The update feed could not be verified."}),
    [](const auto& info) { return std::string(info.param.name); });

// Parts compare as numbers: 10 beats 9 in "0.10" against "0.9", where comparing text would say the
// opposite. Missing parts count as zero, so "1" equals "1.0.0". An empty part, or a number too
// large for 64 bits, gives no answer rather than a wrong order.
TEST(ShellUpdateVersions, CompareNumerically) {
    EXPECT_EQ(compareVersions("0.10", "0.9"), 1);
    EXPECT_EQ(compareVersions("1", "1.0.0"), 0);
    EXPECT_EQ(compareVersions("1.2", "1.10"), -1);
    EXPECT_EQ(compareVersions("1..2", "1"), std::nullopt);
    EXPECT_EQ(compareVersions("99999999999999999999999", "1"), std::nullopt);
}

// A feed server on 127.0.0.1 whose feed, signature and hold can be changed between requests. It
// can also answer the feed with a status, a redirect, a body that trickles out a byte at a time, or
// nothing at all.
class ShellFeedServer {
public:
    ShellFeedServer() {
        // One handler serves four paths. Group 1 is "moved/" and group 2 is ".sig", each empty
        // when absent, so "/feed.json.sig" has an empty first group and a filled second.
        server_.Get(R"(/(moved/)?feed\.json(\.sig)?)", [this](const httplib::Request& request,
                                                              httplib::Response& response) {
            std::shared_future<void> hold;
            std::string body;
            std::string redirect;
            int status = 200;
            bool trickle = false;
            bool stall = false;
            const bool signature = request.matches[2].length() > 0;
            {
                // Everything the request needs is copied under the lock, and the waiting and
                // answering happen after it is released. Holding it while waiting would block
                // requests() and the setters for as long as the request is held.
                std::lock_guard lock(mutex_);
                ++requests_;
                hold = hold_;
                body = signature ? signature_ : feed_;
                // The feed's own place misbehaves; "/moved/" serves it plainly.
                if (!signature && request.matches[1].length() == 0) {
                    redirect = redirect_;
                    status = status_;
                    trickle = trickle_;
                    stall = stall_;
                }
            }
            // A default shared_future has no state and must not be waited on; it means that
            // nothing is held.
            if (hold.valid()) hold.wait();
            if (stall) {
                // Sends nothing at all until the server is torn down.
                std::unique_lock lock(mutex_);
                // The wait gives the mutex up while it sleeps, so the server's other methods keep
                // working during a stall.
                stalled_.wait(lock, [this] { return stopping_.load(); });
                return;
            }
            if (!redirect.empty()) {
                response.set_redirect(redirect, 302);
            } else if (trickle) {
                response.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                    // One byte every 20 ms, for as long as anyone listens.
                    while (!stopping_ && sink.is_writable()) {
                        if (!sink.write(" ", 1)) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    // Returning false aborts the response, so the body never ends as a complete
                    // one.
                    return false;
                });
            } else {
                response.status = status;
                response.set_content(body, "application/octet-stream");
            }
        });
        // Any free port, so several servers can run at once, as the redirect cases need. The port
        // is known from here on, before listening starts, and url() depends on it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only ends a server that is already listening.
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~ShellFeedServer() {
        {
            // Set under the mutex although it is atomic: a stalled handler between testing the
            // flag and going to sleep would otherwise miss the notification below.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stalled_.notify_all();
        // Comes after the wake-up, because ending the server waits for its handlers. A request
        // held through holdRequests() is not woken here; the test must release it before the
        // server is destroyed.
        server_.stop();
        thread_.join();
    }
    // Feed and signature change under one lock, so a single request never sees half of an update.
    // The feed and its signature are still fetched by two requests, so call this between checks.
    void serve(std::string feed, std::string signature) {
        std::lock_guard lock(mutex_);
        feed_ = std::move(feed);
        signature_ = std::move(signature);
    }
    void holdRequests(std::shared_future<void> hold) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(hold);
    }
    // The feed (not its signature) answers with a redirect to `location`, a bare status, or a trickle.
    void redirectFeed(std::string location) {
        std::lock_guard lock(mutex_);
        redirect_ = std::move(location);
    }
    void answerFeedWith(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    void trickleFeed() {
        std::lock_guard lock(mutex_);
        trickle_ = true;
    }
    void stallFeed() {
        std::lock_guard lock(mutex_);
        stall_ = true;
    }
    // Counts every request the handler takes, for the feed, the signature and "/moved/" alike. One
    // complete check therefore counts as two.
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::string feed_;
    std::string signature_;
    std::string redirect_;
    int status_ = 200;
    bool trickle_ = false;
    bool stall_ = false;
    std::condition_variable stalled_;
    std::shared_future<void> hold_;
    int requests_ = 0;
};

// The production feed transport's limits, with a shorter idle wait where a test needs one.
std::shared_ptr<HTTPTransport> shellFeedTransport(double idleSeconds) {
    auto production = std::dynamic_pointer_cast<URLSessionTransport>(SoftwareUpdater::makeFeedTransport());
    HTTPTransportConfiguration configuration = production->configuration();
    configuration.idleTimeoutOverride = idleSeconds;
    return std::make_shared<URLSessionTransport>(configuration);
}

// The fault table fills these by position, as in {false, 10, 300 ms}, so the order of the fields
// matters. A null changesOn leaves the updater without a main executor.
struct ShellUpdaterRigOptions {
    bool review = false;
    double idleSeconds = 10;
    std::chrono::milliseconds deadline = std::chrono::seconds(60);
    Executor* changesOn = nullptr;
};

// A real updater wired to a local signed server, in-memory defaults and a clock set by hand. The
// updater is declared last and so destroyed first, while the server, mutex, outcomes and clock its
// callbacks refer to still exist.
struct ShellUpdaterRig {
    ShellKeyPair pair;
    ShellFeedServer server;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::mutex mutex;
    std::vector<UpdateCheckOutcome> outcomes;
    // Read by the updater's clock callback without a lock, so the tests move it only while no
    // check is running.
    SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
    std::unique_ptr<SoftwareUpdater> updater;

    explicit ShellUpdaterRig(bool review = false) : ShellUpdaterRig(ShellUpdaterRigOptions{review}) {}
    explicit ShellUpdaterRig(const ShellUpdaterRigOptions& options) {
        // The installed version is 0.1: a test that serves 0.3 offers an update, and one that
        // serves 0.1 is up to date. The server is declared earlier and is already bound, so its
        // URL is final.
        SoftwareUpdaterConfiguration configuration{options.review, server.url(), pair.encodedPublicKey(), "0.1"};
        configuration.checkDeadline = options.deadline;
        updater = std::make_unique<SoftwareUpdater>(
            configuration, shellFeedTransport(options.idleSeconds), defaults,
            [this](const UpdateCheckOutcome& outcome) {
                // Outcomes may arrive on the check's own thread, so they are added under the lock,
                // and seen() returns a copy taken under the same lock.
                std::lock_guard lock(mutex);
                outcomes.push_back(outcome);
            },
            [this] { return now; }, options.changesOn);
    }
    // Serves a feed of `version` signed with the rig's key.
    void serveSigned(std::string_view version) {
        const std::string feed = shellFeed(version);
        server.serve(feed, pair.sign(feed));
    }
    std::vector<UpdateCheckOutcome> seen() {
        std::lock_guard lock(mutex);
        return outcomes;
    }
};

TEST(ShellSoftwareUpdater, ReportsANewerSignedFeedAndRecordsTheCheck) {
    ShellUpdaterRig rig;
    rig.serveSigned("0.3");
    EXPECT_EQ(rig.updater->lastUpdateCheckDate(), std::nullopt);
    ASSERT_TRUE(rig.updater->checkForUpdates());
    // The outcome and the recorded date may be read only after this, since the check runs on
    // another thread.
    rig.updater->waitUntilIdle();
    ASSERT_EQ(rig.seen().size(), 1u);
    EXPECT_EQ(rig.seen()[0].message(), "Corvane 0.3 is available.");
    EXPECT_EQ(rig.seen()[0].feed->notes, "https://example.org/notes");
    EXPECT_EQ(rig.updater->lastUpdateCheckDate(), rig.now);
    EXPECT_TRUE(rig.updater->canCheckForUpdates());
}

TEST(ShellSoftwareUpdater, OversizedOrUnsignedFeedsCannotBeVerified) {
    ShellUpdaterRig rig;
    // The signature matches the oversized body, so a refusal cannot be blamed on a bad signature.
    const std::string huge = shellFeed("0.3") + std::string(1 << 20, ' ');
    rig.server.serve(huge, rig.pair.sign(huge));
    ASSERT_TRUE(rig.updater->checkForUpdates());
    rig.updater->waitUntilIdle();
    rig.server.serve(shellFeed("0.3"), "");
    // The failed check has ended, so a second one may start.
    ASSERT_TRUE(rig.updater->checkForUpdates());
    rig.updater->waitUntilIdle();
    ASSERT_EQ(rig.seen().size(), 2u);
    EXPECT_EQ(rig.seen()[0].kind, UpdateCheckOutcome::Kind::unverifiable);
    EXPECT_EQ(rig.seen()[1].kind, UpdateCheckOutcome::Kind::unverifiable);
}

TEST(ShellSoftwareUpdater, NoSecondCheckWhileOneRuns) {
    ShellUpdaterRig rig;
    rig.serveSigned("0.1");
    // Declared after the rig, so it is destroyed first. That makes its future ready, and held
    // requests can finish before the server joins its thread.
    std::promise<void> release;
    // Shared, because the feed request and the signature request both wait on it. Once the promise
    // is set, later requests pass straight through.
    rig.server.holdRequests(release.get_future().share());
    ASSERT_TRUE(rig.updater->checkForUpdates());
    EXPECT_FALSE(rig.updater->canCheckForUpdates());
    EXPECT_FALSE(rig.updater->checkForUpdates());
    release.set_value();
    rig.updater->waitUntilIdle();
    EXPECT_EQ(rig.seen().size(), 1u);
    EXPECT_EQ(rig.server.requests(), 2);  // the feed and its signature, once
}

TEST(ShellSoftwareUpdater, AutomaticChecksRunDailyOnTheGivenClock) {
    ShellUpdaterRig rig;
    rig.serveSigned("0.1");
    EXPECT_FALSE(rig.updater->checkIfDue(rig.now));  // automatic checks start off
    rig.updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(rig.updater->automaticallyChecksForUpdates());
    EXPECT_TRUE(rig.updater->checkIfDue(rig.now));
    rig.updater->waitUntilIdle();
    // The last check was recorded at rig.now, so 23 hours later is too early. The next lines show
    // that exactly 24 hours is already due.
    EXPECT_FALSE(rig.updater->checkIfDue(rig.now + std::chrono::hours(23)));
    rig.now += std::chrono::hours(24);
    EXPECT_TRUE(rig.updater->checkIfDue(rig.now));
    rig.updater->waitUntilIdle();
    EXPECT_EQ(rig.seen().size(), 2u);
    EXPECT_EQ(rig.defaults->boolean(SoftwareUpdater::automaticallyChecksKey), true);
}

// A review launch has a valid key and a working server, so the state alone is what stops it: the
// setter is ignored, nothing is stored and no request goes out.
TEST(ShellSoftwareUpdater, InertStatesNeverCheckNorWrite) {
    ShellUpdaterRig rig(true);
    EXPECT_EQ(rig.updater->state(), SoftwareUpdaterState::notThisLaunch);
    EXPECT_FALSE(rig.updater->canCheckForUpdates());
    EXPECT_FALSE(rig.updater->checkForUpdates());
    rig.updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_FALSE(rig.updater->automaticallyChecksForUpdates());
    EXPECT_TRUE(rig.defaults->keys().empty());
    EXPECT_EQ(rig.server.requests(), 0);

    // Neither a transport nor an outcome callback is given; checkForUpdates() must refuse before
    // it needs either.
    SoftwareUpdater unsignedBuild({false, std::nullopt, std::nullopt, "0.1"}, nullptr, rig.defaults, nullptr);
    EXPECT_EQ(unsignedBuild.state(), SoftwareUpdaterState::unsignedBuild);
    EXPECT_FALSE(unsignedBuild.checkForUpdates());
}

// Feeds that misbehave on the wire: each check ends, reports the feed unverified and can be
// repeated. A redirect is never followed, so a moved feed cannot send the check to plain http or
// to another host; the place redirected to serves a valid newer feed, which a followed redirect
// would have reported as available.
struct ShellServerFaultCase {
    const char* name;
    ShellUpdaterRigOptions options;
    std::function<void(ShellFeedServer& feed, ShellFeedServer& elsewhere)> misbehave;
    int elsewhereRequests;
};

class ShellUpdaterServerFaults : public ::testing::TestWithParam<ShellServerFaultCase> {};

TEST_P(ShellUpdaterServerFaults, EndUnverifiedWithoutHanging) {
    ShellUpdaterRig rig(GetParam().options);
    ShellFeedServer elsewhere;
    const std::string feed = shellFeed("0.3");
    rig.server.serve(feed, rig.pair.sign(feed));
    // Signed with the rig's key, so a feed fetched from here would pass verification and show up
    // in the outcome.
    elsewhere.serve(feed, rig.pair.sign(feed));
    GetParam().misbehave(rig.server, elsewhere);
    ASSERT_TRUE(rig.updater->checkForUpdates());
    rig.updater->waitUntilIdle();
    ASSERT_EQ(rig.seen().size(), 1u);
    EXPECT_EQ(rig.seen()[0].message(), "The update feed could not be verified.");
    // A check that could not be verified still counts as made: its date is recorded, and another
    // may start.
    EXPECT_EQ(rig.updater->lastUpdateCheckDate(), rig.now);
    EXPECT_TRUE(rig.updater->canCheckForUpdates());
    EXPECT_EQ(elsewhere.requests(), GetParam().elsewhereRequests);
}

// The last two rows set the two time limits against each other. Trickling sends a byte every 20
// ms, so a 10 s idle wait cannot expire and the 300 ms deadline must end it after about 15 bytes.
// The stalled feed has a 60 s deadline, so there the 0.3 s idle wait must do it.
INSTANTIATE_TEST_SUITE_P(
    Wire, ShellUpdaterServerFaults,
    ::testing::Values(
        ShellServerFaultCase{
            "MissingFeed", {}, [](ShellFeedServer& feed, ShellFeedServer&) { feed.answerFeedWith(404); }, 0},
        ShellServerFaultCase{"RedirectToAnotherHost",
                             {},
                             [](ShellFeedServer& feed, ShellFeedServer& elsewhere) {
                                 feed.redirectFeed("http://localhost:" + std::to_string(elsewhere.port()) +
                                                   "/feed.json");
                             },
                             0},
        ShellServerFaultCase{"RedirectWithinTheFeedsHost",
                             {},
                             [](ShellFeedServer& feed, ShellFeedServer&) { feed.redirectFeed("/moved/feed.json"); },
                             0},
        ShellServerFaultCase{"TricklingFeedEndsAtTheDeadline",
                             {false, 10, std::chrono::milliseconds(300)},
                             [](ShellFeedServer& feed, ShellFeedServer&) { feed.trickleFeed(); },
                             0},
        ShellServerFaultCase{"StalledFeedEndsAtTheIdleTimeout",
                             {false, 0.3, std::chrono::seconds(60)},
                             [](ShellFeedServer& feed, ShellFeedServer&) { feed.stallFeed(); },
                             0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellSoftwareUpdater, StopEndsAStalledCheckUnreportedAndStartsNoMore) {
    std::promise<void> release;
    {
        ShellUpdaterRig rig;
        const std::string feed = shellFeed("0.3");
        rig.server.serve(feed, rig.pair.sign(feed));
        rig.server.holdRequests(release.get_future().share());
        ASSERT_TRUE(rig.updater->checkForUpdates());
        // Must end the check while the server is still holding its request. Such a check leaves no
        // outcome and no date, and the updater accepts no new one afterwards.
        rig.updater->stop();
        EXPECT_TRUE(rig.seen().empty());
        EXPECT_EQ(rig.updater->lastUpdateCheckDate(), std::nullopt);
        EXPECT_FALSE(rig.updater->checkForUpdates());
        EXPECT_FALSE(rig.updater->canCheckForUpdates());
        // Lets the held handler return before the rig goes out of scope, because the server's
        // destructor waits for it.
        release.set_value();
    }
}

TEST(ShellSoftwareUpdater, ChangesReachObserversOnTheGivenExecutorOnly) {
    ManualMainExecutor main;
    ShellUpdaterRigOptions options;
    options.changesOn = &main;
    ShellUpdaterRig rig(options);
    rig.serveSigned("0.1");
    const std::thread::id testThread = std::this_thread::get_id();
    int changes = 0;
    bool elsewhere = false;
    const auto key = rig.updater->observation().addObserver([&] {
        ++changes;
        // Remembers any call off the test thread, even when later calls come on the right one.
        elsewhere = elsewhere || std::this_thread::get_id() != testThread;
    });

    rig.updater->setAutomaticallyChecksForUpdates(true);
    ASSERT_TRUE(rig.updater->checkForUpdates());
    rig.updater->waitUntilIdle();
    EXPECT_EQ(changes, 0) << "nothing is told before the main executor runs";
    // Switching automatic checks on accounts for one change and the check for the other two.
    // waitUntilIdle() does not run the executor, so the changes arrive only when the test pumps
    // it.
    ASSERT_TRUE(main.pumpUntil([&] { return changes == 3; }));
    EXPECT_FALSE(elsewhere);
    rig.updater->setAutomaticallyChecksForUpdates(true);  // no change, nothing told
    main.drain();
    EXPECT_EQ(changes, 3);
    // The observer refers to locals that are destroyed before the rig, so it is taken out first.
    rig.updater->observation().removeObserver(key);
}

// Without a main executor the end of a check is told on the check's own thread. An observer there
// that reads the updater while the next check starts must not block that start (nor be blocked).
TEST(ShellSoftwareUpdater, TheNextCheckStartsWhileAnObserverOfTheLastOneReadsTheState) {
    ShellUpdaterRig rig;
    rig.serveSigned("0.1");
    const std::thread::id testThread = std::this_thread::get_id();
    std::promise<void> ending;
    std::promise<void> starting;
    std::shared_future<void> started = starting.get_future().share();
    std::atomic<bool> seen = false;
    std::atomic<bool> readable = false;
    rig.updater->observation().addObserver([&] {
        // Ignores changes told on the test thread, such as the start of a check, and lets just the
        // first one from a check's thread through. A second pass would set `ending` again, which
        // throws.
        if (std::this_thread::get_id() == testThread || seen.exchange(true)) return;
        ending.set_value();
        // Keeps the first check's thread inside its observer until the test is about to start the
        // next check.
        started.wait();
        // Let the next check take its turn first; then read the state it guards.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)rig.updater->canCheckForUpdates();
        // Reached only if reading the state returned, so a false value at the end means that the
        // observer never got through.
        readable = true;
    });
    ASSERT_TRUE(rig.updater->checkForUpdates());
    ending.get_future().wait();
    starting.set_value();
    // Runs while the observer is still inside its call. If the updater held a lock while telling
    // observers, this call and the observer's read could block each other.
    EXPECT_TRUE(rig.updater->checkForUpdates());
    rig.updater->waitUntilIdle();
    EXPECT_TRUE(readable);
    EXPECT_EQ(rig.seen().size(), 2u);
}

TEST(ShellSoftwareUpdater, AChangePostedAfterTheUpdaterIsGoneDoesNothing) {
    // Declared outside the block, as is the counter, so that both outlive the rig and the posted
    // change can run after the updater is gone.
    ManualMainExecutor main;
    ShellUpdaterRigOptions options;
    options.changesOn = &main;
    int changes = 0;
    {
        ShellUpdaterRig rig(options);
        rig.updater->observation().addObserver([&] { ++changes; });
        rig.updater->setAutomaticallyChecksForUpdates(true);
    }
    // The one posted change is still taken from the queue and run, but it must find the updater
    // gone and call no observer.
    EXPECT_EQ(main.drain(), 1);
    EXPECT_EQ(changes, 0);
}

TEST(ShellSoftwareUpdater, LastCheckText) {
    const SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
    EXPECT_EQ(SoftwareUpdater::lastCheckText(std::nullopt, now), "Never checked");
    EXPECT_EQ(SoftwareUpdater::lastCheckText(now - std::chrono::minutes(5), now), "Checked 5 minutes ago");
    EXPECT_EQ(SoftwareUpdater::lastCheckText(now - std::chrono::hours(1), now), "Checked 1 hour ago");
    // Whole days, rounded down: 50 hours are two days and two hours. The case above covers the
    // singular "1 hour".
    EXPECT_EQ(SoftwareUpdater::lastCheckText(now - std::chrono::hours(50), now), "Checked 2 days ago");
}

}  // namespace
}  // namespace corvane

#include <QAbstractButton>
#include <QTest>

#include <QMainWindow>
#include <QMenuBar>

#include "app/testing/AppStateHarness.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/SettingRow.hpp"
#include "ui/shell/SoftwareUpdateSection.hpp"

namespace corvane {
namespace {

// The host appears in the running caption alone; the other states are given "x" and must leave it
// out. The unsigned state is passed a real check date and still reads as unavailable, so the state
// comes before the date.
TEST(ShellUpdateWording, CaptionAndFigurePerState) {
    EXPECT_EQ(softwareUpdateCaption(SoftwareUpdaterState::running, "updates.example.org"),
              "Corvane asks updates.example.org once a day whether a newer signed build exists. Nothing about this "
              "computer or your conversations is sent.");
    EXPECT_EQ(softwareUpdateCaption(SoftwareUpdaterState::unsignedBuild, "x"),
              "This build carries no update-signing key, so it cannot verify a downloaded update. Updates are "
              "disabled.");
    EXPECT_EQ(softwareUpdateCaption(SoftwareUpdaterState::notThisLaunch, "x"),
              "Updates are disabled in this launch mode so a review build cannot change the installed app.");
    const SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
    EXPECT_EQ(softwareUpdateFigure(SoftwareUpdaterState::unsignedBuild, now, now), "Unavailable in this build");
    EXPECT_EQ(softwareUpdateFigure(SoftwareUpdaterState::running, std::nullopt, now), "Never checked");
}

TEST(ShellUpdateSection, SwitchWritesThroughAndInertBuildsDisableBoth) {
    ShellUpdaterRig rig;
    SoftwareUpdateSection section(*rig.updater, "127.0.0.1");
    EXPECT_TRUE(section.automaticSwitch()->isEnabled());
    EXPECT_FALSE(section.automaticSwitch()->isChecked());
    QTest::mouseClick(section.automaticSwitch(), Qt::LeftButton);
    EXPECT_TRUE(rig.updater->automaticallyChecksForUpdates());
    // The click has to reach the updater and leave the switch showing the same value, so both ends
    // are tested.
    EXPECT_TRUE(section.automaticSwitch()->isChecked());
    EXPECT_TRUE(section.checkNow()->isEnabled());
    EXPECT_EQ(section.figure()->text(), QStringLiteral("Never checked"));

    // A second rig in review mode. Its updater is inert, so both controls are off and the figure
    // does not say "Never checked", although no check was made.
    ShellUpdaterRig review(true);
    SoftwareUpdateSection inert(*review.updater, "127.0.0.1");
    EXPECT_FALSE(inert.automaticSwitch()->isEnabled());
    EXPECT_FALSE(inert.checkNow()->isEnabled());
    EXPECT_EQ(inert.figure()->text(), QStringLiteral("Unavailable in this build"));
}

TEST(ShellUpdateSection, CheckNowComesBackWithTheDateWhenTheCheckEnds) {
    ManualMainExecutor main;
    ShellUpdaterRigOptions options;
    // The check ends on another thread, while widgets may be touched only on the GUI thread. With
    // this executor the change waits until the test pumps it here.
    options.changesOn = &main;
    ShellUpdaterRig rig(options);
    rig.serveSigned("0.1");
    SoftwareUpdateSection section(*rig.updater, "127.0.0.1");
    QTest::mouseClick(section.checkNow(), Qt::LeftButton);
    // The button is already off before the test pumps the executor, so a quick second click finds
    // it disabled.
    EXPECT_FALSE(section.checkNow()->isEnabled()) << "no second check while one runs";
    rig.updater->waitUntilIdle();
    // Waiting for the check is not enough: the button comes back once the posted change has run on
    // this thread.
    ASSERT_TRUE(main.pumpUntil([&] { return section.checkNow()->isEnabled(); }));
    EXPECT_NE(section.figure()->text(), QStringLiteral("Never checked"));
}

TEST(ShellUpdateMenu, CheckForUpdatesIsOffWhileACheckRunsAndComesBackAfter) {
    testing::AppStateHarness harness;
    harness.make();
    ShellUpdaterRigOptions options;
    // The updater and the rest of the app state share the harness's executor, so pumping that one
    // also delivers the updater's changes to the menu.
    options.changesOn = &harness.main;
    ShellUpdaterRig rig(options);
    rig.serveSigned("0.1");
    std::promise<void> release;
    // Keeps the check open until release, so the action is tested while a check is certain to be
    // running rather than in a race with a fast server.
    rig.server.holdRequests(release.get_future().share());
    QMainWindow window;
    // Takes the updater as a plain pointer. The rig is declared earlier and so outlives the
    // commands.
    CorvaneCommands commands(harness.model, rig.updater.get(), window.menuBar(), &window, {});
    EXPECT_TRUE(commands.checkForUpdates()->isEnabled());
    EXPECT_NE(commands.checkForUpdates()->toolTip(),
              QStringLiteral("This build has no update feed, so updates are disabled."));

    commands.checkForUpdates()->trigger();
    EXPECT_FALSE(commands.checkForUpdates()->isEnabled());
    commands.checkForUpdates()->trigger();  // disabled: nothing starts
    release.set_value();
    rig.updater->waitUntilIdle();
    ASSERT_TRUE(harness.main.pumpUntil([&] { return commands.checkForUpdates()->isEnabled(); }));
    EXPECT_EQ(rig.seen().size(), 1u);
    // Two requests are one feed and one signature, which shows that the second trigger sent
    // nothing.
    EXPECT_EQ(rig.server.requests(), 2);
}

}  // namespace
}  // namespace corvane
