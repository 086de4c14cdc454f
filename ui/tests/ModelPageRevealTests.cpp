// Showing a folder through a stand-in file manager on a private bus: only a real directory is
// shown; a file, a link, a launcher file or a missing path asks for nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QTest>
#include <filesystem>
#include <fstream>

#include "ui/reveal/FolderRevealer.hpp"
#include "ui/testing/FakeFileManager.hpp"

namespace corvane {
namespace {

using namespace model_page_testing;
namespace fs = std::filesystem;

struct ModelPageRevealCase {
    const char* name;
    std::string path;
};

TEST(ModelPageReveal, OnlyRealDirectoriesAreShown) {
    PrivateSessionBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not available";
    QDBusConnection serviceSide = bus.connect("reveal-file-manager");
    ASSERT_TRUE(serviceSide.isConnected());
    FakeFileManager fileManager;
    ASSERT_TRUE(serviceSide.registerVirtualObject("/org/freedesktop/FileManager1", &fileManager));
    ASSERT_TRUE(serviceSide.registerService("org.freedesktop.FileManager1"));

    // The process id keeps parallel runs in separate folders, and the removal clears anything left
    // by an earlier process that had the same id.
    const fs::path root = fs::temp_directory_path() / ("corvane-reveal-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "model folder");
    std::ofstream(root / "weights.bin") << "x";
    std::ofstream(root / "launcher.desktop") << "[Desktop Entry]\nExec=false\n";
    fs::create_directory_symlink(root / "model folder", root / "link");

    // The callback holds a reference to this vector, so it has to be declared before the revealer
    // and outlive it.
    std::vector<QUrl> opened;
    FileManagerFolderRevealer revealer(bus.connect("reveal-client"), [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    // The link points at a real folder, so a check that follows links would wrongly accept it. The
    // "gone" path is never created.
    const std::vector<ModelPageRevealCase> refused = {
        {"a file", (root / "weights.bin").string()},
        {"a link to a folder", (root / "link").string()},
        {"a launcher file", (root / "launcher.desktop").string()},
        {"a missing path", (root / "gone").string()},
        {"an empty path", ""},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(revealer.revealFolder(item.path), FileManagerFolderRevealer::Outcome::refused);
    }
    EXPECT_EQ(revealer.revealFolder((root / "model folder").string()), FileManagerFolderRevealer::Outcome::requested);
    // The call travels over the bus, so Qt events must run before the fake records it. The loop
    // stops at the first entry, or after 500 waits of 10 ms, about five seconds.
    for (int turn = 0; turn < 500 && fileManager.shown.empty(); ++turn) QTest::qWait(10);
    ASSERT_EQ(fileManager.shown.size(), 1u) << "only the folder reached the file manager";
    // The space in the folder name makes this a test of encoding too: the URL must carry
    // "model%20folder".
    EXPECT_EQ(fileManager.shown[0],
              QStringList{QUrl::fromLocalFile(QString::fromStdString((root / "model folder").string()))
                              .toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(opened.empty()) << "no fallback after a successful call";

    // With the name released, nobody answers the next call. The outcome is still "requested", so
    // that value does not prove a file manager showed the folder; the callback's record does.
    serviceSide.unregisterService("org.freedesktop.FileManager1");
    EXPECT_EQ(revealer.revealFolder((root / "model folder").string()), FileManagerFolderRevealer::Outcome::requested);
    for (int turn = 0; turn < 500 && opened.empty(); ++turn) QTest::qWait(10);
    ASSERT_EQ(opened.size(), 1u) << "without a file manager the folder opens by its URL";
    EXPECT_EQ(opened[0].toLocalFile().toStdString(), (root / "model folder").string());
    fs::remove_all(root);
}

}  // namespace
}  // namespace corvane
