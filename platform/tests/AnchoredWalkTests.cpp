/*
 * Builds small trees with links, a pipe and bind mounts, and checks what a walk reports and which
 * folders and files can be opened. The walk tests go through anchoredWalkSummary, which turns a
 * walk into a map from relative path to a short text that can be compared. Races are made
 * repeatable by changing the tree in the afterListing hook, between the listing of a folder and
 * the visits to its entries. The other tests open by name and compare error numbers. Those that
 * need a bind mount make it in a private mount namespace and are skipped where none can be had.
 */
#include "platform/files/AnchoredWalk.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/volumes/PrivateMountNamespace.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the full size is on disk before a
// walk reads it.
void writeAnchoredWalkFile(const std::string& path, std::size_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Every visited entry by relative path: its kind's name (and error for unreadable ones).
std::map<std::string, std::string> anchoredWalkSummary(const std::string& root, AnchoredWalkOptions options = {}) {
    // Keyed by path, so the comparisons do not depend on the order of the visits.
    std::map<std::string, std::string> seen;
    const AnchoredFolder folder = AnchoredFolder::openRoot(root);
    walkAnchored(
        folder,
        [&](const AnchoredWalkEntry& entry) {
            // A 20-byte file becomes "regular file 20"; a folder that vanished becomes "unreadable
            // " followed by the number of ENOENT. Other kinds are the bare name.
            std::string text(anchoredEntryKindName(entry.kind));
            if (entry.kind == AnchoredWalkEntry::Kind::unreadable) text += " " + std::to_string(entry.errorNumber);
            if (entry.kind == AnchoredWalkEntry::Kind::regularFile) text += " " + std::to_string(entry.sizeBytes);
            seen[entry.relativePath] = text;
            // Asked for at links and other mounts as well, so what keeps the walk out of them is
            // the walk's own rule and not this visitor.
            return AnchoredWalkStep::descend;
        },
        options);
    return seen;
}

TEST(AnchoredWalk, VisitsEveryKindWithoutFollowingLinks) {
    TemporaryFolder outside;
    writeAnchoredWalkFile(outside.file("secret"), 9);
    TemporaryFolder folder;
    writeAnchoredWalkFile(folder.file("a/b/weights"), 20);
    writeAnchoredWalkFile(folder.file("top"), 3);
    fs::create_directory_symlink(outside.path(), folder.file("a/out"));
    // A relative link that resolves to a/b, inside the root: staying inside does not get a link
    // followed either.
    fs::create_directory_symlink("b", folder.file("a/in"));
    // A plain blocking open of a pipe for reading waits for a writer, so a walk that opened it
    // that way to learn its kind would hang here.
    ASSERT_EQ(::mkfifo(folder.file("pipe").c_str(), 0600), 0);

    // The root has no entry of its own. The maps are compared whole, so an extra path such as
    // "a/out/secret" fails the test just as a missing one does.
    const std::map<std::string, std::string> expected{
        {"a", "folder"},           {"a/b", "folder"},          {"a/b/weights", "regular file 20"},
        {"a/in", "symbolic link"}, {"a/out", "symbolic link"}, {"pipe", "other"},
        {"top", "regular file 3"},
    };
    EXPECT_EQ(anchoredWalkSummary(folder.path()), expected);
}

TEST(AnchoredWalk, DepthLimitStopsListingButVisitsTheDeepestLevel) {
    TemporaryFolder folder;
    writeAnchoredWalkFile(folder.file("a/b/c/deep"), 1);
    AnchoredWalkOptions options;
    // Entries of the root are at depth 1: "a" is 1 and "a/b" is 2, so "a/b" is still visited but
    // not listed, and "a/b/c" does not appear.
    options.maximumDepth = 2;
    const std::map<std::string, std::string> expected{{"a", "folder"}, {"a/b", "folder"}};
    EXPECT_EQ(anchoredWalkSummary(folder.path(), options), expected);
}

TEST(AnchoredWalk, VanishedFolderIsReportedAndTheWalkGoesOn) {
    TemporaryFolder folder;
    for (const char* name : {"1", "2", "3", "4"}) writeAnchoredWalkFile(folder.file(std::string(name) + "/f"), 5);
    AnchoredWalkOptions options;
    options.afterListing = [&](const AnchoredFolder& listed) {
        // An empty relative path means that the root has just been listed, so "2" is already among
        // the names to visit when it is removed.
        if (listed.relativePath().empty()) fs::remove_all(folder.file("2"));
    };
    const auto seen = anchoredWalkSummary(folder.path(), options);
    EXPECT_EQ(seen.at("2"), "unreadable " + std::to_string(ENOENT));
    for (const char* name : {"1/f", "3/f", "4/f"}) EXPECT_EQ(seen.at(name), "regular file 5") << name;
}

TEST(AnchoredWalk, FolderSwappedForALinkAfterListingIsNotFollowed) {
    TemporaryFolder outside;
    writeAnchoredWalkFile(outside.file("secret"), 9);
    TemporaryFolder folder;
    writeAnchoredWalkFile(folder.file("sub/f"), 4);
    AnchoredWalkOptions options;
    options.afterListing = [&](const AnchoredFolder& listed) {
        if (!listed.relativePath().empty()) return;
        fs::remove_all(folder.file("sub"));
        fs::create_directory_symlink(outside.path(), folder.file("sub"));
    };
    const auto seen = anchoredWalkSummary(folder.path(), options);
    // The name was a folder when the root was listed; the kind reported is that of what stands
    // there at the visit.
    EXPECT_EQ(seen.at("sub"), "symbolic link");
    EXPECT_FALSE(seen.contains("sub/secret"));
}

// One path that folderBelow must refuse, given as its components, and the error number expected.
// The name becomes part of the test's name, so it must be unique among the cases and made of
// letters, digits or underscores.
struct AnchoredFolderBelowCase {
    std::string name;
    std::vector<std::string> components;
    int errorNumber;
};

class AnchoredFolderBelowTest : public ::testing::TestWithParam<AnchoredFolderBelowCase> {};

TEST_P(AnchoredFolderBelowTest, RefusesWithTheNamedError) {
    TemporaryFolder outside;
    TemporaryFolder folder;
    fs::create_directories(folder.file("real/inner"));
    writeAnchoredWalkFile(folder.file("real/file"), 1);
    fs::create_directory_symlink(outside.path(), folder.file("out"));
    fs::create_directory_symlink("real", folder.file("in"));
    const AnchoredFolder root = AnchoredFolder::openRoot(folder.path());
    try {
        (void)root.folderBelow(GetParam().components);
        FAIL() << "expected FileError";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), GetParam().errorNumber);
    }
}

