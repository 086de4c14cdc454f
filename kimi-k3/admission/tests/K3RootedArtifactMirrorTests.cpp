/*
 * Exercises K3RootedArtifactMirror on small made-up artifacts written to a temporary folder. The
 * fixture's tests follow one path: write the files, take a verified reference with an authority
 * over the tree, build the mirror below a separate work folder, then compare what is on disk with
 * what was written. The order matters, because the reference describes the artifact as it stood
 * when it was taken, and several tests change the artifact afterwards to provoke a refusal.
 * Refusal cases check the error text and also that no mirror folder stays behind. The path rule
 * for what is mirrored is tested at the end without touching the disk.
 */
#include "kimi-k3/admission/K3RootedArtifactMirror.hpp"

#include <functional>
#include <map>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kimi-k3/admission/tests/AdmissionFixtures.hpp"
#include "platform/files/FileLock.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "platform/text/Uuid.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

using namespace admission_testing;

// The artifact's files, uncoded: metadata, weights, and files the mirror leaves out.
std::map<std::string, std::string> uncodedFiles() {
    // Each file has content, so an empty file in the mirror can only be a placeholder. The weights
    // differ in length and letter, so opening the wrong one shows up. layer7 and layer100 sit
    // beside layer00 and layer07 to probe the two-digit rule, and notes/manifest.json has a
    // manifest's name in a folder that is not mirrored.
    return {{"config.json", k3ConfigDocument().dump()},
            {"tokenizer.json", "{\"vocab\":{}}"},
            {"README.md", "read me"},
            {"global/embed_tokens.bin", std::string(300, 'e')},
            {"global/lm_head.bin", std::string(200, 'h')},
            {"global/final.bin", std::string(100, 'f')},
            {"layer00/manifest.json", "{\"layer\":0}"},
            {"layer00/layer00-deterministic.bin", std::string(500, 'd')},
            {"layer00/layer00-w1.mxfp4tile", std::string(50, 'w')},
            {"layer07/manifest.json", "{\"layer\":7}"},
            {"layer07/layer07-deterministic.bin", std::string(70, '7')},
            {"layer7/manifest.json", "{\"layer\":7}"},
            {"layer100/x.bin", "x"},
            {"notes/manifest.json", "{}"}};
}

// The coded layout differs in two ways: weight names end in ".coded", and the layer's manifest
// repeats its folder's name (layer00/layer00-manifest.json).
std::map<std::string, std::string> codedFiles() {
    return {{"config.json", k3ConfigDocument().dump()},
            {"global/embed_tokens.bin.coded", std::string(30, 'E')},
            {"global/lm_head.bin.coded", std::string(20, 'H')},
            {"global/final.bin.coded", std::string(10, 'F')},
            {"layer00/layer00-manifest.json", "{\"format_version\":2}"},
            {"layer00/layer00-deterministic.bin.coded", std::string(40, 'D')}};
}

class MirrorTest : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are initialised from it in declaration
    // order, and its removal takes artifact and work with it.
    TemporaryFolder location{"corvane-k3-mirror-"};
    fs::path artifact = fs::path(location.path()) / "models/K3";
    fs::path work = fs::path(location.path()) / "work/run";

    void write(const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) writeFile(artifact / path, content);
    }
    // Call this after the files are in place. The authority is taken from the temporary folder
    // down through "models" and "K3", so it covers the artifact as it is at this moment; later
    // edits count as changes since verification.
    ArtifactReference verified() {
        ArtifactReference reference = referenceTo(artifact);
        reference.runtimeAuthority = testing_support::authorityOverTree(location.path(), {"models", "K3"});
        return reference;
    }
};

// Every file below the folder (".lock" aside) with its content.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    // Keys are paths relative to the folder with forward slashes, so they compare directly with
    // the maps above. Folders get no entry, so an empty one would go unnoticed here.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string path = fs::relative(entry.path(), folder).generic_string();
        if (entry.is_regular_file() && path != ".lock") files[path] = readWholeFile(entry.path().string(), testFileCap);
    }
    return files;
}

