// A folder from outside the artifact, holding byte-identical copies of its files, bind-mounted over
// one of the artifact's own folders: same device number, another mount. Every check refuses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hub/digests/FileDigestComputer.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/volumes/PrivateMountNamespace.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/EvidenceCheck.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/tests/ArtifactFolderFixture.hpp"
#include "verification/verifier/ArtifactVerificationError.hpp"
#include "verification/verifier/SelectedFileChecks.hpp"

namespace corvane {
namespace {

using testing_support::ArtifactFolder;
using testing_support::MemoryLedger;
using testing_support::TestProbes;
using BindFE = ArtifactFilesystemEvidenceError;

// The copies live in a temporary folder of their own, beside the artifact and not within it, so
// the mount brings in files that never belonged to the artifact folder.
class BindMountedArtifact : public ::testing::Test {
protected:
    ArtifactFolder artifact;
    TemporaryFolder outside{"corvane-outside-"};
    TestProbes probes;

    void SetUp() override {
        // "layers/" is 7 characters long, so "layers/0.bin" is written as "0.bin" at the top of
        // the outside folder, where the mount over "layers" makes it appear under its old path.
        // "index.json" is not copied.
        for (const auto& [path, content] : artifact.contents)
            if (path.starts_with("layers/")) testing_support::writeFile(outside.path() + "/" + path.substr(7), content);
    }

    // Runs `check` with the outside copy mounted over "layers"; skips where that is not permitted.
    void withOutsideLayers(const std::function<int()>& check) {
        // `check` reports through its return value: 0 is the expected refusal, 1 means nothing was
        // thrown and 2 means the error was another case or path. A failed bind mount gives 100,
        // which fails the test instead of skipping it.
        const auto result = runInPrivateMountNamespace([&] {
            if (!bindMount(outside.path(), artifact.folder + "/layers")) return 100;
            return check();
        });
        // An empty result means the namespace could not be had, so `check` has no verdict to
        // compare. The skip returns from this helper, before the result is dereferenced.
        if (!result) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(*result, 0);
    }
};

TEST_F(BindMountedArtifact, EvidenceRecordedThroughTheMountIsChanged) {
    withOutsideLayers([&] {
        try {
            // The evidence is taken with the mount already in place, so its file identities are
            // those of the mounted copies and match what the check finds. The refusal must
            // therefore come from noticing the mount. "index.json" comes first but lies outside
            // the mount, so "layers/0.bin" is the first path named.
            checkEvidenceOnDisk(artifact.evidence(), artifact.folder, probes);
            return 1;
        } catch (const BindFE& error) {
            return error.errorCase() == BindFE::Case(BindFE::Changed{"layers/0.bin"}) ? 0 : 2;
        }
    });
}

TEST_F(BindMountedArtifact, RuntimeAuthorityRefusesFilesThroughTheMount) {
    withOutsideLayers([&] {
        const auto root = ArtifactVerificationRoot::open({"models", "K3"}, artifact.location.path());
        // Building the authority stays outside the `try`, so a refusal at this step would not be
        // taken for the expected one. Only `openFile` may give it, and it names the requested
        // "layers/1.bin", not the first file under the mount.
        const auto authority = ArtifactRuntimeAuthority::make(root, artifact.evidence(), probes);
        try {
            (void)authority->openFile("layers/1.bin");
            return 1;
        } catch (const BindFE& error) {
            return error.errorCase() == BindFE::Case(BindFE::Changed{"layers/1.bin"}) ? 0 : 2;
        }
    });
}

TEST_F(BindMountedArtifact, AVerificationPassEndsAsChanged) {
    withOutsideLayers([&] {
        std::vector<RepoFile> selection;
        // Sizes and digests come from the original contents, which the outside copies repeat byte
        // for byte. Content checks alone would therefore accept the mounted files.
        for (const auto& [path, content] : artifact.contents)
            selection.push_back(
                {path, content.size(), FileDigest::sha256(sha256Hex(std::string_view(content))), false});
        const OwnedDescriptor folder = openDirectoryNoFollow(artifact.folder);
        // The root is the artifact's own folder, above the mount point, so its device is the one
        // the files are held to. The mounted copies share that device number, so comparing devices
        // cannot tell them apart.
        const auto identity = filesystemIdentity(folder.get(), artifact.folder, true);
        MemoryLedger ledger;
        const ArtifactVerificationProgressHandler progress;
        const ArtifactVerifierHooks hooks = testing_support::testVolumeHooks(probes);
        const CancellationToken cancellation;
        ArtifactVerificationCheckpoint values;
        values.rootPath = artifact.folder;
        try {
            (void)checkSelectedFiles(SelectedFileCheckInputs{selection,
                                                             500,
                                                             folder.get(),
                                                             identity.device,
                                                             values,
                                                             {},
                                                             std::nullopt,
                                                             progress,
                                                             hooks,
                                                             ledger,
                                                             nullptr,
                                                             cancellation});
            return 1;
        } catch (const ArtifactVerificationError& error) {
            // `get_if` gives null when the error holds another case, so the path is compared only
            // for a filesystem change. Any other verification error returns 2.
            const auto* changed = std::get_if<ArtifactVerificationError::FilesystemChanged>(&error.errorCase());
            return changed && changed->path == "layers/0.bin" ? 0 : 2;
        }
    });
}

}  // namespace
}  // namespace corvane
