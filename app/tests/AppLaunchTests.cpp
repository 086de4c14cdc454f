/*
 * Launches the state object through AppLaunchHarness and checks what the launch leaves behind: the
 * catalog in force, the download and chat folders, the stored defaults, the first destination and
 * the optional device probe. A live test first shapes the harness (environment variables, user
 * defaults, files on disk), because launch() reads these as it runs. Work that the launch queues
 * runs in harness.settle(), and harness.steps records the order of both phases. The argument suite
 * applies its options to an already built state from AppStateHarness, while the test-host and
 * limits checks mostly call static AppModel functions without a launch.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/state/CatalogEntries.hpp"
#include "app/testing/AppLaunchHarness.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "conversations/documents/ConversationJSON.hpp"

namespace corvane {
namespace {

using testing::AppLaunchHarness;
using testing::AppStateHarness;

TEST(AppLaunchLive, AFreshMachineUsesThePinnedBuiltInCatalogAndStartsEveryStep) {
    AppLaunchHarness harness;
    auto model = harness.launch();
    // The expected value goes through pinnedOnly too, so a model which that call drops from the
    // built-in catalog must also be absent from the state.
    EXPECT_EQ(model->snapshot.get(), pinnedOnly(bundledCatalogSnapshot()));
    EXPECT_EQ(model->publishedModelsOrigin.get(), ModelCatalogSnapshot::Origin::bundled);
    EXPECT_TRUE(std::filesystem::is_directory(harness.dataFolder() + "/DownloadJobs"));
    EXPECT_FALSE(model->downloadSetupError.get());
    EXPECT_TRUE(model->restoresPersistedDownloads());
    EXPECT_TRUE(model->persistsDefaults());
    EXPECT_TRUE(model->allowsLiveCatalogRefresh());
    EXPECT_FALSE(model->launchRefusal());
    EXPECT_TRUE(model->conversationStore().isPersistent());
    EXPECT_EQ(model->conversationStore().directory(), harness.dataFolder() + "/Conversations");
    EXPECT_FALSE(model->conversationStorageError.get());
    // These two checks chain the counts: one entry for each model of the snapshot, and one
    // download draft for each entry.
    EXPECT_EQ(model->entries.get().size(), model->snapshot.get().models.size());
    EXPECT_EQ(model->downloadDrafts.get().size(), model->entries.get().size());
    ASSERT_TRUE(harness.delegate);
    // The synchronous steps ran during the launch; the two tasks run afterwards, in order.
    EXPECT_EQ(harness.steps, (std::vector<std::string>{"qwen4", "first chat"}));
    harness.settle();
    // The whole vector is compared, so an extra, missing or swapped step fails. Before settle()
    // the list held just the first two names; the restore of downloads has to come ahead of the
    // published refresh.
    EXPECT_EQ(harness.steps, (std::vector<std::string>{"qwen4", "first chat", "restore", "published"}));
    EXPECT_EQ(model->destination.get(), AppModel::Destination::chats());
}

TEST(AppLaunchLive, ASavedCatalogIsUsedAsCachedAndNoPublishedRefreshStarts) {
    AppLaunchHarness harness;
    ModelCatalogSnapshot saved = pinnedOnly(bundledCatalogSnapshot());
    // The catalog is stored as live but has to come back as cached, so the launch must set the
    // origin itself instead of trusting the stored one.
    saved.origin = ModelCatalogSnapshot::Origin::live;
    // A chosen time that must come back unchanged, which ties the snapshot in force to this stored
    // file.
    saved.generatedAt = SystemTime(std::chrono::seconds(1'850'000'000));
    // No launch has run yet in this harness, so the folder of the cache file has to be made before
    // the store.
    std::filesystem::create_directories(std::filesystem::path(harness.cacheFile()).parent_path());
    FileCatalogCache(harness.cacheFile()).store(saved);

    auto model = harness.launch();
    // The queue must be drained before the steps are counted. "published" is recorded by a queued
    // task, so without this call the count would be zero even if a refresh had been scheduled.
    harness.settle();
    EXPECT_EQ(model->snapshot.get().origin, ModelCatalogSnapshot::Origin::cached);
    EXPECT_EQ(model->snapshot.get().generatedAt, saved.generatedAt);
    // The load counts as complete although no refresh ran, since the cached catalog stands in for
    // its result.
    EXPECT_TRUE(model->hasCompletedPublishedModelLoad.get());
    EXPECT_EQ(std::count(harness.steps.begin(), harness.steps.end(), "published"), 0);
}

TEST(AppLaunchLive, TheRetiredDestinationLocationIsForgotten) {
    AppLaunchHarness harness;
    TemporaryFolder folder;
    auto environment = harness.environment();
    // This storage writes to the same user defaults that the launch reads later, so the remembered
    // location looks like one left by an earlier run.
    AppModel::makeLiveStorage(harness.userDefaults, environment.environment)
        ->rememberLocation(folder.path(), StorageKey{"download-destination"});
    // Counts keys by substring, not by equality, so the name is found whatever the storage puts
    // before or after it in the key.
    const auto mentions = [&] {
        int count = 0;
        for (const std::string& key : harness.userDefaults->keys()) {
            if (key.find("download-destination") != std::string::npos) ++count;
        }
        return count;
    };
    // Guards the final check: if nothing had been stored, a count of zero after the launch would
    // prove nothing.
    ASSERT_GT(mentions(), 0);
    // No settle() follows, so the key has to be gone by the time launch() returns.
    harness.launch();
    EXPECT_EQ(mentions(), 0);
}

TEST(AppLaunchLive, AnUnusableDataFolderGivesStandByDownloadsAndAThrowAwayChatStore) {
    AppLaunchHarness harness;
    // A file where the data folder should be.
    std::ofstream(harness.home.path() + "/data") << "file";
    auto model = harness.launch();
    harness.settle();
    // Has to be an ASSERT, because the message comparison below dereferences this optional.
    ASSERT_TRUE(model->downloadSetupError.get());
    EXPECT_FALSE(model->restoresPersistedDownloads());
    EXPECT_FALSE(model->isRecoveringDownloads.get());
    EXPECT_FALSE(model->downloadStateStore());
    // The first call that throws ends the block, so the failure is recorded only when both
    // requests go through.
    try {
        model->downloadManager()->jobs();
        model->downloadManager()->pause(DownloadJobID::random());
        ADD_FAILURE() << "the stand-by manager accepted a request";
    } catch (const std::exception& error) {
        // The manager repeats the setup error behind a fixed prefix: a setup error of "x" would
        // have to read "downloads are unavailable: x".
        EXPECT_EQ(std::string(error.what()), "downloads are unavailable: " + *model->downloadSetupError.get());
    }
    EXPECT_FALSE(model->conversationStore().isPersistent());
    ASSERT_TRUE(model->conversationStorageError.get());
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // The reason after the colon is left open.
    EXPECT_EQ(model->conversationStorageError.get()->rfind(
                  "Conversation storage could not be opened; chats from this launch will not be saved: ", 0),
              0u);
}

TEST(AppLaunchLive, ARelativeDataVariableFallsBackToTheHomeFolder) {
    AppLaunchHarness harness;
    // The value has no leading slash. It must be treated as if it were unset, otherwise the data
    // would land in a folder that depends on the working directory.
    harness.variables["XDG_DATA_HOME"] = "relative/data";
    auto model = harness.launch();
    const std::string data = harness.home.path() + "/home/.local/share/oxel.tavernicolan.corvane";
    EXPECT_TRUE(std::filesystem::is_directory(data + "/DownloadJobs"));
    EXPECT_EQ(model->conversationStore().directory(), data + "/Conversations");
    EXPECT_FALSE(model->downloadSetupError.get());
}

TEST(AppLaunchLive, TheDeviceProbeIsPrintedOnceWhenAsked) {
    AppLaunchHarness harness;
    harness.launch({"corvane", "-CorvaneDeviceProbe", "YES"});
    const std::string printed = harness.probeOutput.str();
    EXPECT_EQ(printed.rfind("[DeviceProbe] ", 0), 0u);
    // The previous check found the tag at index 0; searching from index 1 would find a second one,
    // so npos means a single print.
    EXPECT_EQ(printed.find("[DeviceProbe] ", 1), std::string::npos);

    // A second harness has its own probeOutput, so the text printed by the first launch can't mix
    // with this check.
    AppLaunchHarness quiet;
    quiet.launch({"corvane", "-CorvaneDeviceProbe", "NO"});
    EXPECT_EQ(quiet.probeOutput.str(), "");
}

struct AppLaunchCodedCase {
    const char* name;
    // Three states: nullopt leaves the key unwritten, while false and true are stored. A missing
    // key and a stored false must both leave the runtime unbound.
    std::optional<bool> setting;
    bool bound;
};

// GoogleTest finds this overload through the namespace of the argument and prints the case name on
// failure; without it the parameter would be shown as raw bytes.
void PrintTo(const AppLaunchCodedCase& test, std::ostream* out) { *out << test.name; }

class AppLaunchCodedSetting : public ::testing::TestWithParam<AppLaunchCodedCase> {};

TEST_P(AppLaunchCodedSetting, BindsTheCodedK3OnlyWhenSet) {
    AppLaunchHarness harness;
    if (GetParam().setting) harness.userDefaults->setBool(AppModel::codedK3DevelopmentKey, *GetParam().setting);
    auto model = harness.launch();
    // The development object and the entry in the runtime table have to agree: both present for
    // "On", both absent for the other two cases. Qwen4 is expected in all three.
    EXPECT_EQ(static_cast<bool>(model->codedDevelopment()), GetParam().bound);
    EXPECT_EQ(model->runtimes().runtime(ModelID::kimiK3Coded) != nullptr, GetParam().bound);
    EXPECT_TRUE(model->qwen4());
}

INSTANTIATE_TEST_SUITE_P(Settings, AppLaunchCodedSetting,
                         ::testing::Values(AppLaunchCodedCase{"Absent", std::nullopt, false},
                                           AppLaunchCodedCase{"Off", false, false},
                                           AppLaunchCodedCase{"On", true, true}),
                         [](const ::testing::TestParamInfo<AppLaunchCodedCase>& info) {
                             // The name becomes the last part of the test name, for example
                             // BindsTheCodedK3OnlyWhenSet/On. GoogleTest requires such names to be
                             // unique within the suite and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST(AppLaunchLive, AStoredChatIsShownFirstAndNoFirstChatIsMade) {
    AppLaunchHarness harness;
    Conversation older;
    older.id = Uuid::random();
    older.updatedAt = SystemTime(std::chrono::seconds(1'800'000'000));
    // Copying first leaves the identifier and the date as the only differences, so the date,
    // 1'800'003'600 against 1'800'000'000 seconds, is what marks the newer chat.
    Conversation newer = older;
    newer.id = Uuid::random();
    newer.updatedAt = older.updatedAt + std::chrono::hours(1);
    // Opens the same folder that the launch will use, so both chats must be saved before launch()
    // is called.
    ConversationStore store(harness.dataFolder() + "/Conversations", systemFileAccess(), true);
    store.save(older);
    store.save(newer);
    auto model = harness.launch();
    // Read without settle(): the opening chat is chosen during the launch itself, at the stage
    // where "first chat" would otherwise be recorded.
    EXPECT_EQ(model->destination.get(), AppModel::Destination::conversation(newer.id));
    EXPECT_EQ(std::count(harness.steps.begin(), harness.steps.end(), "first chat"), 0);
}

TEST(AppLaunchLive, TheAnnouncerOpensTheModelsSettings) {
    AppLaunchHarness harness;
    auto model = harness.launch();
    // The delegate is dereferenced below, so the test has to stop here if the launch installed
    // none.
    ASSERT_TRUE(harness.delegate);
    NotificationResponse response;
    response.request.content.userInfo[std::string(UserNotificationAnnouncer::settingsSectionKey)] = "Models";
    harness.delegate->didReceive(response, [] {});
    harness.settle();
    EXPECT_EQ(model->destination.get(), AppModel::Destination::settings());
    EXPECT_EQ(model->settingsSection.get(), AppModel::SettingsSection::models);
}

struct AppLaunchArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<AppModel::ConversationPanel> panelBefore;
    AppModel::Destination destination;
    // nullopt here means that the section is not checked at all, unlike the panel below, where
    // nullopt is a real expectation: the panel must be closed.
    std::optional<AppModel::SettingsSection> section;
    std::optional<AppModel::ConversationPanel> panel;
};

void PrintTo(const AppLaunchArgumentsCase& test, std::ostream* out) { *out << test.name; }

class AppLaunchArguments : public ::testing::TestWithParam<AppLaunchArgumentsCase> {};

TEST_P(AppLaunchArguments, MoveTheWindowAsAsked) {
    const AppLaunchArgumentsCase& test = GetParam();
    AppStateHarness harness;
    auto model = harness.make();
    // The earlier panel separates "left alone" from "closed": both NoOptions and
    // PanelOtherWordCloses begin with instruments, and just the second one ends without a panel.
    model->setConversationPanel(test.panelBefore);
    model->applyLaunchArguments(test.arguments);
    EXPECT_EQ(model->destination.get(), test.destination);
    if (test.section) {
        EXPECT_EQ(model->settingsSection.get(), *test.section);
    }
    EXPECT_EQ(model->conversationPanel.get(), test.panel);
}

using Panel = AppModel::ConversationPanel;
using Section = AppModel::SettingsSection;
using Destination = AppModel::Destination;

// Words match in any letter case, and an unknown start word leaves the chats in place, whereas an
// unknown panel word closes the panel. An option name in the value position is not taken as a
// value: "-CorvaneStart -CorvanePanel" changes nothing. With repeated options the last one wins,
// so Models followed by Storage ends in the storage section, and Instruments followed by Chat
// settings ends in the chat settings.
INSTANTIATE_TEST_SUITE_P(
    Options, AppLaunchArguments,
    ::testing::Values(
        AppLaunchArgumentsCase{
            "NoOptions", {"corvane"}, Panel::instruments, Destination::chats(), std::nullopt, Panel::instruments},
        AppLaunchArgumentsCase{"StartChatsAnyCase",
                               {"corvane", "-CorvaneStart", "cHaTs"},
                               std::nullopt,
                               Destination::chats(),
                               std::nullopt,
                               std::nullopt},
        AppLaunchArgumentsCase{"StartModels",
                               {"corvane", "-CorvaneStart", "Models"},
                               std::nullopt,
                               Destination::settings(),
                               Section::models,
                               std::nullopt},
        AppLaunchArgumentsCase{"StartLowerCaseAbout",
                               {"corvane", "-CorvaneStart", "about"},
                               std::nullopt,
                               Destination::settings(),
                               Section::about,
                               std::nullopt},
        AppLaunchArgumentsCase{"StartFollowedByAnOption",
                               {"corvane", "-CorvaneStart", "-CorvanePanel"},
                               std::nullopt,
                               Destination::chats(),
                               std::nullopt,
                               std::nullopt},
        AppLaunchArgumentsCase{"StartUnknownWord",
                               {"corvane", "-CorvaneStart", "Elsewhere"},
                               std::nullopt,
                               Destination::chats(),
                               std::nullopt,
                               std::nullopt},
        AppLaunchArgumentsCase{"PanelInstruments",
                               {"corvane", "-CorvanePanel", "instruments"},
                               std::nullopt,
                               Destination::chats(),
                               std::nullopt,
                               Panel::instruments},
        AppLaunchArgumentsCase{"PanelChatSettings",
                               {"corvane", "-CorvanePanel", "chat settings"},
                               std::nullopt,
                               Destination::chats(),
                               std::nullopt,
                               Panel::chatSettings},
        AppLaunchArgumentsCase{"PanelOtherWordCloses",
                               {"corvane", "-CorvanePanel", "none"},
                               Panel::instruments,
                               Destination::chats(),
                               std::nullopt,
                               std::nullopt},
        AppLaunchArgumentsCase{"LastOccurrenceCounts",
                               {"corvane", "-CorvaneStart", "Models", "-CorvaneStart", "Storage", "-CorvanePanel",
                                "Instruments", "-CorvanePanel", "Chat settings"},
                               std::nullopt,
                               Destination::settings(),
                               Section::storage,
                               Panel::chatSettings}),
    [](const ::testing::TestParamInfo<AppLaunchArgumentsCase>& info) { return std::string(info.param.name); });

struct AppLaunchHostCase {
    const char* name;
    std::map<std::string, std::string> variables;
    bool testHost;
};

void PrintTo(const AppLaunchHostCase& test, std::ostream* out) { *out << test.name; }

class AppLaunchTestHost : public ::testing::TestWithParam<AppLaunchHostCase> {};

TEST_P(AppLaunchTestHost, IsRecognisedByEitherVariable) {
    const auto variables = GetParam().variables;
    const EnvironmentLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
        // A missing name gives nullopt, while a name that is present gives its text as it stands,
        // so the caller can tell the two apart.
        auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(AppModel::runsAsTestHost(lookup), GetParam().testHost);
}

// Each positive case sets just one of the two variables, which shows that either is enough alone;
// an unrelated variable such as HOME is not.
INSTANTIATE_TEST_SUITE_P(
    Environments, AppLaunchTestHost,
    ::testing::Values(AppLaunchHostCase{"Empty", {}, false},
                      AppLaunchHostCase{"OtherVariables", {{"HOME", "/home/u"}}, false},
                      AppLaunchHostCase{"ConfigurationPathEmptyValue", {{"XCTestConfigurationFilePath", ""}}, true},
                      AppLaunchHostCase{"BundlePath", {{"XCTestBundlePath", "/tests"}}, true}),
    [](const ::testing::TestParamInfo<AppLaunchHostCase>& info) { return std::string(info.param.name); });

TEST(AppLaunchLimits, ATestHostGetsTheFixedFigures) {
    // Passing true asks for the figures of a test host. They are compared exactly, so they must
    // not vary with the machine that runs the tests; the first one is also the residency ceiling
    // expected by the AppModelBudgets test.
    const GPUResidencyLimits limits = AppModel::processGPUResidencyLimits(true);
    EXPECT_EQ(limits.recommendedWorkingSetBytes, std::optional<std::uint64_t>(26'800'603'136ull));
    EXPECT_EQ(limits.mlxMemoryLimitBytes, std::optional<std::uint64_t>(40'200'904'704ull));
    EXPECT_EQ(limits.maximumBufferBytes, std::optional<std::uint64_t>(20'100'448'256ull));
}

TEST(AppLaunchLive, ATestHostLaunchGetsTheTestHostProfile) {
    AppLaunchHarness harness;
    // Set before launch(), which has to pick the device profile while it builds the state.
    harness.variables["XCTestBundlePath"] = "";
    auto model = harness.launch();
    EXPECT_EQ(model->device(), *AppModel::testHostDeviceProfile(true));
}

}  // namespace
}  // namespace corvane
