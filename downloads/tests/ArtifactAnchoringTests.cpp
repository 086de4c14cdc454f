// Hostile folders against the admission of planned paths and the anchored walk: each case checks
// the refusal's words and that a sentinel tree outside the root is left exactly as it was.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "downloads/anchored/ArtifactAnchoring.hpp"
#include "downloads/testing/DownloadTestSupport.hpp"
#include "downloads/validation/PlanValidation.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/volumes/PrivateMountNamespace.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Fixture with two sibling folders in one temporary folder: the root under test and a tree outside
// it. SetUp records a description of the outside tree and TearDown compares it, so a write that
// escapes through a link fails the test even when the test's own expectations hold.
class AnchoringFolders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root());
        writeTestFile(outside() + "/secret.bin", 5);
        fs::create_directories(outside() + "/sub");
        sentinel = describeTree(outside());
    }
    void TearDown() override { EXPECT_EQ(describeTree(outside()), sentinel) << "the tree outside the root changed"; }

    std::string root() const { return folder.path() + "/root"; }
    std::string outside() const { return folder.path() + "/outside"; }
    // Reads the identity afresh on each call and dereferences it unchecked, so the root must
    // exist. A test that replaces the root has to save the identity beforehand, or it would get
    // the replacement's.
    ArtifactRootIdentity identity() const { return *readRootIdentity(root()); }

    // The allowed text (invalidOption) or the reason (destinationNotWritable) of the refusal.
    static std::string refusalOf(const std::function<void()>& work) {
        // Turns an outcome into one string, so that refusals and admissions can be compared alike.
        // Exceptions other than DownloadError pass through and fail the test, and an error of
        // another case falls back to its full message.
        try {
            work();
        } catch (const DownloadError& error) {
            if (const auto* option = std::get_if<DownloadError::InvalidOption>(&error.errorCase()))
                return option->allowed;
            if (const auto* path = std::get_if<DownloadError::DestinationNotWritable>(&error.errorCase())) {
                return path->reason;
            }
            return error.what();
        }
        return "accepted";
    }

    TemporaryFolder folder{"corvane-anchoring-"};
    std::string sentinel;
};

// One row of the admission table: arrange plants the entries on disk, path is relative to the
// root, and refusal is the text refusalOf must give, with "accepted" for a path that is admitted.
struct AdmissionCase {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> arrange;
    const char* path;
    bool partFile;
    const char* refusal;
};

class AdmissionRefusals : public AnchoringFolders, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionRefusals, RefuseWithTheRule) {
    const AdmissionCase& c = GetParam();
    c.arrange(root(), outside());
    EXPECT_EQ(refusalOf([&] { containedLeafURL(c.path, root(), root(), c.partFile); }), c.refusal);
}

