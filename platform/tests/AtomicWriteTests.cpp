/*
 * Checks that writeFileAtomically and AtomicReplacement leave the target with its old bytes or its
 * new ones, and that no temporary file outlives a write, whether it succeeds or fails. Each test
 * works in its own TemporaryFolder, so an entry count of one at the end proves the cleanup. The
 * AtomicReplacement tests write through its descriptor and read the target back by path, so they
 * can see on which side of the commit the content changes. The observer test does the same between
 * the steps of a single writeFileAtomically call.
 */
#include "platform/files/AtomicWrite.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// expects "" needs other proof that the file exists.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts the folder's direct entries, hidden names and subfolders included, so a leftover
// temporary shows up whatever it is called.
std::size_t entryCount(const std::string& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

TEST(AtomicWrite, CreatesAndReplacesWithoutLeavingTemporaries) {
    TemporaryFolder folder;
    const std::string path = folder.file("state.json");
    writeFileAtomically(path, std::string_view("first"));
    EXPECT_EQ(contents(path), "first");
    writeFileAtomically(path, std::string_view("second, longer"), 0600);
    EXPECT_EQ(contents(path), "second, longer");
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    // st_mode also carries the file type bits; the mask keeps the permissions alone. The target
    // already existed here, so this shows that the mode applies to a replacement too.
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    writeFileAtomically(path, std::string_view(""));
    EXPECT_EQ(contents(path), "");
    // Also proves that the empty write left a file in place, since contents would return "" for a
    // missing one.
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

TEST(AtomicWrite, FailureLeavesTheTargetAndNoTemporary) {
    TemporaryFolder folder;
    const std::string target = folder.file("taken");
    std::filesystem::create_directory(target);  // a folder cannot be replaced by a file
    try {
        writeFileAtomically(target, std::string_view("data"));
        FAIL() << "replaced a folder";
    } catch (const FileError& error) {
        EXPECT_EQ(error.path(), target);
        // The errno that rename gives for a file moved onto a folder, so the error must keep the
        // number of the step that failed.
        EXPECT_EQ(error.errorNumber(), EISDIR);
    }
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // The one entry is the folder "taken" itself; a forgotten temporary would make it two.
    EXPECT_EQ(entryCount(folder.path()), 1u);

    try {
        writeFileAtomically(folder.file("missing/inner"), std::string_view("data"));
        FAIL() << "wrote into a missing folder";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNoSuchFile());
    }
}

TEST(AtomicWrite, ParentFolderAndFolderSync) {
    EXPECT_EQ(parentFolder("a/b/c"), "a/b");
    EXPECT_EQ(parentFolder("/c"), "/");
    // A bare name gives "." rather than an empty string, so the result can still be opened as a
    // folder.
    EXPECT_EQ(parentFolder("c"), ".");
    TemporaryFolder folder;
    EXPECT_NO_THROW(syncFolder(folder.path()));
    EXPECT_THROW(syncFolder(folder.file("absent")), FileError);
}

TEST(AtomicReplacement, TargetChangesOnlyAtCommit) {
    TemporaryFolder folder;
    const std::string path = folder.file("weights.bin");
    writeFileAtomically(path, std::string_view("old"));
    {
        AtomicReplacement replacement(path);
        ASSERT_EQ(::pwrite(replacement.descriptor(), "new content", 11, 0), 11);
        EXPECT_EQ(contents(path), "old");
        // The temporary must sit beside its target, because rename cannot move a file across file
        // systems.
        EXPECT_EQ(parentFolder(replacement.temporaryPath()), folder.path());
        replacement.commit();
        EXPECT_EQ(replacement.descriptor(), -1);
    }
    EXPECT_EQ(contents(path), "new content");
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

TEST(AtomicReplacement, AbandonedReplacementRemovesItsTemporaryFile) {
    TemporaryFolder folder;
    const std::string path = folder.file("weights.bin");
    writeFileAtomically(path, std::string_view("old"));
    {
        // The block ends without a commit, which leaves the cleanup to the destructor; the checks
        // after it depend on that having run.
        AtomicReplacement replacement(path);
        ASSERT_EQ(::pwrite(replacement.descriptor(), "half", 4, 0), 4);
        EXPECT_EQ(entryCount(folder.path()), 2u);
    }
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(entryCount(folder.path()), 1u);
    // The constructor itself must throw: it needs the temporary at once and has no folder to put
    // it in.
    EXPECT_THROW(AtomicReplacement(folder.file("missing/weights.bin")), FileError);
}

TEST(AtomicReplacement, KeptDescriptorWritesTheCommittedFile) {
    TemporaryFolder folder;
    const std::string path = folder.file("export.bin");
    int descriptor = -1;
    {
        AtomicReplacement replacement(path, 0600);
        ASSERT_EQ(::pwrite(replacement.descriptor(), "head", 4, 0), 4);
        // The descriptor now belongs to the caller. It must outlive the replacement's destructor
        // at the end of this block, and the test closes it itself.
        descriptor = replacement.commitKeepingDescriptor();
    }
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(contents(path), "head");
    // Offset 4 is just past "head". The bytes show up under the target's path because the
    // descriptor still refers to the file that was renamed there.
    ASSERT_EQ(::pwrite(descriptor, "+tail", 5, 4), 5);
    ::close(descriptor);
    EXPECT_EQ(contents(path), "head+tail");
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

TEST(AtomicWrite, ObserverSeesEachStepInOrderWithTheFileAsItStands) {
    TemporaryFolder folder;
    const std::string target = folder.file("doc.json");
    writeFileAtomically(target, std::string_view("old"));
    std::vector<AtomicWriteStep> steps;
    std::vector<std::string> targetAtStep;
    writeFileAtomically(target, std::string_view("new"), 0600, [&](AtomicWriteStep step) {
        steps.push_back(step);
        targetAtStep.push_back(contents(target));
    });
    EXPECT_EQ(steps, (std::vector<AtomicWriteStep>{AtomicWriteStep::temporaryCreated, AtomicWriteStep::written,
                                                   AtomicWriteStep::flushed, AtomicWriteStep::renamed,
                                                   AtomicWriteStep::folderFlushed}));
    // The target changes between the third step and the fourth: it still reads "old" at flushed
    // and reads "new" from renamed on.
    EXPECT_EQ(targetAtStep, (std::vector<std::string>{"old", "old", "old", "new", "new"}));
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

}  // namespace
}  // namespace corvane