TEST_F(MirrorTest, CopiesVerifiedMetadataAndStandsInForWeights) {
    const auto files = uncodedFiles();
    write(files);
    const ArtifactReference reference = verified();
    const K3RootedArtifactMirror mirror(reference, work);

    const std::string name = mirror.directory().filename().string();
    ASSERT_TRUE(name.starts_with("k3-rooted-"));
    // "k3-rooted-" is 10 characters long, so the rest of the name must be the UUID. Comparing the
    // parsed text with the original also pins its spelling, not just that it parses.
    const auto uuid = Uuid::parse(name.substr(10));
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->text(), name.substr(10));
    EXPECT_EQ(mirror.directory().parent_path(), work);
    struct stat status {};
    ASSERT_EQ(::stat(mirror.directory().c_str(), &status), 0);
    // The mask drops the file type bits; what remains must be access for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Whole maps are compared, so this also proves absence: tokenizer.json, README.md, layer7,
    // layer100 and notes must not appear. Manifests and config.json carry their content, while
    // weights are empty.
    EXPECT_EQ(contentsOf(mirror.directory()), (std::map<std::string, std::string>{
                                                  {"config.json", files.at("config.json")},
                                                  {"global/embed_tokens.bin", ""},
                                                  {"global/final.bin", ""},
                                                  {"global/lm_head.bin", ""},
                                                  {"layer00/layer00-deterministic.bin", ""},
                                                  {"layer00/layer00-w1.mxfp4tile", ""},
                                                  {"layer00/manifest.json", files.at("layer00/manifest.json")},
                                                  {"layer07/layer07-deterministic.bin", ""},
                                                  {"layer07/manifest.json", files.at("layer07/manifest.json")},
                                              }));

    // The mirror's reference points at the new folder but keeps the very authority it was given,
    // which is how weight reads still reach the original files.
    EXPECT_EQ(mirror.reference().root, mirror.directory());
    EXPECT_EQ(mirror.reference().scope, nullptr);
    EXPECT_EQ(mirror.reference().runtimeAuthority, reference.runtimeAuthority);
    EXPECT_TRUE(mirror.reference().auxiliaryRoots.empty());
    EXPECT_EQ(mirror.authority(), reference.runtimeAuthority);
    EXPECT_EQ(mirror.fileAccess().identityAssurance, ModelFileAccess::IdentityAssurance::pathReopen);

    // Every weight path opens the real, verified file through the authority, never a placeholder.
    for (const auto& [path, content] : contentsOf(mirror.directory())) {
        // Copied metadata is never empty in this fixture, so an empty file marks a placeholder.
        if (!content.empty()) continue;
        const int fd = mirror.fileAccess().open(path);
        ASSERT_GE(fd, 0) << path;
        // One byte more than expected, so a file that is too long is caught too: for
        // global/final.bin the buffer is 101 bytes and a correct read returns 100.
        std::string bytes(files.at(path).size() + 1, '\0');
        const ssize_t read = ::pread(fd, bytes.data(), bytes.size(), 0);
        ::close(fd);
        // Checked after the close so a failure does not leak the descriptor, and before the resize
        // because -1 cast to an unsigned size would ask for an enormous string.
        ASSERT_GE(read, 0) << path;
        bytes.resize(static_cast<std::size_t>(read));
        EXPECT_EQ(bytes, files.at(path)) << path;
    }
    EXPECT_THROW((void)mirror.fileAccess().open("tokenizer.missing"), ArtifactFilesystemEvidenceError);
}

TEST_F(MirrorTest, ACodedLayerManifestNamedAfterItsFolderIsCopied) {
    const auto files = codedFiles();
    write(files);
    const K3RootedArtifactMirror mirror(verified(), work);
    const auto mirrored = contentsOf(mirror.directory());
    EXPECT_EQ(mirrored.at("layer00/layer00-manifest.json"), files.at("layer00/layer00-manifest.json"));
    EXPECT_EQ(mirrored.at("global/lm_head.bin.coded"), "");
}

