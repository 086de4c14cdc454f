/*
 * Checks how the outcome of a verification becomes a desktop notification and how a click on one
 * leads back to the app. An in-memory center keeps the posted requests and permission questions,
 * and a hand-driven main executor lets a test decide when a click's queued work runs. The later
 * tests connect the announcer to the installed-copies model, where a run posts only while the app
 * is not frontmost.
 */
#include <gtest/gtest.h>

#include "app/notifications/InMemoryNotificationCenter.hpp"
#include "app/notifications/UserNotificationAnnouncer.hpp"
#include "app/testing/InstalledCopyHarness.hpp"

namespace corvane {
namespace {

using testing::InstalledCopyHarness;

// Member order matters: the announcer is made from center and main, so both must be declared
// before it, and it is destroyed before them.
struct AnnouncerSetup {
    ManualMainExecutor main;
    std::shared_ptr<InMemoryNotificationCenter> center = std::make_shared<InMemoryNotificationCenter>();
    std::shared_ptr<UserNotificationAnnouncer> announcer = UserNotificationAnnouncer::make(center, main);
    int opened = 0;
};

NotificationResponse announcerClick(std::map<std::string, nlohmann::json> userInfo) {
    NotificationResponse response;
    response.request.identifier = "corvane.verification.X";
    response.request.content.userInfo = std::move(userInfo);
    return response;
}

TEST(UserNotificationAnnouncer, EachAnnouncementIsItsOwnNotificationOpeningTheModelsSettings) {
    AnnouncerSetup setup;
    setup.announcer->announce({"/media/models/a", "Model A verified", "Every file matched.", false});
    // Same folder as the first announcement, so the test shows that a later result does not reuse
    // the earlier identifier and replace its notification.
    setup.announcer->announce({"/media/models/a", "Model A was not verified", "a file is missing", true});
    const auto requests = setup.center->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].identifier, requests[1].identifier);
    for (const auto& request : requests) {
        ASSERT_TRUE(request.identifier.starts_with("corvane.verification.")) << request.identifier;
        const auto uuid = Uuid::parse(request.identifier.substr(std::string("corvane.verification.").size()));
        ASSERT_TRUE(uuid) << request.identifier;
        // Parsing alone could accept another spelling of the UUID; comparing with text() also
        // requires the suffix to be in the form Uuid itself writes.
        EXPECT_EQ(uuid->text(), request.identifier.substr(std::string("corvane.verification.").size()));
        EXPECT_EQ(request.content.categoryIdentifier, "corvane.verification");
        EXPECT_TRUE(request.content.defaultSound);
        EXPECT_EQ(request.content.userInfo,
                  (std::map<std::string, nlohmann::json>{{"corvane.settingsSection", "Models"}}));
    }
    EXPECT_EQ(requests[0].content.title, "Model A verified");
    EXPECT_EQ(requests[0].content.body, "Every file matched.");
    EXPECT_EQ(requests[1].content.title, "Model A was not verified");
    EXPECT_TRUE(setup.announcer->willPresent(requests[0]).empty());
}

