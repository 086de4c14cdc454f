/*
 * Drives an output folder through real files in a fresh temporary folder: opening an empty root,
 * making sub-folders, replacing files, and refusing roots and names that are taken. Where a
 * symbolic link is involved, its target is an empty folder called "elsewhere" that must still be
 * empty at the end, so a write that followed the link would show up there. File contents and entry
 * names are read back with plain streams and directory listings, independent of the class under
 * test.
 */
#include "platform/files/AnchoredOutputFolder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The refusal test looks for this text inside the error's message, so what openEmptyRoot is given
// must reach FileError::what().
const std::string nonEmpty = "the folder already holds files";

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with its expected text.
std::string writtenText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sorted because directory_iterator promises no order. Dot files are listed too, so a temporary
// left behind would appear in the comparison.
std::vector<std::string> entryNames(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// A view, not a copy: the string must outlive it. The temporaries made from literals below live
// until the end of the full expression, which covers the writeFile call.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(AnchoredOutputFolder, MakesMissingParentsAndWritesWholeFilesWithoutTemporaries) {
    TemporaryFolder base;
    const fs::path root = fs::path(base.path()) / "a" / "b";
    const AnchoredOutputFolder folder = AnchoredOutputFolder::openEmptyRoot(root.string(), nonEmpty);
    EXPECT_EQ(folder.path(), root.string());
    folder.writeFile("out.json", bytes("first"));
    folder.writeFile("out.json", bytes("second, longer"));
    const AnchoredOutputFolder pass = folder.makeFolder("pass-000");
    EXPECT_EQ(pass.path(), (root / "pass-000").string());
    pass.writeFile("t.bin", bytes("abc"));
    EXPECT_EQ(writtenText(root / "out.json"), "second, longer");
    EXPECT_EQ(writtenText(root / "pass-000" / "t.bin"), "abc");
    EXPECT_EQ(entryNames(root), (std::vector<std::string>{"out.json", "pass-000"}));
    EXPECT_GT(folder.freeBytes(), 0u);
}

// Each root the opening must refuse, and what it refuses it with.
TEST(AnchoredOutputFolder, RefusesARootThatHoldsFilesOrIsASymbolicLink) {
    struct Case {
        const char* name;
        bool holdsFile;
        bool isLink;
    };
    for (const Case& c : {Case{"holds a file", true, false}, Case{"is a link to an empty folder", false, true}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder base;
        const fs::path root = fs::path(base.path()) / "out";
        const fs::path elsewhere = fs::path(base.path()) / "elsewhere";
        fs::create_directories(elsewhere);
        if (c.holdsFile) {
            fs::create_directories(root);
            std::ofstream(root / "old.json") << "{}";
        }
        // The link's target is empty, so the refusal has to come from the link itself and not from
        // the check for existing files.
        if (c.isLink) fs::create_directory_symlink(elsewhere, root);
        try {
            (void)AnchoredOutputFolder::openEmptyRoot(root.string(), nonEmpty);
            ADD_FAILURE() << "opened";
        } catch (const FileError& error) {
            // For the link, any FileError will do; kind and message are pinned down just for the
            // root that holds a file.
            if (c.holdsFile) {
                EXPECT_EQ(error.kind(), FileError::Kind::writeUnknown);
                EXPECT_NE(std::string(error.what()).find(nonEmpty), std::string::npos);
            }
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// A sub-folder that already exists, or that a link took the place of, is not written through.
TEST(AnchoredOutputFolder, MakeFolderRefusesANameThatIsTaken) {
    TemporaryFolder base;
    const fs::path root = fs::path(base.path()) / "out";
    const fs::path elsewhere = fs::path(base.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    const AnchoredOutputFolder folder = AnchoredOutputFolder::openEmptyRoot(root.string(), nonEmpty);
    (void)folder.makeFolder("pass-000");
    EXPECT_THROW((void)folder.makeFolder("pass-000"), FileError);
    fs::create_directory_symlink(elsewhere, root / "pass-001");
    EXPECT_THROW((void)folder.makeFolder("pass-001"), FileError);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The folder stays the one opened: renaming its path away and putting a link there sends the
// writes to the opened folder, never through the link.
TEST(AnchoredOutputFolder, WritesStayInTheOpenedFolderAfterItsPathIsSwapped) {
    TemporaryFolder base;
    const fs::path root = fs::path(base.path()) / "out";
    const fs::path moved = fs::path(base.path()) / "moved";
    const fs::path elsewhere = fs::path(base.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    const AnchoredOutputFolder folder = AnchoredOutputFolder::openEmptyRoot(root.string(), nonEmpty);
    // A rename keeps the folder itself and changes its name, so a handle to the opened folder now
    // leads to "moved", while looking up the old path again would lead to "elsewhere".
    fs::rename(root, moved);
    fs::create_directory_symlink(elsewhere, root);
    folder.writeFile("after.json", bytes("kept"));
    EXPECT_EQ(writtenText(moved / "after.json"), "kept");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace corvane
