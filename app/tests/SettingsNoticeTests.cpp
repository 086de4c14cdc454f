// The settings notice: a damaged settings file set aside at launch is told once, naming where the
// old file went; on a read-only configuration folder, Theme and Instruments changes still apply for
// the launch and the first failed write is told once, naming the file, however many follow; a file
// that cannot be read at all is told with its reason.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/testing/AppStateHarness.hpp"
#include "platform/defaults/FileUserDefaults.hpp"
#include "platform/files/FileError.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;
using namespace std::chrono_literals;

TEST(SettingsNotice, AReadOnlyConfigurationIsToldOnceNamingTheFile) {
    AppStateHarness harness;
    const std::string path = harness.dataRoot.path() + "/config/defaults.json";
    auto defaults = std::make_shared<FileUserDefaults>(
        FileUserDefaultsOptions{.path = path, .debounce = 1h, .writer = [](const std::string& at, std::string_view) {
                                    throw FileError::fromErrno("open", at, EROFS);
                                }});
    harness.arguments.userDefaults = defaults;
    auto model = harness.make();
    EXPECT_FALSE(model->settingsNotice.get());
    int told = 0;
    model->settingsNotice.observation().addObserver([&] { ++told; });

    model->setAppearance(AppAppearance::dark);
    EXPECT_EQ(model->appearance(), AppAppearance::dark) << "the change applies for this launch";
    ASSERT_TRUE(model->settingsNotice.get());
    const std::string notice = *model->settingsNotice.get();
    EXPECT_NE(notice.find("Settings could not be saved to " + path), std::string::npos) << notice;
    EXPECT_NE(notice.find(systemErrorText(EROFS)), std::string::npos) << notice;
    EXPECT_EQ(told, 1);

    // The Instruments default and the theme again: still not saved, and not told again.
    NewChatDefaults changed = model->defaults();
    changed.telemetryDensity =
        changed.telemetryDensity == TelemetryDensity::cockpit ? TelemetryDensity::strip : TelemetryDensity::cockpit;
    model->setDefaults(changed);
    model->setAppearance(AppAppearance::light);
    EXPECT_EQ(model->defaults(), changed);
    EXPECT_EQ(model->settingsNotice.get(), notice);
    EXPECT_EQ(told, 1);
}

TEST(SettingsNotice, ADamagedFileSetAsideIsToldNamingWhereItWent) {
    AppStateHarness harness;
    const std::filesystem::path path = std::filesystem::path(harness.dataRoot.path()) / "defaults.json";
    std::ofstream(path) << "{\"corvane.appearance\": ";
    auto defaults = std::make_shared<FileUserDefaults>(
        FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
    ASSERT_TRUE(defaults->quarantinedFile());
    harness.arguments.userDefaults = defaults;
    auto model = harness.make();
    ASSERT_TRUE(model->settingsNotice.get());
    EXPECT_NE(model->settingsNotice.get()->find("kept as " + *defaults->quarantinedFile()), std::string::npos)
        << *model->settingsNotice.get();
    EXPECT_TRUE(std::filesystem::exists(*defaults->quarantinedFile()));

    // Settings write again; the next launch has nothing to tell.
    model->setAppearance(AppAppearance::dark);
    model.reset();
    harness.settle();
    AppStateHarness next;
    next.arguments.userDefaults = std::make_shared<FileUserDefaults>(
        FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
    EXPECT_FALSE(next.make()->settingsNotice.get());
}

// A settings file that cannot be read at all (a FIFO, one of 2 GiB) is told as a damaged one is,
// naming the file and why, and that changes are not saved; the file itself is left as it was.
TEST(SettingsNotice, AnUnreadableFileIsToldForEveryKind) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "a FIFO"},
        {"a file of 2 GiB",
         [](const std::filesystem::path& path) {
             std::ofstream(path) << "{}";
             std::filesystem::resize_file(path, 2ull << 30);
         },
         "may hold at most"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateHarness harness;
        const std::filesystem::path path = std::filesystem::path(harness.dataRoot.path()) / "defaults.json";
        c.make(path);
        harness.arguments.userDefaults = std::make_shared<FileUserDefaults>(
            FileUserDefaultsOptions{.path = path.string(), .debounce = 1h, .writer = {}});
        auto model = harness.make();
        ASSERT_TRUE(model->settingsNotice.get());
        const std::string notice = *model->settingsNotice.get();
        EXPECT_NE(notice.find(path.string() + " could not be read"), std::string::npos) << notice;
        EXPECT_NE(notice.find(c.reason), std::string::npos) << notice;
        EXPECT_NE(notice.find("changes are not saved"), std::string::npos) << notice;
        model->setAppearance(AppAppearance::dark);
        EXPECT_EQ(model->appearance(), AppAppearance::dark) << "the change applies for this launch";
        EXPECT_EQ(model->settingsNotice.get(), notice) << "still told, and only once";
    }
}

}  // namespace
}  // namespace corvane
