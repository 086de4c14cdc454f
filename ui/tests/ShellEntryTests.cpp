// The application entry's launch over a temporary home: a review launch opens nothing of the user's;
// settings of the wrong types read as absent; thousands of saved chats open and fill the sidebar.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/testing/AppLaunchHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/chat/ConversationRow.hpp"
#include "ui/shell/CorvaneLaunch.hpp"
#include "ui/shell/LaunchDecision.hpp"
#include "ui/shell/SidebarView.hpp"

namespace corvane {
namespace {

// Runs the application's launch over a temporary home and checks what it leaves on disk, in the
// settings and in the returned updater and model. Settings, variables and saved chats are seeded
// before the launch, because the launch is what reads them. A saved window frame and a migration
// version number serve as markers: a normal launch removes the first and writes the second, while
// a refused launch leaves both as they were. The launched model is handed to the harness before it
// settles, and the assertions come after that.
std::vector<std::string> shellEntryTree(const std::string& root) {
    std::vector<std::string> paths;
    if (!std::filesystem::exists(root)) return paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) paths.push_back(entry.path());
    // Directory iteration has no defined order, so the paths are sorted to let two listings be
    // compared directly.
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct ShellEntryCase {
    const char* name;
    // Starts with the program name, as argv does.
    std::vector<std::string> arguments;
    std::map<std::string, std::string> extraVariables;
    bool refused;
};

class ShellEntryLaunch : public ::testing::TestWithParam<ShellEntryCase> {};

TEST_P(ShellEntryLaunch, RefusedLaunchesTouchNothingOfTheUsers) {
    testing::AppLaunchHarness harness;
    for (const auto& [name, value] : GetParam().extraVariables) harness.variables[name] = value;
    // A frame entry for the migration to remove. If it survives the launch, the migration did not
    // run.
    harness.userDefaults->setString("NSWindow Frame CorvaneApp.RootView-AppWindow-1", "frame");
    // Listed after the harness has set up its home and right before the launch, so a difference
    // can come only from the launch. Paths are compared, not file contents.
    const auto before = shellEntryTree(harness.home.path());
    CorvaneLaunch launch = launchCorvane(harness.environment(GetParam().arguments), {});
    harness.model = launch.model;
    harness.settle();
    EXPECT_EQ(launch.isReviewLaunch, GetParam().refused);
    EXPECT_EQ(launch.model->launchRefusal().has_value(), GetParam().refused);
    if (GetParam().refused) {
        EXPECT_EQ(launch.updater->state(), SoftwareUpdaterState::notThisLaunch);
        EXPECT_EQ(shellEntryTree(harness.home.path()), before);
        EXPECT_TRUE(harness.userDefaults->value("NSWindow Frame CorvaneApp.RootView-AppWindow-1").has_value());
        EXPECT_FALSE(harness.userDefaults->value(windowRestorationMigrationVersionKey).has_value());
    } else {
        EXPECT_EQ(launch.updater->state(), SoftwareUpdaterState::unsignedBuild);
        // The counterpart of the refused branch: the frame is gone and the version is stored as 1,
        // which shows that the markers do react when a launch is allowed to migrate.
        EXPECT_FALSE(harness.userDefaults->value("NSWindow Frame CorvaneApp.RootView-AppWindow-1").has_value());
        EXPECT_EQ(harness.userDefaults->integer(windowRestorationMigrationVersionKey), 1);
    }
}

// One refused row comes from a command-line option and the other from an environment variable
// alone, so both sources are covered beside the normal launch.
INSTANTIATE_TEST_SUITE_P(
    Launches, ShellEntryLaunch,
    ::testing::Values(ShellEntryCase{"ReviewPreviewOption", {"corvane", "-CorvaneReviewPreview", "YES"}, {}, true},
                      ShellEntryCase{"TestHostEmptyValue", {"corvane"}, {{"XCTestBundlePath", ""}}, true},
                      ShellEntryCase{"NormalLaunch", {"corvane"}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A 32-byte key of 'Z's: enough for the updater to run in the launch below.
constexpr const char* shellEntryKey = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";

struct ShellWrongTypeCase {
    const char* name;
    // Writes the bad values into the settings before the launch reads them.
    std::function<void(UserDefaults&)> seed;
};

class ShellEntryWrongTypes : public ::testing::TestWithParam<ShellWrongTypeCase> {};

// Settings written by another version or by hand: a value of another type reads as absent, so the
// migration runs once, automatic checks stay off and no last check is shown.
TEST_P(ShellEntryWrongTypes, ReadAsAbsent) {
    testing::AppLaunchHarness harness;
    harness.userDefaults->setString("NSWindow Frame CorvaneApp.RootView-AppWindow-1", "frame");
    GetParam().seed(*harness.userDefaults);
    CorvaneUpdateInputs update;
    // With a feed and a key the updater reaches the running state. The plain launch above stops at
    // unsignedBuild, where the checks on automatic updates would prove little.
    update.configuration =
        SoftwareUpdaterConfiguration{false, "https://updates.example.org/feed.json", shellEntryKey, "0.1"};
    CorvaneLaunch launch = launchCorvane(harness.environment(), std::move(update));
    harness.model = launch.model;
    harness.settle();
    EXPECT_FALSE(launch.isReviewLaunch);
    EXPECT_EQ(launch.updater->state(), SoftwareUpdaterState::running);
    // Has to be the number 1 even where the seed left text or a list under this key, so the launch
    // both ignored the old value and overwrote it.
    EXPECT_EQ(harness.userDefaults->integer(windowRestorationMigrationVersionKey), 1);
    EXPECT_FALSE(harness.userDefaults->value("NSWindow Frame CorvaneApp.RootView-AppWindow-1").has_value());
    EXPECT_FALSE(launch.updater->automaticallyChecksForUpdates());
    EXPECT_EQ(launch.updater->lastUpdateCheckDate(), std::nullopt);
    EXPECT_FALSE(launch.updater->checkIfDue(harness.now)) << "automatic checks are off";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ShellEntryWrongTypes,
    ::testing::Values(ShellWrongTypeCase{"TextWhereNumbersBelong",
                                         [](UserDefaults& d) {
                                             // If text were converted, "1" would look like a
                                             // finished migration and the frame would stay. Read
                                             // as absent, it lets the migration run and store a
                                             // number.
                                             d.setString(std::string(windowRestorationMigrationVersionKey), "1");
                                             d.setString(std::string(SoftwareUpdater::automaticallyChecksKey), "yes");
                                             d.setString(std::string(SoftwareUpdater::lastCheckDateKey), "yesterday");
                                         }},
                      ShellWrongTypeCase{"ListsAndNumbersWhereFlagsBelong",
                                         [](UserDefaults& d) {
                                             d.setStringArray(std::string(windowRestorationMigrationVersionKey), {"1"});
                                             // The number 1 must not pass for true, or automatic
                                             // checks would be switched on by a value that is not
                                             // a flag.
                                             d.setDouble(std::string(SoftwareUpdater::automaticallyChecksKey), 1);
                                             d.setBool(std::string(SoftwareUpdater::lastCheckDateKey), true);
                                         }},
                      ShellWrongTypeCase{"DatesBeyondAnyClock",
                                         [](UserDefaults& d) {
                                             // NaN has the right type, a double, but names no
                                             // moment, so it has to be rejected by value and not
                                             // by type.
                                             d.setDouble(std::string(SoftwareUpdater::lastCheckDateKey), std::nan(""));
                                             // The bytes FF and FE never occur in valid UTF-8, and
                                             // the next value is not valid JSON. The launch has to
                                             // come up regardless.
                                             d.setString("corvane.appearance", "\xff\xfe");
                                             d.setString("corvane.newChatDefaults", "{not json");
                                         }},
                      ShellWrongTypeCase{
                          "HugeNumberDate",
                          [](UserDefaults& d) { d.setDouble(std::string(SoftwareUpdater::lastCheckDateKey), 1e300); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Saves 5000 chats as separate documents, launches over them and expects a sidebar row for each.
TEST(ShellEntryScale, FiveThousandSavedChatsOpenAndFillTheSidebar) {
    testing::AppLaunchHarness harness;
    const std::string folder = harness.dataFolder() + "/Conversations";
    // The folder must exist before the loop, since an ofstream creates files but not directories.
    std::filesystem::create_directories(folder);
    constexpr int chats = 5000;
    // Written plainly (no atomic writes): the launch reads them, how they came is not under test.
    for (int index = 0; index < chats; ++index) {
        Conversation chat;
        chat.id = Uuid::random();
        chat.title = "Chat " + std::to_string(index);
        chat.titleIsCustom = true;
        // Each chat is a second older than the one before: chat 0 is dated now and chat 4999 is
        // 4999 seconds back, so no two share a time.
        chat.createdAt = harness.now - std::chrono::seconds(index);
        chat.updatedAt = chat.createdAt;
        // The stream is a temporary that closes at the end of the statement, so each document is
        // complete before the launch and no file handles pile up. The file name is derived from
        // the chat's own id.
        std::ofstream(folder + "/" + ConversationStore::documentName(chat.id)) << conversationDocumentText(chat);
    }
    CorvaneLaunch launch = launchCorvane(harness.environment(), {});
    harness.model = launch.model;
    harness.settle();
    // Fatal on a mismatch, so that a loading failure is not reported as a sidebar failure.
    ASSERT_EQ(launch.model->conversations.get().size(), static_cast<std::size_t>(chats));
    // Declared before the sidebar that is built over it, so it is destroyed after it.
    AppChatModel chat(launch.model);
    SidebarView sidebar(launch.model, chat);
    EXPECT_EQ(sidebar.rows()->rowCount(), chats);
}

}  // namespace
}  // namespace corvane
