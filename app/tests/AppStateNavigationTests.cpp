/*
 * Drives a model built by the harness through navigation, lookups, download activity, volume
 * refreshes and download drafts, and checks the values it publishes. Tables cover navigation and
 * activity: a row changes a fresh model and the shared test body compares the result. The
 * remaining tests follow one model through several steps, where the order matters because later
 * calls depend on what earlier ones left behind. Harness arguments and storage contents that
 * should affect the start are set before make() is called.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/testing/AppStateHarness.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;
using Destination = AppModel::Destination;
using Section = AppModel::SettingsSection;

// The random ID keeps conversations distinct; both dates are the same, and the title keeps its
// default value, which the lookup test relies on to tell a copy apart.
Conversation navigationConversation(SystemTime updated) {
    Conversation conversation;
    conversation.id = Uuid::random();
    conversation.createdAt = updated;
    conversation.updatedAt = updated;
    return conversation;
}

// The row returns its expected destination instead of storing it, because the conversation's ID is
// random and known only once the test runs.
struct AppStateNavigationCase {
    const char* name;
    // Runs the requests against a state holding one conversation `shown`; returns the expected
    // destination.
    std::function<Destination(AppModel&, const Uuid& shown)> run;
};

void PrintTo(const AppStateNavigationCase& test, std::ostream* out) { *out << test.name; }

class AppStateNavigation : public ::testing::TestWithParam<AppStateNavigationCase> {};

TEST_P(AppStateNavigation, EndsWhereExpected) {
    AppStateHarness harness;
    auto model = harness.make();
    const Conversation shown = navigationConversation(harness.launchDate);
    // The list is filled before the row runs, since openConversation ignores an ID that is not in
    // it.
    model->conversations.set({shown});
    const Destination expected = GetParam().run(*model, shown.id);
    EXPECT_EQ(model->destination.get(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AppStateNavigation,
    ::testing::Values(AppStateNavigationCase{"SwitchingSectionsThenClosingReturnsToTheConversation",
                                             [](AppModel& m, const Uuid& id) {
                                                 m.openConversation(id);
                                                 m.openSettings(Section::models);
                                                 // Changing the section while settings are open must
                                                 // keep the return destination. If this call stored
                                                 // the current destination again, closing would lead
                                                 // back to settings instead of to the conversation.
                                                 m.openSettings(Section::general);
                                                 EXPECT_EQ(m.settingsSection.get(), Section::general);
                                                 m.closeSettings();
                                                 return Destination::conversation(id);
                                             }},
                      AppStateNavigationCase{"ClosingAfterTheConversationWasDeletedShowsTheChats",
                                             [](AppModel& m, const Uuid& id) {
                                                 m.openConversation(id);
                                                 m.openSettings(Section::models);
                                                 // Empties the list while settings are open, so the
                                                 // remembered return destination now names a
                                                 // conversation that is gone. Closing has to check it
                                                 // again and fall back to the chats.
                                                 m.conversations.set({});
                                                 m.closeSettings();
                                                 return Destination::chats();
                                             }},
                      AppStateNavigationCase{"SettingsEnteredFromTheChatsReturnThere",
                                             [](AppModel& m, const Uuid&) {
                                                 m.openSettings(Section::storage);
                                                 m.closeSettings();
                                                 return Destination::chats();
                                             }},
                      AppStateNavigationCase{"UnknownConversationLeavesTheDestination",
                                             [](AppModel& m, const Uuid& id) {
                                                 m.openConversation(id);
                                                 // A new random ID is not in the list, so the request
                                                 // changes nothing and the conversation opened before
                                                 // stays shown.
                                                 m.openConversation(Uuid::random());
                                                 return Destination::conversation(id);
                                             }},
                      AppStateNavigationCase{"OpeningSettingsShowsThem",
                                             [](AppModel& m, const Uuid&) {
                                                 m.openSettings(Section::about);
                                                 // The place to return to is recorded when settings
                                                 // open, not when they close.
                                                 EXPECT_EQ(m.settingsReturnDestination.get(), Destination::chats());
                                                 return Destination::settings();
                                             }}),
    [](const ::testing::TestParamInfo<AppStateNavigationCase>& info) { return std::string(info.param.name); });

TEST(AppStateNavigationNotices, ReopeningTheShownSectionNotifiesNobody) {
    AppStateHarness harness;
    auto model = harness.make();
    model->openSettings(Section::models);
    // Counted after the first opening, which may notify; the second one asks for the section
    // already shown and must add nothing.
    const auto before = model->observation().notificationCount();
    model->openSettings(Section::models);
    EXPECT_EQ(model->observation().notificationCount(), before);
}

TEST(AppStateQueries, ConversationLookupReturnsTheFirstWithTheID) {
    AppStateHarness harness;
    auto model = harness.make();
    Conversation first = navigationConversation(harness.launchDate);
    // The copy keeps the ID, so the list holds two entries with one ID and the title alone tells
    // which of them was found.
    Conversation twin = first;
    twin.title = "twin";
    model->conversations.set({first, twin});
    // Stops the test if nothing was found, because the next line dereferences the result.
    ASSERT_TRUE(model->conversation(first.id));
    EXPECT_EQ(model->conversation(first.id)->title, first.title);
    EXPECT_FALSE(model->conversation(Uuid::random()));
}

// One rule for download activity: whether the service restores saved jobs, an optional change to
// the model, and the expected answer. A null change tests the model just as it was made.
struct AppStateActivityCase {
    const char* name;
    bool restores;
    std::function<void(AppModel&)> set;
    bool expected;
};

void PrintTo(const AppStateActivityCase& test, std::ostream* out) { *out << test.name; }

class AppStateDownloadActivity : public ::testing::TestWithParam<AppStateActivityCase> {};

TEST_P(AppStateDownloadActivity, FollowsTheRules) {
    AppStateHarness harness;
    // Has to be set before make(), as the model takes its services from these arguments.
    harness.arguments.downloadServices.restoresPersistedJobs = GetParam().restores;
    auto model = harness.make();
    // The check is needed because calling an empty std::function throws.
    if (GetParam().set) GetParam().set(*model);
    EXPECT_EQ(model->hasDownloadActivity(), GetParam().expected);
}

// With restoring on, activity lasts until the restore is complete: it counts while the restore is
// due, even with the recovering flag off, and while it runs. The later rows turn restoring off, so
// the one thing they set is the sole reason for a true answer.
INSTANTIATE_TEST_SUITE_P(
    Rules, AppStateDownloadActivity,
    ::testing::Values(
        AppStateActivityCase{"NothingAtAll", false, nullptr, false},
        AppStateActivityCase{"RestoreDueBeforeItStarts", true, [](AppModel& m) { m.isRecoveringDownloads.set(false); },
                             true},
        AppStateActivityCase{"RestoreRunning", true, nullptr, true},
        AppStateActivityCase{"RestoreFinishedEmpty", true,
                             [](AppModel& m) {
                                 // Both flags are needed. Clearing just the recovering flag is the
                                 // state of the row where the restore is still due, which counts
                                 // as activity; marking it complete as well turns the answer to
                                 // false.
                                 m.isRecoveringDownloads.set(false);
                                 m.didCompleteDownloadRestore.set(true);
                             },
                             false},
        AppStateActivityCase{"SetupError", false, [](AppModel& m) { m.downloadSetupError.set("no folder"); }, true},
        AppStateActivityCase{"ServiceError", false, [](AppModel& m) { m.downloadServiceError.set("failed"); }, true},
        AppStateActivityCase{"RecoveryIssue", false,
                             [](AppModel& m) {
                                 // One unresolved recovery issue is enough, even though no job or
                                 // draft exists.
                                 m.downloadRecoveryIssues.set(
                                     {DownloadRecoveryIssue{DownloadJobID::random(), std::nullopt, "", "lost"}});
                             },
                             true},
        AppStateActivityCase{"TransferRowsListed", false,
                             [](AppModel& m) { m.setHasTransferRows([](const AppModel&) { return true; }); }, true}),
    [](const ::testing::TestParamInfo<AppStateActivityCase>& info) { return std::string(info.param.name); });

TEST(AppStateVolumes, AFailureEmptiesTheListAndASuccessClearsTheError) {
    AppStateHarness harness;
    VolumeDescriptor root;
    root.mountPath = "/";
    // Set before make(), because the model reads the volumes while it is being built: the size is
    // 1 without a refresh.
    harness.storage->volumes = {root};
    auto model = harness.make();
    EXPECT_EQ(model->volumes.get().size(), 1u);

    // With the failure set, the refresh must drop the volume read earlier rather than keep showing
    // it, so the list goes from 1 entry to 0 and the error carries the storage's text.
    harness.storage->volumeFailure = "mount table unreadable";
    model->refreshVolumes();
    EXPECT_TRUE(model->volumes.get().empty());
    EXPECT_EQ(model->volumeError.get(), std::optional<std::string>("mount table unreadable"));

    // The volume is still in the storage, so clearing the failure is enough for the next refresh
    // to bring the list back and remove the old error.
    harness.storage->volumeFailure.reset();
    model->refreshVolumes();
    EXPECT_EQ(model->volumes.get(), std::vector<VolumeDescriptor>{root});
    EXPECT_FALSE(model->volumeError.get());
}

TEST(AppStateDrafts, AModelGetsOneDraftAndNoneWhileItHasAJob) {
    AppStateHarness harness;
    // One model in the snapshot makes the new state start with one draft for it, before
    // ensureDownloadDraft is called.
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    auto model = harness.make();
    ASSERT_EQ(model->downloadDrafts.get().size(), 1u);
    const auto draft = model->downloadDrafts.get().at(ModelID::kimiK3);
    // Asking again while a draft exists must leave it as it is; a replacement would lose what the
    // user had set in it.
    model->ensureDownloadDraft(ModelID::kimiK3);
    EXPECT_EQ(model->downloadDrafts.get().at(ModelID::kimiK3), draft);

    // The draft becomes a job: no new draft is made for the model.
    model->downloadDrafts.edit([](auto& drafts) { drafts.clear(); });
    // The same draft is filed under a job ID, so the job belongs to the model whose draft was just
    // cleared. With the drafts empty, that job is what must stop the next call from making a new
    // one.
    model->downloadJobs.edit([&](auto& jobs) { jobs.emplace(DownloadJobID::random(), draft); });
    model->ensureDownloadDraft(ModelID::kimiK3);
    EXPECT_TRUE(model->downloadDrafts.get().empty());
}

}  // namespace
}  // namespace corvane
