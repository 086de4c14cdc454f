// The application entry's launch over a temporary home: a review launch opens nothing of the user's.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/AppLaunchHarness.hpp"
#include "ui/shell/CorvaneLaunch.hpp"
#include "ui/shell/LaunchDecision.hpp"

namespace corvane {
namespace {

std::vector<std::string> shellEntryTree(const std::string& root) {
    std::vector<std::string> paths;
    if (!std::filesystem::exists(root)) return paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct ShellEntryCase {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> extraVariables;
    bool refused;
};

class ShellEntryLaunch : public ::testing::TestWithParam<ShellEntryCase> {};

TEST_P(ShellEntryLaunch, RefusedLaunchesTouchNothingOfTheUsers) {
    testing::AppLaunchHarness harness;
    for (const auto& [name, value] : GetParam().extraVariables) harness.variables[name] = value;
    harness.userDefaults->setString("NSWindow Frame CorvaneApp.RootView-AppWindow-1", "frame");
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
        EXPECT_FALSE(harness.userDefaults->value("NSWindow Frame CorvaneApp.RootView-AppWindow-1").has_value());
        EXPECT_EQ(harness.userDefaults->integer(windowRestorationMigrationVersionKey), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Launches, ShellEntryLaunch,
    ::testing::Values(ShellEntryCase{"ReviewPreviewOption", {"corvane", "-CorvaneReviewPreview", "YES"}, {}, true},
                      ShellEntryCase{"TestHostEmptyValue", {"corvane"}, {{"XCTestBundlePath", ""}}, true},
                      ShellEntryCase{"NormalLaunch", {"corvane"}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
