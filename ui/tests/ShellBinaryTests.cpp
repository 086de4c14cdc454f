// The application binary over a private XDG tree: a review launch leaves the tree byte for byte as
// it was, a live launch ends with status 0 on SIGTERM after writing its settings (also over a damaged
// settings file), and the display
// probe opens the platform and exits 0.
#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Every path under the root with its bytes (folders with an empty text).
std::map<std::string, std::string> shellBinaryTree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            tree[relative] = bytes.str();
        } else {
            tree[relative] = "";
        }
    }
    return tree;
}

// Whether the process has installed its SIGTERM handler (its caught-signals mask in /proc).
bool shellBinaryCatchesTerm(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask & (1ull << (SIGTERM - 1))) != 0;
    }
    return false;
}

struct ShellBinaryHome {
    TemporaryFolder root{"corvane-app-binary-"};
    fs::path base{root.path()};

    ShellBinaryHome() {
        for (const char* folder : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(base / folder);
        fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(base / "config" / "unrelated.json") << "{\"kept\":true}\n";
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString((base / "home").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((base / "config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((base / "data").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((base / "cache").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((base / "runtime").string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.remove("XCTestConfigurationFilePath");
        environment.remove("XCTestBundlePath");
        return environment;
    }

    // Starts the binary, waits until it handles SIGTERM, sends it and returns the exit status.
    std::optional<int> runUntilTerminated(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QString::fromLatin1(CORVANE_APP_BINARY), arguments);
        if (!process.waitForStarted(30000)) return std::nullopt;
        bool ready = false;
        for (int i = 0; i < 600 && !ready && process.state() == QProcess::Running; ++i) {
            ready = shellBinaryCatchesTerm(process.processId());
            if (!ready) QThread::msleep(50);
        }
        if (!ready) return std::nullopt;
        // A signal before the event loop runs is kept by the handler's pipe until the loop reads it.
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!process.waitForFinished(60000)) {
            process.kill();
            return std::nullopt;
        }
        if (process.exitStatus() != QProcess::NormalExit) return std::nullopt;
        return process.exitCode();
    }
};

TEST(ShellBinary, AReviewLaunchLeavesTheTreeByteIdentical) {
    ShellBinaryHome home;
    auto before = shellBinaryTree(home.base);
    EXPECT_EQ(home.runUntilTerminated({"-CorvaneReviewPreview", "YES"}), std::optional<int>(0));
    auto after = shellBinaryTree(home.base);
    // The runtime folder is the session's scratch space (sockets), not the user's data.
    const auto scratch = [](const auto& item) { return item.first.rfind("runtime/", 0) == 0; };
    std::erase_if(before, scratch);
    std::erase_if(after, scratch);
    EXPECT_EQ(after, before);
}

TEST(ShellBinary, ALiveLaunchExitsZeroOnSigtermAfterWritingItsSettings) {
    ShellBinaryHome home;
    EXPECT_EQ(home.runUntilTerminated({}), std::optional<int>(0));
    const fs::path defaults = home.base / "config" / "oxel.tavernicolan.corvane" / "defaults.json";
    ASSERT_TRUE(fs::exists(defaults)) << "the settings are written at exit";
    std::ifstream in(defaults);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("corvane.windowRestorationMigrationVersion"), std::string::npos);
}

TEST(ShellBinary, ACorruptSettingsFileDoesNotStopTheLaunch) {
    ShellBinaryHome home;
    const fs::path defaults = home.base / "config" / "oxel.tavernicolan.corvane" / "defaults.json";
    fs::create_directories(defaults.parent_path());
    std::ofstream(defaults, std::ios::binary) << "\x01not json at all{";
    EXPECT_EQ(home.runUntilTerminated({}), std::optional<int>(0));
    std::ifstream in(defaults, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The settings store reads a damaged file as empty; the launch goes on and writes a readable one.
    EXPECT_NE(text.str().find("corvane.windowRestorationMigrationVersion"), std::string::npos);
}

// Settings files that other versions, editors or disks left behind: the launch goes on (status 0 on
// SIGTERM). Values of the wrong types read as absent, so the migration runs and records its version;
// a file too large to read is left exactly as it was and this launch keeps its settings in memory.
struct ShellBinarySettingsCase {
    const char* name;
    std::function<void(const fs::path& file)> write;
    std::function<void(const fs::path& file)> check;
};

class ShellBinaryDamagedSettings : public ::testing::TestWithParam<ShellBinarySettingsCase> {};

TEST_P(ShellBinaryDamagedSettings, DoNotStopTheLaunch) {
    ShellBinaryHome home;
    const fs::path defaults = home.base / "config" / "oxel.tavernicolan.corvane" / "defaults.json";
    fs::create_directories(defaults.parent_path());
    GetParam().write(defaults);
    EXPECT_EQ(home.runUntilTerminated({}), std::optional<int>(0));
    GetParam().check(defaults);
}

std::string shellBinaryText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShellBinaryDamagedSettings,
    ::testing::Values(ShellBinarySettingsCase{
                          "ValuesOfTheWrongTypes",
                          [](const fs::path& file) {
                              std::ofstream(file) << R"({"corvane.windowRestorationMigrationVersion": "one",)"
                                                     R"( "corvane.update.automaticallyChecks": 3,)"
                                                     R"( "corvane.update.lastCheckDate": [1, 2],)"
                                                     R"( "corvane.appearance": {"dark": true},)"
                                                     R"( "corvane.newChatDefaults": 12,)"
                                                     R"( "corvane.window.panelAttached": null})";
                          },
                          [](const fs::path& file) {
                              const std::string text = shellBinaryText(file);
                              EXPECT_NE(text.find("corvane.windowRestorationMigrationVersion"), std::string::npos)
                                  << text;
                              EXPECT_EQ(text.find("\"one\""), std::string::npos)
                                  << "the version was recorded: " << text;
                          }},
                      ShellBinarySettingsCase{"LargerThanAnySettingsFile",
                                              [](const fs::path& file) {
                                                  std::ofstream(file) << "{";
                                                  fs::resize_file(file, 17u << 20);  // sparse: no disk is spent on it
                                              },
                                              [](const fs::path& file) {
                                                  EXPECT_EQ(fs::file_size(file), 17u << 20) << "never overwritten";
                                                  EXPECT_EQ(shellBinaryText(file).substr(0, 1), "{");
                                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellBinary, TenThousandArgumentsDoNotStopTheLaunch) {
    ShellBinaryHome home;
    QStringList arguments;
    for (int i = 0; i < 10000; ++i) arguments << (i % 2 == 0 ? QStringLiteral("-CorvaneStart") : QStringLiteral("-"));
    arguments << QStringLiteral("-CorvanePanel") << QStringLiteral("\u00e9\u00e8\u2026");
    EXPECT_EQ(home.runUntilTerminated(arguments), std::optional<int>(0));
}

TEST(ShellBinary, TheDisplayProbeOpensThePlatformAndExitsZero) {
    ShellBinaryHome home;
    QProcess process;
    process.setProcessEnvironment(home.environment());
    process.start(QString::fromLatin1(CORVANE_APP_BINARY), {"-CorvaneProbeDisplay", "YES"});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_FALSE(fs::exists(home.base / "config" / "oxel.tavernicolan.corvane")) << "a probe writes nothing";
}

}  // namespace
}  // namespace corvane