// Several of these paths would lead to a real folder if resolved the usual way: {"in", "inner"} to
// real/inner, {"real", ".."} back to the root, and "real/inner" as one component to real/inner.
// They are refused for their form, not because something is missing, hence ELOOP and EINVAL rather
// than ENOENT.
INSTANTIATE_TEST_SUITE_P(Cases, AnchoredFolderBelowTest,
                         ::testing::Values(AnchoredFolderBelowCase{"LinkOutside", {"out"}, ELOOP},
                                           AnchoredFolderBelowCase{"LinkInside", {"in", "inner"}, ELOOP},
                                           AnchoredFolderBelowCase{"FileAsFolder", {"real", "file"}, ENOTDIR},
                                           AnchoredFolderBelowCase{"Missing", {"real", "absent"}, ENOENT},
                                           AnchoredFolderBelowCase{"DotDot", {"real", ".."}, EINVAL},
                                           AnchoredFolderBelowCase{"Slash", {"real/inner"}, EINVAL}),
                         [](const ::testing::TestParamInfo<AnchoredFolderBelowCase>& info) { return info.param.name; });

TEST(AnchoredWalk, OpenFileRefusesALinkAndOpensAFileBelow) {
    TemporaryFolder folder;
    writeAnchoredWalkFile(folder.file("real/file"), 6);
    fs::create_symlink("real/file", folder.file("link"));
    const AnchoredFolder root = AnchoredFolder::openRoot(folder.path());
    // A refusal comes back as -1 with errno set, where folderBelow throws; errno is therefore
    // checked before any further call on the folder.
    EXPECT_EQ(root.openFile("link", O_RDONLY), -1);
    EXPECT_EQ(errno, ELOOP);
    const AnchoredFolder real = root.folderAt("real");
    EXPECT_EQ(real.relativePath(), "real");
    // The descriptor belongs to the caller. The assertion leaves the test on a negative value, so
    // close gets a valid one.
    const int fd = real.openFile("file", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(AnchoredWalk, BindMountInsideTheRootIsAnotherMount) {
    TemporaryFolder outside;
    writeAnchoredWalkFile(outside.file("secret"), 9);
    TemporaryFolder folder;
    fs::create_directories(folder.file("mounted"));
    writeAnchoredWalkFile(folder.file("plain"), 2);
    // The checks inside return numbers instead of using expectations: 10 when the mount fails, 11
    // to 15 for the checks in order, 0 when they pass. The comparison at the end then shows which
    // one failed.
    const auto result = runInPrivateMountNamespace([&] {
        if (!bindMount(outside.path(), folder.file("mounted"))) return 10;
        const auto seen = anchoredWalkSummary(folder.path());
        if (seen.at("mounted") != "other mount") return 11;
        if (seen.contains("mounted/secret")) return 12;
        if (seen.at("plain") != "regular file 2") return 13;
        const AnchoredFolder root = AnchoredFolder::openRoot(folder.path());
        try {
            (void)root.folderAt("mounted");
            return 14;
        } catch (const FileError& error) {
            if (error.errorNumber() != EXDEV) return 15;
        }
        return 0;
    });
    // No result means that no namespace could be made, which is a skip; a result other than 0 is a
    // failure.
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*result, 0);
}

// A folder the application prunes: reached through a linked parent (the user's choice), never as a
// link itself nor on another mount than its parent.
TEST(OwnedFolder, RefusesALinkOrAnotherMountAndOpensAPlainFolder) {
    TemporaryFolder folder;
    fs::create_directories(folder.file("data/RunTraces"));
    fs::create_directories(folder.file("elsewhere"));
    ASSERT_EQ(::symlink(folder.file("data").c_str(), folder.file("linked-data").c_str()), 0);
    ASSERT_EQ(::symlink(folder.file("elsewhere").c_str(), folder.file("data/Sessions").c_str()), 0);
    writeAnchoredWalkFile(folder.file("data/plain"), 1);

    // The name given back is the last component alone, whichever way the parent was reached, and a
    // trailing slash does not turn that component into an empty one.
    EXPECT_EQ(openOwnedFolder(folder.file("data/RunTraces")).relativePath(), "RunTraces");
    EXPECT_EQ(openOwnedFolder(folder.file("linked-data/RunTraces/")).relativePath(), "RunTraces");
    const struct {
        const char* name;
        std::string path;
        int errorNumber;
    } refusals[] = {
        {"a link", folder.file("data/Sessions"), ELOOP},
        {"a file", folder.file("data/plain"), ENOTDIR},
        {"missing", folder.file("data/DownloadJobs"), ENOENT},
        {"dot-dot", folder.file("data/.."), EINVAL},
    };
    for (const auto& refusal : refusals) {
        try {
            (void)openOwnedFolder(refusal.path);
            ADD_FAILURE() << refusal.name << " was opened";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), refusal.errorNumber) << refusal.name << ": " << error.what();
            // The error carries the whole path as the caller spelt it, not just the last name that
            // was refused.
            EXPECT_EQ(error.path(), refusal.path) << refusal.name;
        }
    }

    // Both folders lie in the same temporary folder, and a bind mount keeps the device number of
    // its source, so comparing device numbers would not notice this mount. The path is the one
    // that opened above; what is mounted on it makes the difference.
    const auto result = runInPrivateMountNamespace([&] {
        if (!bindMount(folder.file("elsewhere"), folder.file("data/RunTraces"))) return 10;
        try {
            (void)openOwnedFolder(folder.file("data/RunTraces"));
            return 11;
        } catch (const FileError& error) {
            if (error.errorNumber() != EXDEV) return 12;
        }
        return 0;
    });
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*result, 0);
}

}  // namespace
}  // namespace corvane