TEST_F(MirrorTest, ReleaseRemovesTheFolderAndTwoMirrorsShareNone) {
    write(uncodedFiles());
    const ArtifactReference reference = verified();
    auto first = std::make_unique<K3RootedArtifactMirror>(reference, work);
    // Built while the first is alive in the same work folder, so its clearing of leftovers must
    // spare the first one's folder.
    auto second = std::make_unique<K3RootedArtifactMirror>(reference, work);
    EXPECT_NE(first->directory(), second->directory());
    EXPECT_EQ(entriesOf(work).size(), 2u);
    // Kept as a copy so the path can still be checked after the release.
    const fs::path firstFolder = first->directory();
    first->release();
    EXPECT_FALSE(fs::exists(firstFolder));
    // A second release must be harmless.
    first->release();
    EXPECT_TRUE(fs::exists(second->directory()));
    // Here the destructor does the removal, since second was never released; first is then
    // destroyed after its release, which must also be harmless.
    second.reset();
    first.reset();
    EXPECT_TRUE(entriesOf(work, true).empty());
}

TEST_F(MirrorTest, FoldersLeftByAGoneOwnerAreClearedButNotLiveOnes) {
    write(uncodedFiles());
    const fs::path abandoned = work / "k3-rooted-ABANDONED";
    const fs::path abandonedCensus = work / "k3-census-ABANDONED";
    const fs::path live = work / "k3-census-LIVE";
    const fs::path unlocked = work / "k3-rooted-NOLOCK";
    // A lock file that nobody holds is the sign of a gone owner. The k3-rooted-NOLOCK folder gets
    // none, so it cannot be judged and has to stay.
    for (const fs::path& folder : {abandoned, abandonedCensus, live}) writeFile(folder / ".lock", "");
    writeFile(abandoned / "layer00/manifest.json", "{}");
    writeFile(unlocked / "config.json", "{}");
    writeFile(work / "k3-translated/layer00-manifest.json", "{}");
    // The lock must stay held until the mirror below has been built; letting it go earlier would
    // make this folder look abandoned.
    const auto held = FileLock::tryExclusive((live / ".lock").string(), false);
    ASSERT_TRUE(held);

    // Building a mirror is what triggers the clearing. It reaches beyond its own prefix: the
    // abandoned k3-census folder goes as well.
    const K3RootedArtifactMirror mirror(verified(), work);
    EXPECT_EQ(entriesOf(work), (std::set<std::string>{"k3-census-LIVE", "k3-rooted-NOLOCK", "k3-translated",
                                                      mirror.directory().filename().string()}));
}

struct MirrorRefusal {
    std::string name;
    std::map<std::string, std::string> files;
    // Runs between verification and construction; left empty when the artifact itself is the
    // problem.
    std::function<void(const fs::path& artifact)> afterVerification;
    std::string expected;
};

// Lets a failing case print its name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const MirrorRefusal& c) { return out << c.name; }

class MirrorRefusals : public MirrorTest, public ::testing::WithParamInterface<MirrorRefusal> {};

TEST_P(MirrorRefusals, LeaveNoFolder) {
    write(GetParam().files);
    const ArtifactReference reference = verified();
    // The check is needed because calling an empty std::function throws.
    if (GetParam().afterVerification) GetParam().afterVerification(artifact);
    EXPECT_EQ(outcome([&] { K3RootedArtifactMirror mirror(reference, work); }), GetParam().expected);
    EXPECT_TRUE(entriesOf(work, true).empty());
}

