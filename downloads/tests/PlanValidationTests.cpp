// Plan and destination validation: each refusal's exact text, the collision rules under both
// answers of the case probe, and a job's path resolution against its registered root.
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "downloads/testing/DownloadTestSupport.hpp"
#include "downloads/validation/JobPathResolution.hpp"
#include "downloads/validation/PlanValidation.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Gives the same answer for every path, so the collision cases do not depend on the file system
// that the tests run on.
class FixedCaseProbe final : public CaseSensitivityProbe {
public:
    explicit FixedCaseProbe(bool sensitive) : sensitive_(sensitive) {}
    std::optional<bool> caseSensitive(const std::string&) const override { return sensitive_; }

private:
    bool sensitive_;
};

// Answers only for one folder; everything else has no answer.
class OneFolderProbe final : public CaseSensitivityProbe {
public:
    OneFolderProbe(std::string folder, bool sensitive) : folder_(std::move(folder)), sensitive_(sensitive) {}
    // An empty result means that this folder gives no answer, which is different from answering
    // false. The caller then has to look elsewhere.
    std::optional<bool> caseSensitive(const std::string& path) const override {
        if (path == folder_) return sensitive_;
        return std::nullopt;
    }

private:
    std::string folder_;
    bool sensitive_;
};

// Turns a validation into a string that can be compared: the error's text, or "accepted" when
// nothing was thrown. An exception of another type is not caught here and fails the test.
std::string refusalText(const std::function<void()>& work) {
    try {
        work();
    } catch (const DownloadError& error) {
        return error.what();
    }
    return "accepted";
}

struct PlanCase {
    const char* name;
    // A function rather than a finished plan, so the plan is built while the test runs and inside
    // refusalText. A DownloadError thrown during building would therefore be compared like one
    // from the validation.
    std::function<DownloadPlan()> plan;
    bool caseSensitive;
    const char* expected;  // "accepted" or the refusal's description
};

// Takes the model and repository from a valid one-file plan and replaces only the files, so a
// refusal can come only from the files under test. Building through make also gives the plan a
// reconciliation that fits those files.
DownloadPlan withFiles(std::vector<RepoFile> files) {
    auto plan = testDownloadPlan({{"x.bin", 1}});
    return DownloadPlan::make(plan.model, plan.repo, std::move(files), std::nullopt);
}

RepoFile file(std::string path, std::uint64_t size = 1, FileDigest digest = FileDigest::sha256(std::string(64, 'a'))) {
    // The flag is computed before the path is moved into the result. The default digest has the 64
    // digits that the sha256 rule asks for, so cases about other rules do not trip over it.
    const bool payload = RepoFile::isPayloadPath(path);
    return RepoFile{std::move(path), size, std::move(digest), payload};
}

class PlanRefusals : public ::testing::TestWithParam<PlanCase> {
protected:
    TemporaryFolder folder{"corvane-validation-"};
};

// Each case runs against an existing empty folder with no registered root or identity, so the
// destination adds no refusal of its own. The full text is compared, which fixes both the rule
// that is broken and the value that is reported.
TEST_P(PlanRefusals, DescribeTheFirstBrokenRule) {
    const PlanCase& c = GetParam();
    const FixedCaseProbe probe(c.caseSensitive);
    EXPECT_EQ(refusalText([&] { validateDownloadPlan(c.plan(), folder.path(), std::nullopt, std::nullopt, probe); }),
              c.expected);
}

// 2^63, half of the range of a 64-bit unsigned number. One such size fits, but two add up to 2^64,
// which wraps to 0.
const std::uint64_t half = std::uint64_t{1} << 63;

