// The application entry's launch decisions: review launches, launch option values and the one-time
// window-state migration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/probe/LaunchArguments.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "ui/shell/LaunchDecision.hpp"

namespace corvane {
namespace {

struct ShellReviewCase {
    const char* name;
    std::vector<std::string> arguments;
    bool review;
};

class ShellReviewLaunch : public ::testing::TestWithParam<ShellReviewCase> {};

// Each case passes the whole argument vector, element 0 included. ProgramPathOnly has the option
// in element 0 and expects false, so that element must not count. ValueNotOption expects false
// because its text lacks the leading dash, and the match is case-sensitive.
TEST_P(ShellReviewLaunch, AnyLaterArgumentWithThePrefixRefuses) {
    EXPECT_EQ(isReviewPreviewLaunch(GetParam().arguments), GetParam().review);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ShellReviewLaunch,
    ::testing::Values(ShellReviewCase{"OptionWithValue", {"corvane", "-CorvaneReviewPreview", "YES"}, true},
                      ShellReviewCase{"OptionWithSuffix", {"corvane", "-CorvaneReviewPreviewAnything"}, true},
                      ShellReviewCase{
                          "OptionTwice", {"corvane", "-CorvaneReviewPreview", "-CorvaneReviewPreview"}, true},
                      ShellReviewCase{"ProgramPathOnly", {"-CorvaneReviewPreview"}, false},
                      ShellReviewCase{"OtherLetterCase", {"corvane", "-corvanereviewpreview"}, false},
                      ShellReviewCase{"NoArguments", {}, false},
                      ShellReviewCase{"ValueNotOption", {"corvane", "-CorvaneStart", "CorvaneReviewPreview"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellReviewLaunch, TenThousandAndNonUtf8ArgumentsAreRead) {
    // The explicit length of 4 makes the string exactly the bytes ff, fe, '-' and 'x'. The dash is
    // third, so none of these arguments begins with the option.
    std::vector<std::string> arguments(10'000, std::string("\xff\xfe-x", 4));
    arguments.front() = "corvane";
    EXPECT_FALSE(isReviewPreviewLaunch(arguments));
    // Only the last of the 10,000 elements matches, so a scan that stopped early would miss it.
    // The trailing ff byte also shows that whatever follows the prefix need not be valid text.
    arguments.back() = "-CorvaneReviewPreview\xff";
    EXPECT_TRUE(isReviewPreviewLaunch(arguments));
}

struct ShellOptionValueCase {
    const char* name;
    std::vector<std::string> arguments;
    // Empty optional and empty string are different answers here: std::nullopt means the option
    // has no value, while std::string() means that an empty value was given.
    std::optional<std::string> value;
};

class ShellLaunchOptionValue : public ::testing::TestWithParam<ShellOptionValueCase> {};

// An earlier value is not a fallback. With "-CorvaneStart Models -CorvaneStart" the last
// occurrence has nothing after it, so the answer is std::nullopt and not "Models".
TEST_P(ShellLaunchOptionValue, TheLastOccurrenceAloneDecides) {
    EXPECT_EQ(launchArgumentValue("-CorvaneStart", GetParam().arguments), GetParam().value);
}

// Builds 10,001 arguments: the program name, 9,999 copies of the option and one value. Each copy
// but the last is followed by another option, so only the last one has a value to give.
std::vector<std::string> shellManyArguments() {
    std::vector<std::string> arguments(10'000, "-CorvaneStart");
    arguments.front() = "corvane";
    // c3 opens a two-byte UTF-8 sequence that 28 cannot continue, and ff never occurs in UTF-8.
    // The value must come back byte for byte, so any re-encoding on the way would fail the case.
    arguments.push_back("\xc3\x28Models\xff");
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Options, ShellLaunchOptionValue,
    ::testing::Values(
        ShellOptionValueCase{
            "LastValueWins", {"corvane", "-CorvaneStart", "Models", "-CorvaneStart", "General"}, "General"},
        ShellOptionValueCase{"LastFollowedByAnOptionHasNone",
                             {"corvane", "-CorvaneStart", "Models", "-CorvaneStart", "-CorvanePanel"},
                             std::nullopt},
        ShellOptionValueCase{
            "LastArgumentHasNone", {"corvane", "-CorvaneStart", "Models", "-CorvaneStart"}, std::nullopt},
        ShellOptionValueCase{"EmptyValueIsKept", {"corvane", "-CorvaneStart", ""}, std::string()},
        ShellOptionValueCase{"OtherLetterCaseIsAnotherOption", {"corvane", "-corvanestart", "Models"}, std::nullopt},
        ShellOptionValueCase{"TenThousandArgumentsAndBytesThatAreNotUtf8", shellManyArguments(),
                             std::string("\xc3\x28Models\xff")}),
    [](const auto& info) { return std::string(info.param.name); });

// Doubles as the probe of the parameterized test below: whether this key is still present tells
// whether the migration ran.
constexpr const char* shellOldFrame = "NSWindow Frame SwiftUI.ModifiedContent<CorvaneApp.RootView>-AppWindow-1";

// Seeds eight keys, of which a migration must remove four: the old frame, the split view frames
// and the two corvane.window values. The other four each miss the pattern in one respect, or are
// unrelated like the appearance, and must survive.
void shellSeedWindowKeys(UserDefaults& defaults) {
    defaults.setString(shellOldFrame, "0 0 100 100");
    defaults.setString("NSSplitView Subview Frames CorvaneApp.RootView-AppWindow-1, x", "a");
    defaults.setString("NSWindow FrameCorvaneApp.RootView-AppWindow-1", "no space after Frame");
    defaults.setString("NSWindow Frame CorvaneApp.RootView-Other", "no app window fragment");
    defaults.setString("NSWindow Frame AnotherApp-AppWindow-1", "another window");
    defaults.setBool("corvane.window.panelAttached", true);
    defaults.setDouble("corvane.window.widthWithoutPanel", 800);
    defaults.setString("corvane.appearance", "dark");
}

TEST(ShellWindowMigration, RemovesOnlyTheOldLayoutsKeysAndRecordsTheVersion) {
    InMemoryUserDefaults defaults;
    shellSeedWindowKeys(defaults);
    migrateWindowRestoration(false, defaults);
    // The comparison covers order as well as content. The four survivors stand in byte order: a
    // space sorts before 'C', so "NSWindow Frame C..." precedes "NSWindow FrameC...", and capitals
    // come before lower case. The version key is the one key the migration adds.
    EXPECT_EQ(defaults.keys(), (std::vector<std::string>{
                                   "NSWindow Frame AnotherApp-AppWindow-1", "NSWindow Frame CorvaneApp.RootView-Other",
                                   "NSWindow FrameCorvaneApp.RootView-AppWindow-1", "corvane.appearance",
                                   std::string(windowRestorationMigrationVersionKey)}));
    EXPECT_EQ(defaults.integer(windowRestorationMigrationVersionKey), 1);
}

struct ShellMigrationCase {
    const char* name;
    bool review;
    // std::nullopt leaves the version key unwritten, which differs from a stored 0 even though
    // both must migrate.
    std::optional<std::int64_t> version;
    bool migrates;
};

class ShellWindowMigrationRuns : public ::testing::TestWithParam<ShellMigrationCase> {};

TEST_P(ShellWindowMigrationRuns, RunsOnceAndNeverInAReviewLaunch) {
    InMemoryUserDefaults defaults;
    shellSeedWindowKeys(defaults);
    // Stored after the seeding and before the migration, which has to find it in place to decide
    // whether to run.
    if (GetParam().version) defaults.setInteger(windowRestorationMigrationVersionKey, *GetParam().version);
    migrateWindowRestoration(GetParam().review, defaults);
    EXPECT_EQ(!defaults.value(shellOldFrame).has_value(), GetParam().migrates);
    // A run ends at version 1 whether it began with no version, 0 or -3. A skip must leave the
    // version as it was: 1 stays 1, and the review launch still has none.
    if (GetParam().migrates)
        EXPECT_EQ(defaults.integer(windowRestorationMigrationVersionKey), 1);
    else
        EXPECT_EQ(defaults.integer(windowRestorationMigrationVersionKey), GetParam().version);
}

// AbsentRuns and ReviewLaunchLeavesEverything differ in the review flag alone, so that flag by
// itself must stop the migration.
INSTANTIATE_TEST_SUITE_P(Versions, ShellWindowMigrationRuns,
                         ::testing::Values(ShellMigrationCase{"AbsentRuns", false, std::nullopt, true},
                                           ShellMigrationCase{"ZeroRuns", false, 0, true},
                                           ShellMigrationCase{"NegativeRuns", false, -3, true},
                                           ShellMigrationCase{"OneSkips", false, 1, false},
                                           ShellMigrationCase{"ReviewLaunchLeavesEverything", true, std::nullopt,
                                                              false}),
                         [](const auto& info) { return std::string(info.param.name); });

// On an empty store there is nothing to remove, yet the version must still be written. Otherwise
// every later launch would search the keys again.
TEST(ShellWindowMigration, RecordsTheVersionWhenNothingMatched) {
    InMemoryUserDefaults defaults;
    migrateWindowRestoration(false, defaults);
    EXPECT_EQ(defaults.integer(windowRestorationMigrationVersionKey), 1);
}

}  // namespace
}  // namespace corvane