// Takes the map by value, so the caller's set is untouched; a path that is not in it is ignored.
std::map<std::string, std::string> without(std::map<std::string, std::string> files,
                                           std::initializer_list<const char*> paths) {
    for (const char* path : paths) files.erase(path);
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    K3RootedArtifactMirror, MirrorRefusals,
    ::testing::Values(
        MirrorRefusal{"ACodedArtifactWithoutItsCodedFinalNorm",
                      without(codedFiles(), {"global/final.bin.coded"}),
                      {},
                      "RunError: the artifact is not ready: the verified K3 artifact is missing required runtime "
                      "files: global/final.bin.coded"},
        MirrorRefusal{"AnUncodedArtifactWithoutItsFirstLayer",
                      without(uncodedFiles(), {"layer00/manifest.json", "layer00/layer00-deterministic.bin"}),
                      {},
                      "RunError: the artifact is not ready: the verified K3 artifact is missing required runtime "
                      "files: layer00/manifest.json, layer00/layer00-deterministic.bin"},
        MirrorRefusal{"AnUncodedArtifactDoesNotTakeAFolderNamedManifest",
                      [] {
                          // Swaps in the coded layout's manifest name, which must not satisfy the
                          // uncoded layout's requirement.
                          auto files = without(uncodedFiles(), {"layer00/manifest.json"});
                          files["layer00/layer00-manifest.json"] = "{}";
                          return files;
                      }(),
                      {},
                      "RunError: the artifact is not ready: the verified K3 artifact is missing required runtime "
                      "files: layer00/manifest.json"},
        MirrorRefusal{"RequiredFilesOutsideTheMirroredSetDoNotCount",
                      [] {
                          // The file exists at the artifact's root, a path that is not mirrored,
                          // so global/lm_head.bin still counts as missing.
                          auto files = without(uncodedFiles(), {"global/lm_head.bin"});
                          files["lm_head.bin"] = "h";
                          return files;
                      }(),
                      {},
                      "RunError: the artifact is not ready: the verified K3 artifact is missing required runtime "
                      "files: global/lm_head.bin"},
        MirrorRefusal{"AManifestChangedSinceVerification", uncodedFiles(),
                      [](const fs::path& artifact) {
                          // The new text is as long as the old one, so size alone cannot reveal
                          // the change. The rename puts a different file at the same path.
                          writeFile(artifact / "layer07/manifest.json.new", "{\"layer\":8}");
                          fs::rename(artifact / "layer07/manifest.json.new", artifact / "layer07/manifest.json");
                      },
                      "other: 'layer07/manifest.json' changed while its verification evidence was being checked"}),
    [](const ::testing::TestParamInfo<MirrorRefusal>& info) { return info.param.name; });

TEST_F(MirrorTest, WithoutAnAuthorityNothingIsCreated) {
    write(uncodedFiles());
    EXPECT_EQ(outcome([&] { K3RootedArtifactMirror mirror(referenceTo(artifact), work); }),
              "RunError: the artifact is not ready: the live K3 runner requires complete rooted verification "
              "authority");
    // Stronger than an empty work folder: the refusal must come before even that is created.
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(MirrorTest, AChangedRootIsRefusedBeforeAnythingIsCreated) {
    write(uncodedFiles());
    const ArtifactReference reference = verified();
    // Moved rather than deleted, so the folder created next at the same path is certain to be a
    // different directory from the verified one.
    fs::rename(artifact, artifact.string() + "-moved");
    fs::create_directories(artifact);
    EXPECT_THROW(K3RootedArtifactMirror(reference, work), ArtifactFilesystemEvidenceError);
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(MirrorTest, AConfigurationLargerThanTheMetadataLimitIsRefused) {
    write(uncodedFiles());
    // A sparse file one byte past 64 MiB.
    ASSERT_EQ(::truncate((artifact / "config.json").c_str(), K3RootedArtifactMirror::metadataLimitBytes + 1), 0);
    // Taken after the file has grown, so the evidence matches it and the refusal is about size,
    // not about a change. The limit is 64 * 1024 * 1024 = 67108864 bytes, and the file has one
    // more.
    const ArtifactReference reference = verified();
    const std::string refusal = outcome([&] { K3RootedArtifactMirror mirror(reference, work); });
    EXPECT_NE(refusal.find("'config.json' is not a regular file no larger than 67108864"), std::string::npos)
        << refusal;
    EXPECT_TRUE(entriesOf(work, true).empty());
}

TEST(K3RootedArtifactMirrorPaths, MirrorsConfigGlobalsAndTwoDigitLayerFolders) {
    for (const char* path : {"config.json", "global/x", "layer00/manifest.json", "layer99/a"}) {
        EXPECT_TRUE(K3RootedArtifactMirror::isMirrored(path)) << path;
    }
    // Near misses: a layer folder with nothing after the slash or no slash at all, one or three
    // digits, letters for digits, and config.json below the root.
    for (const char* path : {"layer00/", "layer7/manifest.json", "layer100/x", "layerAB/x", "tokenizer.json",
                             "globals/x", "sub/config.json", "layer00"}) {
        EXPECT_FALSE(K3RootedArtifactMirror::isMirrored(path)) << path;
    }
}

}  // namespace
}  // namespace corvane