// Each name becomes part of a gtest test name, so it must be unique and made of letters and
// digits. A link whose target exists is judged by where it leads, while the dangling one is
// refused as a leaf of the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    HostileFolders, AdmissionRefusals,
    ::testing::Values(
        AdmissionCase{"IntermediateLinkInside",
                      [](const std::string& r, const std::string&) {
                          fs::create_directories(r + "/real");
                          // The relative target resolves from the link's own folder, so root/a
                          // leads to root/real. The target stays inside the root, which leaves the
                          // link itself as the reason for the refusal.
                          fs::create_directory_symlink("real", r + "/a");
                      },
                      "a/b.bin", false, "a path with no symbolic-link redirection below the artifact root"},
        AdmissionCase{"IntermediateLinkOutside",
                      [](const std::string& r, const std::string& o) { fs::create_directory_symlink(o, r + "/a"); },
                      "a/b.bin", false, "a path whose resolved target stays inside the artifact root"},
        AdmissionCase{"LeafLinkInside",
                      [](const std::string& r, const std::string&) {
                          writeTestFile(r + "/y.bin", 3);
                          fs::create_symlink("y.bin", r + "/x.bin");
                      },
                      "x.bin", false, "a path with no symbolic-link redirection below the artifact root"},
        AdmissionCase{
            "LeafLinkOutside",
            [](const std::string& r, const std::string& o) { fs::create_symlink(o + "/secret.bin", r + "/x.bin"); },
            "x.bin", false, "a path whose resolved target stays inside the artifact root"},
        AdmissionCase{"DanglingLeafLink",
                      [](const std::string& r, const std::string&) { fs::create_symlink("nowhere", r + "/x.bin"); },
                      "x.bin", false, "an absent path or an existing regular file"},
        AdmissionCase{"FifoAtFinal",
                      [](const std::string& r, const std::string&) { ::mkfifo((r + "/x.bin").c_str(), 0600); }, "x.bin",
                      false, "an absent path or an existing regular file"},
        AdmissionCase{
            "FifoAtPart",
            [](const std::string& r, const std::string&) { ::mkfifo((r + "/x.bin.corvane-part").c_str(), 0600); },
            "x.bin.corvane-part", true, "an absent path or an existing regular file"},
        AdmissionCase{"DirectoryAtFinal",
                      [](const std::string& r, const std::string&) { fs::create_directories(r + "/x.bin"); }, "x.bin",
                      false, "an absent path or an existing regular file"},
        AdmissionCase{"HardLinkedPart",
                      [](const std::string& r, const std::string&) {
                          writeTestFile(r + "/x.bin.corvane-part", 4);
                          // The second name raises the link count to 2, so bytes written to the
                          // part file would also appear under the other name.
                          fs::create_hard_link(r + "/x.bin.corvane-part", r + "/other");
                      },
                      "x.bin.corvane-part", true, "an unlinked destination or a private single-link part file"},
        AdmissionCase{"HardLinkedFinalIsAdmitted",
                      [](const std::string& r, const std::string&) {
                          writeTestFile(r + "/x.bin", 4);
                          // The same arrangement at a final name is admitted: the single-link rule
                          // applies to part files.
                          fs::create_hard_link(r + "/x.bin", r + "/other");
                      },
                      "x.bin", false, "accepted"},
        AdmissionCase{"ClimbsOut", [](const std::string&, const std::string&) {}, "../x", false,
                      "a path contained by the artifact root"},
        AdmissionCase{"TheRootItself", [](const std::string&, const std::string&) {}, ".", false,
                      "a path contained by the artifact root"}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) { return std::string(info.param.name); });