TEST(UserNotificationAnnouncer, OnlyAModelsClickOpensTheSettingsButEveryClickCompletes) {
    // The section must be present under the exact key, be a string and equal Models in that case.
    // The numeric 7 checks that a value of another JSON type is turned down without an exception
    // that would skip the completion.
    const struct {
        const char* name;
        std::map<std::string, nlohmann::json> userInfo;
        int opened;
    } cases[] = {
        {"Models", {{"corvane.settingsSection", "Models"}}, 1},
        {"no section", {{"other", "Models"}}, 0},
        {"another section", {{"corvane.settingsSection", "Storage"}}, 0},
        {"lower-case value", {{"corvane.settingsSection", "models"}}, 0},
        {"not a string", {{"corvane.settingsSection", 7}}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        AnnouncerSetup setup;
        setup.announcer->setOnOpenModels([&setup] { ++setup.opened; });
        int completed = 0;
        // Starts at -1, a value that opened never takes, so a completion that did not run cannot
        // pass for one that saw 0.
        int openedAtCompletion = -1;
        setup.announcer->didReceive(announcerClick(c.userInfo), [&] {
            ++completed;
            openedAtCompletion = setup.opened;
        });
        // The click's work waits on the main executor; the counts are read only after it has been
        // drained.
        setup.main.drain();
        EXPECT_EQ(setup.opened, c.opened) << c.name;
        EXPECT_EQ(completed, 1) << c.name;
        EXPECT_EQ(openedAtCompletion, c.opened) << c.name << ": the completion runs last";
    }
}

TEST(UserNotificationAnnouncer, AClickAfterTheStateIsGoneDoesNothingButCompletes) {
    AnnouncerSetup setup;
    struct State {
        int opened = 0;
    };
    auto state = std::make_shared<State>();
    // The action holds the state weakly, so registering it does not keep the state alive. After
    // the reset below, lock() gives null and the click changes nothing.
    setup.announcer->setOnOpenModels([weak = std::weak_ptr<State>(state)] {
        if (const auto alive = weak.lock()) ++alive->opened;
    });
    std::weak_ptr<State> watch = state;
    state.reset();
    int completed = 0;
    setup.announcer->didReceive(announcerClick({{"corvane.settingsSection", "Models"}}), [&] { ++completed; });
    setup.main.drain();
    // Shows that neither the announcer nor the queued click kept the state alive through a strong
    // reference.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(completed, 1);

    // Without an action, or with the announcer itself gone, a click only completes.
    setup.announcer->setOnOpenModels(nullptr);
    setup.announcer->didReceive(announcerClick({{"corvane.settingsSection", "Models"}}), [&] { ++completed; });
    setup.main.drain();
    EXPECT_EQ(completed, 2);
    // Moves the setup's reference into a local, so that the reset below drops the last one the
    // test holds.
    auto announcer = std::move(setup.announcer);
    announcer->setOnOpenModels([&] { ADD_FAILURE() << "the released announcer opened the settings"; });
    announcer->didReceive(announcerClick({{"corvane.settingsSection", "Models"}}), [&] { ++completed; });
    // The reset comes between the click and the drain, so the queued work finds the announcer
    // gone. The completion must still run, which means it cannot depend on the announcer being
    // alive.
    announcer.reset();
    setup.main.drain();
    EXPECT_EQ(completed, 3);
}

TEST(UserNotificationAnnouncer, AuthorizationIsAskedOnceAtTheFirstVerification) {
    InstalledCopyHarness harness;
    auto center = std::make_shared<InMemoryNotificationCenter>();
    auto announcer = UserNotificationAnnouncer::make(center, harness.main);
    auto work = std::make_shared<UnsuspendedVerificationWork>();
    bool frontmost = true;
    std::vector<bool> runningDuringPass;
    // The frontmost query reads the local variable by reference, so the loop below can move the
    // app between foreground and background from run to run.
    harness.models->setVerificationDesktop(announcer, work, [&] { return frontmost; });
    harness.models->setVerificationOperation(
        [&work, &runningDuringPass](const DiscoveredArtifact& copy, const ArtifactVerificationRequest&,
                                    const std::shared_ptr<const ArtifactVerificationRoot>&,
                                    ArtifactVerificationResumption, const ArtifactVerificationProgressHandler&,
                                    const CancellationToken&) {
            // Sampled inside the operation: the mark has to be set before the pass starts. The
            // check after settle() shows it is cleared again afterwards.
            runningDuringPass.push_back(work->isRunning);
            VerificationReport report;
            report.model = copy.model.value_or(ModelID{});
            report.depth = VerificationDepth::digestEverything;
            report.checkedAt = SystemTime(std::chrono::seconds(1'800'000'000));
            report.ok = {"a.bin", "b.bin"};
            return report;
        });

    // A launch that verifies nothing never asks.
    harness.models->rescan();
    harness.settle();
    // Checked after a rescan has settled, so neither making the announcer nor finding copies may
    // ask for permission; only starting a verification does.
    EXPECT_TRUE(center->authorizationQuestions().empty());
    EXPECT_FALSE(announcer->didRequestAuthorization);
    EXPECT_FALSE(work->isRunning);

    const struct {
        const char* name;
        bool frontmost;
        // A running total, not a count per run: it goes 1, 1, 2 because the second run ends while
        // the app is frontmost and posts nothing.
        std::size_t posted;
    } runs[] = {
        {"first run, in the background", false, 1},
        {"second run, frontmost: nothing is posted or kept", true, 1},
        {"third run, in the background", false, 2},
    };
    for (const auto& run : runs) {
        frontmost = run.frontmost;
        harness.models->startVerification(harness.copy, {ArtifactVerificationRequest::Full{}},
                                          ArtifactVerificationResumption::resumeIfPossible);
        harness.settle();
        EXPECT_FALSE(work->isRunning) << run.name;
        // One question stays the full list through all three runs, so permission is asked at the
        // first and not repeated.
        EXPECT_EQ(center->authorizationQuestions(),
                  (std::vector<InMemoryNotificationCenter::AuthorizationQuestion>{{true, true}}))
            << run.name;
        EXPECT_EQ(center->requests().size(), run.posted) << run.name;
        // Nothing may wait for later either: an announcement held back in the frontmost run would
        // otherwise surface in the third and make the total 3.
        EXPECT_FALSE(harness.models->pendingAnnouncement()) << run.name;
    }
    EXPECT_EQ(runningDuringPass, (std::vector<bool>{true, true, true}));
    const auto requests = center->requests();
    EXPECT_NE(requests[0].identifier, requests[1].identifier);
    EXPECT_TRUE(announcer->didRequestAuthorization);
}

TEST(UserNotificationAnnouncer, UnsuspendedWorkOnlyMarksARunningVerification) {
    UnsuspendedVerificationWork work;
    EXPECT_FALSE(work.isRunning);
    // The refusal is empty before, and after, a begin and end pair: this implementation has no
    // system service that could turn the work down.
    EXPECT_FALSE(work.refusal);
    work.begin("Verifying Model", "Digesting 1.50 kB");
    EXPECT_TRUE(work.isRunning);
    work.end();
    EXPECT_FALSE(work.isRunning);
    EXPECT_FALSE(work.refusal);
}

}  // namespace
}  // namespace corvane