// Each case gives a name, a plan builder, the probe's answer and the expected text. The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, PlanRefusals,
    ::testing::Values(
        PlanCase{
            "RepoID",
            [] {
                auto plan = testDownloadPlan({{"x.bin", 1}});
                // The valid plan is edited after it was built, so the validation itself has to
                // notice the bad value and cannot rely on make.
                plan.repo.repoID = "bad";
                return plan;
            },
            true,
            "downloadPlan.repoID is bad; allowed: a canonical Hugging Face repository ID in the form 'owner/name'"},
        PlanCase{"Revision",
                 [] {
                     auto plan = testDownloadPlan({{"x.bin", 1}});
                     plan.repo.revision = "main";
                     return plan;
                 },
                 true, "downloadPlan.revision is main; allowed: a lowercase 40-hex commit"},
        PlanCase{"NoFiles", [] { return withFiles({}); }, true, "downloadPlan.files is 0; allowed: at least one file"},
        PlanCase{"EmptyPiece", [] { return withFiles({file("a//b")}); }, true,
                 "downloadPlan.path is a//b; allowed: a canonical repository-relative path"},
        PlanCase{"Twice",
                 [] {
                     return withFiles({file("x.bin"), file("x.bin")});
                 },
                 true, "downloadPlan.path is x.bin; allowed: a path occurring exactly once in the plan"},
        PlanCase{"PayloadFlag",
                 [] {
                     auto f = file("u/a.bin");
                     // The path u/a.bin counts as payload, so a false flag contradicts what the
                     // path says.
                     f.isPayload = false;
                     return withFiles({f});
                 },
                 true, "downloadPlan.isPayload is false for 'u/a.bin'; allowed: the repository path classification"},
        PlanCase{"ShortSha256", [] { return withFiles({file("x.bin", 1, FileDigest::sha256(std::string(63, 'a')))}); },
                 true, "downloadPlan.digest is x.bin; allowed: a 64-digit hexadecimal sha256 digest"},
        PlanCase{"UpperCaseBlobDigest",
                 [] { return withFiles({file("x.bin", 1, FileDigest::gitBlobSHA1(std::string(40, 'A')))}); }, true,
                 "accepted"},
        PlanCase{
            "TotalOverflow",
            [] {
                // a.bin alone brings the total to 2^63, which still fits. The overflow happens on
                // adding b.bin, and so the refusal names the second file.
                return withFiles({file("a.bin", half), file("b.bin", half)});
            },
            true,
            "downloadPlan.totalBytes is overflow while adding 'b.bin'; allowed: a byte total representable by UInt64"},
        PlanCase{"ReconciliationWording",
                 [] {
                     auto plan = testDownloadPlan({{"x.bin", 1}});
                     // Only the note's wording changes, yet the plan is refused: the
                     // reconciliation is compared with one derived again from the files and the
                     // index.
                     plan.reconciliation.note = "other words";
                     return plan;
                 },
                 true,
                 "downloadPlan.reconciliation is does not match the plan's files and index; allowed: the "
                 "reconciliation derived from downloadPlan.files and downloadPlan.index"},
        PlanCase{"CaseCollisionInsensitive",
                 [] {
                     // On a case-insensitive volume both names would be the same file. The later
                     // path is refused, and the text names the earlier one that already holds the
                     // place. The next case shows the same plan passing when the probe says
                     // sensitive.
                     return withFiles({file("Model.bin"), file("model.bin")});
                 },
                 false,
                 "downloadPlan.path is model.bin; allowed: a storage path distinct from final path for 'Model.bin' at "
                 "'Model.bin'"},
        PlanCase{"CaseCollisionSensitive",
                 [] {
                     return withFiles({file("Model.bin"), file("model.bin")});
                 },
                 true, "accepted"},
        PlanCase{"ComposedAndDecomposedInsensitive",
                 [] {
                     // Both names show the same accented letter. The first stores it as one code
                     // point, the second as a plain e followed by a combining accent. Their bytes
                     // differ, but they count as one name when the volume is insensitive, so
                     // folding letter case alone would not be enough.
                     return withFiles({file("caf\xC3\xA9.bin"), file("cafe\xCC\x81.bin")});
                 },
                 false,
                 "downloadPlan.path is cafe\xCC\x81.bin; allowed: a storage path distinct from final path for "
                 "'caf\xC3\xA9.bin' at 'caf\xC3\xA9.bin'"},
        PlanCase{"ComposedAndDecomposedSensitive",
                 [] {
                     return withFiles({file("caf\xC3\xA9.bin"), file("cafe\xCC\x81.bin")});
                 },
                 true, "accepted"},
        PlanCase{"PartPathCollision",
                 [] {
                     // While x.bin is being fetched, its data sits under its name plus
                     // .corvane-part, which is exactly the second file's final name. This clash
                     // does not depend on letter case, so it is refused on a sensitive volume too.
                     return withFiles({file("x.bin"), file("x.bin.corvane-part")});
                 },
                 true,
                 "downloadPlan.path is x.bin.corvane-part; allowed: a storage path distinct from part path for 'x.bin' "
                 "at 'x.bin.corvane-part'"},
        PlanCase{"FileBelowFile",
                 [] {
                     // The name a would have to be a file and a folder at the same time.
                     return withFiles({file("a"), file("a/b.bin")});
                 },
                 true,
                 "downloadPlan.path is a/b.bin; allowed: a storage path with no planned file or part path at ancestor "
                 "'a'"}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

class DestinationChecks : public ::testing::Test {
protected:
    // The path is only named here, not created. Each test decides whether it is missing, a file or
    // a directory.
    std::string root() const { return folder.path() + "/root"; }
    TemporaryFolder folder{"corvane-destination-"};
    DownloadPlan plan = testDownloadPlan({{"m/x.bin", 4}});
};

TEST_F(DestinationChecks, DestinationTexts) {
    EXPECT_EQ(refusalText([&] { validateDownloadPlan(plan, "https://host/x", std::nullopt, std::nullopt); }),
              "downloadDestination is https://host/x; allowed: an absolute file URL");
    writeTestFile(root(), 3);
    EXPECT_EQ(refusalText([&] { validateDownloadPlan(plan, root(), std::nullopt, std::nullopt); }),
              "downloadDestination.root is " + root() + "; allowed: a directory");
    fs::remove(root());
    // The link's target is relative and names the link itself, so resolving it never ends and the
    // system reports ELOOP. The refusal carries that system error instead of calling the root a
    // non-directory.
    fs::create_symlink("loop", folder.path() + "/loop");
    EXPECT_EQ(refusalText([&] { validateDownloadPlan(plan, folder.path() + "/loop", std::nullopt, std::nullopt); }),
              "'" + folder.path() + "/loop' is not writable: " + errorText(ELOOP));
}

TEST_F(DestinationChecks, MissingFolderPassesWithoutIdentityUnlessOneIsExpected) {
    // A file URL is accepted as well as a plain absolute path. A folder that does not exist yet
    // has no identity to report, but the paths and the total are still worked out.
    const auto validated = validateDownloadPlan(plan, "file://" + root(), std::nullopt, std::nullopt);
    EXPECT_FALSE(validated.rootIdentity);
    EXPECT_EQ(validated.totalBytes, 4u);
    EXPECT_EQ(validated.pathsByFile.at("m/x.bin"),
              (ArtifactPaths{root() + "/m/x.bin", root() + "/m/x.bin.corvane-part"}));
    EXPECT_EQ(refusalText([&] {
                  // Once an identity is registered, a missing folder is no longer acceptable,
                  // because nothing there can be the registered object.
                  validateDownloadPlan(plan, root(), root(), ArtifactRootIdentity{1, 2});
              }),
              "downloadDestination.root is " + root() + "; allowed: the directory object registered for this job");
}

TEST_F(DestinationChecks, LinkToTheRegisteredRootPassesAndLinkElsewhereIsRefused) {
    fs::create_directories(root());
    fs::create_directories(folder.path() + "/elsewhere");
    const auto identity = readRootIdentity(root());
    fs::create_directory_symlink(root(), folder.path() + "/link");
    fs::create_directory_symlink(folder.path() + "/elsewhere", folder.path() + "/other");
    // Going through the link is allowed because it resolves to the registered directory. The
    // physical root is the resolved one, while the file paths keep the spelling that the caller
    // gave.
    const auto validated = validateDownloadPlan(plan, folder.path() + "/link", root(), identity);
    EXPECT_EQ(validated.physicalRoot, root());
    EXPECT_EQ(validated.pathsByFile.at("m/x.bin").final, folder.path() + "/link/m/x.bin");
    EXPECT_EQ(refusalText([&] { validateDownloadPlan(plan, folder.path() + "/other", root(), identity); }),
              "downloadDestination.root is " + folder.path() + "/elsewhere; allowed: the registered artifact root (" +
                  root() + ")");
    // The old directory is renamed, not deleted. It still exists when the new one is made, so the
    // new one cannot be given the same inode number. The path is equal but the object is not, and
    // that must be refused.
    fs::rename(root(), root() + "-old");
    fs::create_directories(root());
    EXPECT_EQ(refusalText([&] { validateDownloadPlan(plan, root(), root(), identity); }),
              "downloadDestination.root is " + root() + "; allowed: the directory object registered for this job");
}

TEST_F(DestinationChecks, CaseProbeAsksTheNearestAncestorThatAnswers) {
    const OneFolderProbe sensitiveParent(folder.path(), true);
    // None of the three lower folders exists or gets an answer from the probe, so the search has
    // to climb to the temporary folder.
    EXPECT_TRUE(destinationIsCaseSensitive(folder.path() + "/not/yet/made", sensitiveParent));
    const OneFolderProbe nobody("/nowhere", true);
    EXPECT_FALSE(destinationIsCaseSensitive(folder.path() + "/x", nobody)) << "no answer counts as insensitive";
    // Only the presence of an answer is checked, since the answer itself depends on the machine's
    // volume.
    EXPECT_TRUE(systemCaseSensitivityProbe().caseSensitive(folder.path()).has_value());
}

TEST_F(DestinationChecks, JobPathResolution) {
    fs::create_directories(root());
    const auto identity = *readRootIdentity(root());
    fs::create_directory_symlink(root(), folder.path() + "/link");
    EXPECT_EQ(resolveArtifactPaths("m/x.bin", folder.path() + "/link", root(), identity),
              (ArtifactPaths{folder.path() + "/link/m/x.bin", folder.path() + "/link/m/x.bin.corvane-part"}));
    for (const char* bad : {"../x", "/x", "a//b", ""}) {
        // The destination is wrong here too, yet the refusal must name the path, which shows that
        // the path is checked first. With the good path below, the same kind of destination is
        // refused for its own sake.
        EXPECT_EQ(refusalText([&] { resolveArtifactPaths(bad, "ftp://nowhere", root(), identity); }),
                  "downloadPlan.path is " + std::string(bad) + "; allowed: a canonical repository-relative path");
    }
    EXPECT_EQ(refusalText([&] { resolveArtifactPaths("x.bin", "ftp://h/x", root(), identity); }),
              "downloadDestination is ftp://h/x; allowed: an absolute file URL");
    // Same replacement as in the plan check: resolving a path for a job must also notice a new
    // directory under the registered name.
    fs::rename(root(), root() + "-old");
    fs::create_directories(root());
    EXPECT_EQ(refusalText([&] { resolveArtifactPaths("x.bin", root(), root(), identity); }),
              "downloadDestination.root is " + root() + "; allowed: the directory object registered for this job");
}

}  // namespace
}  // namespace corvane