TEST_F(AnchoringFolders, PartFileIsCreatedPrivatelyWithItsFolders) {
    // The true argument lets the walk create the missing folders a and a/b. RemovalRules passes
    // false for a missing folder and gets an exception instead.
    withAnchoredParent("a/b/x.bin.corvane-part", root(), identity(), true, [](const AnchoredParent& parent) {
        const auto leaf = openPartFile(parent);
        EXPECT_EQ(leaf.sizeBytes, 0u);
        ::close(leaf.descriptor);
    });
    struct stat facts {};
    ASSERT_EQ(::stat((root() + "/a/b").c_str(), &facts), 0);
    // Masking with 0777 drops the file type bits from st_mode and leaves the permissions: the
    // folder is readable by others, the part file by its owner alone.
    EXPECT_EQ(facts.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((root() + "/a/b/x.bin.corvane-part").c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

TEST_F(AnchoringFolders, IntermediateLinkSwappedInAfterValidationIsNotFollowed) {
    fs::create_directories(root() + "/a");
    const auto plan = testDownloadPlan({{"a/x.bin", 4}});
    const auto validated = validateDownloadPlan(plan, root(), std::nullopt, std::nullopt);
    // Validation has already accepted root/a as a real folder. This replaces it with a link, and
    // it is passed as the last argument of withAnchoredParent so that the change happens within
    // that call.
    const auto swap = [&] {
        fs::rename(root() + "/a", root() + "/a-old");
        fs::create_directory_symlink(outside() + "/sub", root() + "/a");
    };
    const std::string refusal = refusalOf([&] {
        withAnchoredParent(
            "a/x.bin.corvane-part", validated.physicalRoot, *validated.rootIdentity, true,
            [](const AnchoredParent& parent) { ::close(openPartFile(parent).descriptor); }, swap);
    });
    EXPECT_EQ(refusal, errorText(ENOTDIR)) << "O_NOFOLLOW | O_DIRECTORY refuses a link";
    EXPECT_FALSE(fs::exists(outside() + "/sub/x.bin.corvane-part"));
}

TEST_F(AnchoringFolders, RootRecreatedOrReplacedByALinkIsRefused) {
    const ArtifactRootIdentity registered = identity();
    // Renaming keeps the old folder alive, so the new one at the same path cannot be given its
    // inode number and the two identities must differ.
    fs::rename(root(), root() + "-old");
    fs::create_directories(root());
    const auto touch = [&] {
        withAnchoredParent("x.bin.corvane-part", root(), registered, true,
                           [](const AnchoredParent& parent) { ::close(openPartFile(parent).descriptor); });
    };
    EXPECT_EQ(refusalOf(touch), "the directory object registered for this job");
    // This removes an empty folder and would throw on a filled one, so it also shows that the
    // refused attempt created no part file.
    fs::remove(root());
    fs::create_directory_symlink(outside() + "/sub", root());
    EXPECT_EQ(refusalOf(touch), errorText(ENOTDIR));
}

TEST_F(AnchoringFolders, FifoAndDeviceLeavesAreNeverOpened) {
    // A plain blocking open of a FIFO waits for the other end, so code that opened one here could
    // hang instead of failing.
    ASSERT_EQ(::mkfifo((root() + "/x.bin").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root() + "/x.bin.corvane-part").c_str(), 0600), 0);
    // Creating a device node needs privilege. The result is kept so that the device checks are
    // left out where mknod is refused.
    const bool device = ::mknod((root() + "/d.bin").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    // Chooses the part opener or the final opener for a path. An empty result from
    // openArtifactLeaf would come back as "accepted", which the expectations below reject.
    const auto open = [&](const std::string& path, bool part) {
        return refusalOf([&] {
            withAnchoredParent(path, root(), identity(), false, [&](const AnchoredParent& parent) {
                if (part) {
                    ::close(openPartFile(parent).descriptor);
                } else if (const auto leaf = openArtifactLeaf(parent, false)) {
                    ::close(leaf->descriptor);
                }
            });
        });
    };
    EXPECT_EQ(open("x.bin", false), "the artifact leaf is not a permitted regular file");
    EXPECT_EQ(open("x.bin.corvane-part", true), "the part path is not a private regular file");
    if (device) {
        EXPECT_EQ(open("d.bin", false), "the artifact leaf is not a permitted regular file");
        EXPECT_EQ(open("d.bin", true), "the part path is not a private regular file");
    }
}

TEST_F(AnchoringFolders, RemovalRules) {
    EXPECT_THROW(
        withAnchoredParent("missing/x.bin.corvane-part", root(), identity(), false,
                           [](const AnchoredParent& parent) { removeArtifactLeaf(parent, true, std::nullopt); }),
        AnchoredPathError);
    writeTestFile(root() + "/x.bin.corvane-part", 3);
    fs::create_hard_link(root() + "/x.bin.corvane-part", root() + "/twin");
    EXPECT_EQ(refusalOf([&] {
                  withAnchoredParent("x.bin.corvane-part", root(), identity(), false, [](const AnchoredParent& parent) {
                      removeArtifactLeaf(parent, true, std::nullopt);
                  });
              }),
              "the mutation target is not a private regular file");
    // Back to one link, so the next removal passes the private-file rule and reaches the identity
    // comparison.
    fs::remove(root() + "/twin");
    withAnchoredParent("x.bin.corvane-part", root(), identity(), false, [](const AnchoredParent& parent) {
        // The identity is one the file does not have. A mismatch is not an error: removal leaves
        // the file and returns normally, and a throw here would fail the test.
        removeArtifactLeaf(parent, true, ArtifactLeafIdentity{1, 1});
    });
    EXPECT_TRUE(fs::exists(root() + "/x.bin.corvane-part")) << "another file holds the name: it stays";
}

TEST_F(AnchoringFolders, PromotionChecksThePartFileBeforeAndAfter) {
    ArtifactLeafIdentity part;
    withAnchoredParent("m/x.bin.corvane-part", root(), identity(), true, [&](const AnchoredParent& parent) {
        const auto leaf = openPartFile(parent);
        part = leaf.identity;
        ::close(leaf.descriptor);
    });
    fs::create_directories(root() + "/m/x.bin");
    const auto promote = [&] {
        withAnchoredParent("m/x.bin", root(), identity(), true,
                           [&](const AnchoredParent& parent) { promotePartFile(parent, part); });
    };
    EXPECT_EQ(refusalOf(promote), "the final path is not a regular file");
    // The refused promotion left the part file in place, so removing the blocking folder is enough
    // for the next attempt to succeed.
    fs::remove(root() + "/m/x.bin");
    EXPECT_EQ(refusalOf(promote), "accepted");
    EXPECT_TRUE(fs::is_regular_file(root() + "/m/x.bin"));
    // The promoted file still holds the old inode under the final name, so this new part file is
    // sure to have another identity.
    writeTestFile(root() + "/m/x.bin.corvane-part", 2);
    EXPECT_EQ(refusalOf(promote), "the verified part file was replaced before promotion");
}

TEST(AnchoredWalks, MountPointBelowTheRootIsACrossing) {
    // Without a private namespace: /proc is a mount of its own below the root folder "/".
    const auto rootIdentity = readRootIdentity("/");
    ASSERT_TRUE(rootIdentity);
    try {
        withAnchoredParent("proc/self/x.bin", "/", *rootIdentity, false,
                           [](const AnchoredParent&) { ADD_FAILURE() << "the walk crossed into another mount"; });
        ADD_FAILURE() << "no refusal";
    } catch (const DownloadError& error) {
        const auto* refused = std::get_if<DownloadError::DestinationNotWritable>(&error.errorCase());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->reason, "the parent is not a directory on the registered volume");
        EXPECT_EQ(refused->path, "/proc/self/x.bin");
    }
}

TEST_F(AnchoringFolders, BindMountInsideTheRootIsACrossing) {
    fs::create_directories(root() + "/sub");
    const ArtifactRootIdentity registered = identity();
    const std::string rootPath = root();
    // Source and target sit in one temporary folder, so both sides of the bind mount share a
    // device number; comparing devices alone would miss this crossing.
    const std::string source = outside() + "/sub";
    // The outcome comes back as a number: 0 for the expected refusal, 2 when the bind failed, 3
    // for another refusal and 4 when the part file was opened.
    const auto result = runInPrivateMountNamespace([&] {
        if (!bindMount(source, rootPath + "/sub")) return 2;
        try {
            withAnchoredParent("sub/x.bin.corvane-part", rootPath, registered, true,
                               [](const AnchoredParent& parent) { ::close(openPartFile(parent).descriptor); });
        } catch (const DownloadError& error) {
            const auto* refused = std::get_if<DownloadError::DestinationNotWritable>(&error.errorCase());
            return refused && refused->reason == "the parent is not a directory on the registered volume" ? 0 : 3;
        }
        return 4;
    });
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*result, 0);
    EXPECT_FALSE(fs::exists(source + "/x.bin.corvane-part"));
}

}  // namespace
}  // namespace corvane
