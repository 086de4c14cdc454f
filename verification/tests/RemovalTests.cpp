/*
 * Runs recursive removal against real temporary directories and checks what it returns, what it
 * throws and what it leaves on disk. The tests tell its stages apart: opening a root selects the
 * folder, one walk counts the contents under the visible name, the folder is then moved to a
 * hidden name beside it, and a second walk deletes it. Hooks passed into the call let a test alter
 * the tree between or during those stages. The checks then look under both the visible and the
 * hidden name. A table at the end fixes the wording of the errors.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors/CancellationError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "verification/removal/ArtifactRemoval.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"
#include "verification/tests/ArtifactFolderFixture.hpp"

namespace corvane {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in corvane itself and not
// move into the unnamed namespace below. A failed comparison then prints the error's sentence.
void PrintTo(const ArtifactRemovalError& error, std::ostream* out) { *out << error.what(); }

namespace {

using testing_support::writeFile;
using RE = ArtifactRemovalError;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Every lstat
// failure reads as absent, whatever the errno.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives back a copy of the removal error, or nullopt when the call finishes, so a removal that
// wrongly succeeds fails the comparison. Other exception types pass through and fail the test by
// themselves.
template <typename F>
std::optional<RE> removalError(F&& call) {
    try {
        call();
    } catch (const RE& error) {
        return error;
    }
    return std::nullopt;
}

class Removal : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and each path below is built from the one
    // before it, so these three must keep their order.
    TemporaryFolder location{"corvane-removal-"};
    std::string models = location.path() + "/models";
    std::string folder = models + "/K3";

    void SetUp() override {
        ASSERT_EQ(::mkdir(models.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    // Opens a new selection on each call. A test that needs the selection to predate a change must
    // call this first and keep the result.
    std::shared_ptr<const ArtifactVerificationRoot> root() {
        return ArtifactVerificationRoot::open({"models", "K3"}, location.path());
    }
    // Makes four entries, three files and one directory, holding 10 + 20 + 5 = 35 bytes. The
    // single subdirectory matters: the hook tests count on one directory being opened per walk.
    void fill() {
        writeFile(folder + "/a.bin", std::string(10, 'a'));
        writeFile(folder + "/b.bin", std::string(20, 'b'));
        ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
        writeFile(folder + "/sub/c.bin", std::string(5, 'c'));
    }
    bool untouched() { return exists(folder + "/a.bin") && exists(folder + "/sub/c.bin"); }
    std::vector<std::string> leftovers() { return interruptedRemovals(models); }
    // During the delete walk the folder stands under its hidden name.
    void swapSubdirectoryWhileHidden() {
        // The hidden name is not known beforehand, so it is found by listing. Moving sub out and
        // making a new one leaves the same path leading to a different directory. The original
        // goes outside models, where it cannot be mistaken for a leftover.
        const auto hidden = leftovers();
        ASSERT_EQ(hidden.size(), 1u);
        const std::string sub = models + "/" + hidden[0] + "/sub";
        ASSERT_EQ(::rename(sub.c_str(), (location.path() + "/sub-original").c_str()), 0);
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    }
};

TEST_F(Removal, RefusesTheRegisteredLocationItself) {
    // An empty component list makes the root the storage location itself, here models.
    const auto error = removalError([&] { ArtifactVerificationRoot::open({}, models)->removeRecursively(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, RE(RE::RefusesRegisteredLocation{models}));
    EXPECT_STREQ(error->what(),
                 ("removal refused because '" + models + "' is the registered storage location itself").c_str());
}

TEST_F(Removal, AnEmptyFolderIsRemoved) {
    // The receipt holds the path, the entry count and the byte count. The removed folder is not
    // counted as an entry, so an empty one gives 0 and 0.
    EXPECT_EQ(root()->removeRecursively(), (ArtifactRemovalReceipt{folder, 0, 0}));
    EXPECT_FALSE(exists(folder));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Removal, CountsThenRemovesEverythingButALinksTarget) {
    fill();
    const std::string outside = location.path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    writeFile(outside + "/keep.bin", "keep");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    // Five entries are the four from fill plus the link. The link adds nothing to the 35 bytes,
    // and its target is neither counted nor followed.
    EXPECT_EQ(root()->removeRecursively(), (ArtifactRemovalReceipt{folder, 5, 35}));
    EXPECT_FALSE(exists(folder));
    EXPECT_TRUE(exists(outside + "/keep.bin"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Removal, APipeInsideIsRefusedAndNothingChanges) {
    fill();
    // The pipe lies one level down, so the walk has to descend to find it. Files at the top are
    // deleted before sub is opened, as a later test shows, so finding a.bin intact means the
    // refusal came ahead of any deletion.
    ASSERT_EQ(::mkfifo((folder + "/sub/pipe").c_str(), 0600), 0);
    EXPECT_EQ(removalError([&] { root()->removeRecursively(); }), RE(RE::UnsupportedEntry{folder + "/sub/pipe"}));
    EXPECT_TRUE(untouched());
}

TEST_F(Removal, AcceptsOneHundredTwentyEightLevelsAndRefusesOneMore) {
    std::string deepest = folder;
    for (int level = 1; level <= 128; ++level) {
        deepest += "/d";
        ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0);
    }
    {
        // Selected before the extra level exists, so the refusal comes from the walk at level 129
        // and not from opening the root.
        const auto selected = root();
        const std::string extra = deepest + "/d";
        ASSERT_EQ(::mkdir(extra.c_str(), 0755), 0);
        // Creating the extra level does not touch the folder's own times, so the root still holds.
        EXPECT_EQ(removalError([&] { selected->removeRecursively(); }), RE(RE::InvalidTarget{extra}));
        EXPECT_TRUE(exists(extra));
        // Back to 128 levels; with the extra one still there the second removal would be refused
        // too.
        ASSERT_EQ(::rmdir(extra.c_str()), 0);
    }
    EXPECT_EQ(root()->removeRecursively(), (ArtifactRemovalReceipt{folder, 128, 0}));
    EXPECT_FALSE(exists(folder));
}

TEST_F(Removal, WithoutAnAtomicSwapNothingChanges) {
    fill();
    ArtifactRemovalHooks hooks;
    // Takes the place of the rename and fails the way a system call does, with -1 and errno. The
    // errno set here must come back inside the error.
    hooks.rename = [](int, const std::string&, const std::string&, unsigned) {
        errno = EINVAL;
        return -1;
    };
    const auto error = removalError([&] { root()->removeRecursively(hooks); });
    EXPECT_EQ(error, RE(RE::AtomicIsolationUnavailable{folder, EINVAL}));
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Removal, AFolderReplacedAfterSelectionIsSwappedBackUntouched) {
    fill();
    const auto selected = root();
    ArtifactRemovalHooks hooks;
    // Runs after selection but before the folder is hidden. The name now leads to a new, empty
    // directory, so the removal has to notice that it is holding a different object and put that
    // one back.
    hooks.beforeIsolation = [&] {
        ASSERT_EQ(::rename(folder.c_str(), (models + "/K3-original").c_str()), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    };
    EXPECT_EQ(removalError([&] { selected->removeRecursively(hooks); }), RE(RE::Changed{folder}));
    EXPECT_TRUE(exists(folder));
    EXPECT_TRUE(exists(models + "/K3-original/sub/c.bin"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Removal, ADirectorySwappedInWhileCountingIsRefused) {
    fill();
    ArtifactRemovalHooks hooks;
    hooks.beforeOpeningDirectory = [&](const std::string& path) {
        // The first directory announced is sub, so the selected folder itself does not trigger the
        // hook. The renames work on this path because the folder still has its visible name while
        // counting.
        ASSERT_EQ(path, folder + "/sub");
        ASSERT_EQ(::rename(path.c_str(), (location.path() + "/sub-original").c_str()), 0);
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    };
    EXPECT_EQ(removalError([&] { root()->removeRecursively(hooks); }), RE(RE::Changed{folder + "/sub"}));
    EXPECT_TRUE(exists(folder + "/a.bin"));
    EXPECT_TRUE(exists(location.path() + "/sub-original/c.bin"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Removal, AFailureWhileDeletingPutsTheRemainderBackUnderItsName) {
    fill();
    // Each walk opens sub once, so call 1 belongs to counting and call 2 to deleting.
    int opened = 0;
    ArtifactRemovalHooks hooks;
    hooks.beforeOpeningDirectory = [&](const std::string& path) {
        if (++opened < 2) return;  // the count walk
        // Deleting, with the folder under its hidden name: the subdirectory is swapped for another.
        ASSERT_EQ(path, folder + "/sub");
        swapSubdirectoryWhileHidden();
    };
    // The error names the path the user knows, although the directory stood under the hidden name
    // when it failed.
    EXPECT_EQ(removalError([&] { root()->removeRecursively(hooks); }), RE(RE::Changed{folder + "/sub"}));
    // This is the empty replacement; the original sub now lies outside models.
    EXPECT_TRUE(exists(folder + "/sub"));
    EXPECT_FALSE(exists(folder + "/a.bin"));  // deleted before the failure
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Removal, CancellationWhileDeletingPutsTheRemainderBack) {
    fill();
    CancellationToken cancellation;
    int opened = 0;
    ArtifactRemovalHooks hooks;
    hooks.beforeOpeningDirectory = [&](const std::string&) {
        // Only requests cancellation; the removal has to notice it and still put the folder back
        // before the exception leaves. Since sub had not been emptied yet, c.bin survives while
        // b.bin is already gone.
        if (++opened == 2) cancellation.cancel();
    };
    EXPECT_THROW(root()->removeRecursively(hooks, cancellation), CancellationError);
    EXPECT_TRUE(exists(folder + "/sub/c.bin"));
    EXPECT_FALSE(exists(folder + "/b.bin"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Removal, WhenTheNameIsTakenTheRemainderIsReportedByItsHiddenName) {
    fill();
    int opened = 0;
    ArtifactRemovalHooks hooks;
    hooks.beforeOpeningDirectory = [&](const std::string& path) {
        if (++opened < 2) return;
        ASSERT_EQ(path, folder + "/sub");
        swapSubdirectoryWhileHidden();
        // mkdir fails on an existing name, so this also shows that the visible name is free while
        // the deletion runs. The remainder can then not return to it.
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);  // someone creates a folder at the name meanwhile
    };
    EXPECT_EQ(removalError([&] { root()->removeRecursively(hooks); }), RE(RE::Changed{folder + "/sub"}));
    const auto hidden = leftovers();
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0].starts_with(".corvane-removing-"));
    // The prefix takes 18 characters, which leaves 36 for the part that follows it.
    EXPECT_EQ(hidden[0].size(), 54u);
    EXPECT_TRUE(exists(models + "/" + hidden[0] + "/sub"));
}

TEST_F(Removal, ABindMountInsideIsAnotherFilesystem) {
    fill();
    TemporaryFolder elsewhere{"corvane-bind-"};
    writeFile(elsewhere.file("precious.bin"), "keep");
    // A bind mount from the same filesystem keeps the same device number, so comparing device
    // numbers alone would not reveal it.
    if (::mount(elsewhere.path().c_str(), (folder + "/sub").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN (running as uid " << ::getuid()
                     << "): " << std::strerror(errno);
    }
    // The result is kept so that the mount can be detached before the checks, which then see the
    // original sub again.
    const auto error = removalError([&] { root()->removeRecursively(); });
    ::umount2((folder + "/sub").c_str(), MNT_DETACH);
    EXPECT_EQ(error, RE(RE::CrossedFilesystem{folder + "/sub"}));
    EXPECT_TRUE(exists(elsewhere.file("precious.bin")));
    EXPECT_TRUE(exists(folder + "/a.bin"));
}

// One row of the sentence table. The name becomes part of the test name, so it must be unique and
// made of letters, digits or underscores.
struct RemovalText {
    std::string name;
    RE::Case errorCase;
    std::string text;
};

// Lets GoogleTest show a row by its name in place of its raw bytes.
std::ostream& operator<<(std::ostream& out, const RemovalText& c) { return out << c.name; }

class RemovalErrorTexts : public ::testing::TestWithParam<RemovalText> {};

TEST_P(RemovalErrorTexts, AreTheSentencesShown) {
    EXPECT_EQ(std::string(RE(GetParam().errorCase).what()), GetParam().text);
}

// Paths and errno values are plain inputs that must appear unchanged in the text, including a
// negative errno. The refusal of the registered location is missing here because its sentence is
// checked in the first test.
INSTANTIATE_TEST_SUITE_P(
    AllCases, RemovalErrorTexts,
    ::testing::Values(
        RemovalText{"invalidTarget", RE::InvalidTarget{"/m/K3"},
                    "removal refused because '/m/K3' is not a safe artifact target"},
        RemovalText{"cannotPrepare", RE::CannotPrepare{"/m/K3", 13}, "removal could not prepare '/m/K3' (errno 13)"},
        RemovalText{"atomicIsolationUnavailable", RE::AtomicIsolationUnavailable{"/m/K3", 22},
                    "removal of '/m/K3' requires an atomic filesystem swap that is unavailable (errno 22)"},
        RemovalText{"cannotRead", RE::CannotRead{"/m/K3", -1}, "removal could not inspect '/m/K3' (errno -1)"},
        RemovalText{"cannotRemove", RE::CannotRemove{"/m/K3/a", 39}, "removal could not delete '/m/K3/a' (errno 39)"},
        RemovalText{"crossedFilesystem", RE::CrossedFilesystem{"/m/K3/s"},
                    "removal refused because '/m/K3/s' crosses into another filesystem"},
        RemovalText{"unsupportedEntry", RE::UnsupportedEntry{"/m/K3/p"},
                    "removal refused because '/m/K3/p' is not a regular file, directory, or symbolic link"},
        RemovalText{"accountingOverflow", RE::AccountingOverflow{"/m/K3"},
                    "removal refused because the contents of '/m/K3' cannot be counted safely"},
        RemovalText{"changed", RE::Changed{"/m/K3"}, "removal refused because '/m/K3' changed after it was selected"}),
    [](const ::testing::TestParamInfo<RemovalText>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
