/*
 * Checks how layer directories are recognised from their names and files, and how experts are
 * ordered and symlinks placed. The scan tests build small trees with touch and uncodedLayer, then
 * compare the result of scan or isCoded. Refusals are table driven: each ScanRefusal builds one
 * broken tree, and a single parameterised test compares the whole sentence.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

namespace fs = std::filesystem;

// The content is not valid JSON or a valid container, so a scan that succeeds on these trees has
// worked from names alone.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// An uncoded expert layer directory, its files created in reverse order so that nothing
// depends on creation order.
void uncodedLayer(const fs::path& root, const std::string& name, bool experts = true) {
    // With experts set to false only the deterministic blob and the manifest are written, which is
    // the shape of a dense layer.
    fs::create_directories(root / name);
    touch(root / name / (name + "-deterministic.bin"));
    if (experts)
        for (const char* p : {"w3", "w2", "w1"}) touch(root / name / (name + "-" + p + ".mxfp4tile"));
    touch(root / name / "manifest.json");
}

std::string configurationText(const std::string& sentence) {
    return "config.json cannot be used as a tiny-K3 configuration: " + sentence;
}

TEST(PublishedLayerScan, SortsLayersByNumberAndFindsTheirFiles) {
    TemporaryFolder folder;
    const fs::path root = folder.path();
    uncodedLayer(root, "layer10");
    uncodedLayer(root, "layer09", false);
    uncodedLayer(root, "layer00");
    // A plain file beside the layer directories must not be taken for a layer.
    touch(root / "config.json");
    const auto sources = scan(root.string());
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].layer, 0);
    // The directory is layer09, and its leading zero must not keep the number from being read as
    // decimal 9.
    EXPECT_EQ(sources[1].layer, 9);
    EXPECT_FALSE(sources[1].hasExpertContainers());
    EXPECT_EQ(sources[2].layer, 10);
    EXPECT_EQ(sources[2].containerFiles.at(ExpertProjection::w2), "layer10-w2.mxfp4tile");
    EXPECT_EQ(sources[2].deterministicFile, "layer10-deterministic.bin");
    EXPECT_EQ(sources[2].manifestPath, root / "layer10" / "manifest.json");
    EXPECT_FALSE(isCoded(root.string()));
}

TEST(PublishedLayerScan, ACodedLayerUsesItsNamedManifest) {
    TemporaryFolder folder;
    const fs::path root = folder.path();
    fs::create_directories(root / "layer05");
    touch(root / "layer05" / "layer05-deterministic.bin.coded");
    // Here the manifest carries the layer's name. The uncoded case NamedManifestWithoutCodedFiles
    // below shows that this name is accepted only along with coded files.
    touch(root / "layer05" / "layer05-manifest.json");
    const auto sources = scan(root.string());
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_TRUE(sources[0].isCoded);
    EXPECT_EQ(sources[0].manifestPath, root / "layer05" / "layer05-manifest.json");
    EXPECT_EQ(sources[0].deterministicFile, "layer05-deterministic.bin.coded");
}

// One broken tree and the sentence it must produce. The name becomes part of the test's name, so
// it has to be unique and made of letters and digits.
struct ScanRefusal {
    std::string name;
    std::function<void(const fs::path&)> build;
    std::string message;  // ROOT stands for the artifact path
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the object's raw bytes.
void PrintTo(const ScanRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class PublishedLayerScanRefusal : public ::testing::TestWithParam<ScanRefusal> {};

TEST_P(PublishedLayerScanRefusal, RefusesWithItsSentence) {
    TemporaryFolder folder;
    GetParam().build(folder.path());
    std::string expected = GetParam().message;
    // The temporary path is known only at run time, so it is filled in here. One replacement is
    // enough because no message holds ROOT twice.
    if (const auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, folder.path());
    try {
        (void)isCoded(folder.path());
        FAIL() << "accepted";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), configurationText(expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Artifact, PublishedLayerScanRefusal,
    ::testing::ValuesIn(std::vector<ScanRefusal>{
        {"ShortAndLongNames",
         [](const fs::path& r) {
             // One digit and three digits both miss the layerNN pattern. These directories are
             // passed over, which leaves no layer at all, whereas a two-character suffix such as
             // AB is reported as an unreadable number.
             uncodedLayer(r, "layer7");
             uncodedLayer(r, "layer100");
         },
         "no layerNN/ directory in ROOT; this does not look like the published K3 artifact"},
        {"Letters", [](const fs::path& r) { uncodedLayer(r, "layerAB"); },
         "cannot read a layer number out of 'layerAB'"},
        {"NegativeNumber", [](const fs::path& r) { uncodedLayer(r, "layer-1"); },
         "cannot read a layer number out of 'layer-1'"},
        {"SignedNumber", [](const fs::path& r) { uncodedLayer(r, "layer+5"); },
         "cannot read a layer number out of 'layer+5'"},
        {"NamedManifestWithoutCodedFiles",
         [](const fs::path& r) {
             uncodedLayer(r, "layer05");
             // The layer stays uncoded, so the renamed manifest does not count and the layer is
             // refused as having none.
             fs::rename(r / "layer05" / "manifest.json", r / "layer05" / "layer05-manifest.json");
         },
         "layer05 has no manifest.json"},
        {"CodedBesideUncoded",
         [](const fs::path& r) {
             uncodedLayer(r, "layer05");
             // A single coded file next to a complete uncoded set is enough to refuse the layer.
             touch(r / "layer05" / "layer05-w1.mxfp4tile.coded");
         },
         "layer05 holds both coded-region files (ADR-0025) and uncoded payloads; a layer belongs to one container or "
         "the other"},
        {"TwoContainers",
         [](const fs::path& r) {
             uncodedLayer(r, "layer05");
             // w1 and w3 remain, hence 2 of 3. Having none of the three is accepted, as for a
             // dense layer.
             fs::remove(r / "layer05" / "layer05-w2.mxfp4tile");
         },
         "layer05 has 2 of 3 expert containers; a partially-downloaded layer is not usable"},
        {"NoDeterministicBlob",
         [](const fs::path& r) {
             uncodedLayer(r, "layer05");
             fs::remove(r / "layer05" / "layer05-deterministic.bin");
         },
         "layer05 has no deterministic blob"},
        {"MixedLayers",
         [](const fs::path& r) {
             // Each layer is complete by itself, one uncoded and one coded, so only the comparison
             // across layers can refuse this tree.
             uncodedLayer(r, "layer00");
             fs::create_directories(r / "layer01");
             touch(r / "layer01" / "layer01-deterministic.bin.coded");
             touch(r / "layer01" / "manifest.json");
         },
         "ROOT mixes coded and uncoded layers; a container is coded or not as a whole"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(IdentitySlotMap, OrdersByDecimalText) {
    // The numbers are ordered as strings, so "10" and "11" come right after "1" and before "2".
    EXPECT_EQ(identitySlotMap(12), (std::vector<std::int64_t>{0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9}));
    const auto slots = identitySlotMap(120);
    // With three digits "100" follows "10" directly, because a prefix sorts before its extensions.
    EXPECT_EQ(std::vector<std::int64_t>(slots.begin(), slots.begin() + 5),
              (std::vector<std::int64_t>{0, 1, 10, 100, 101}));
    EXPECT_EQ(slots[2], 10);
    // "99" is the greatest string below 120, since 100 to 119 all begin with "1".
    EXPECT_EQ(slots.back(), 99);
    EXPECT_TRUE(identitySlotMap(0).empty());
}

TEST(PlaceSymlink, KeepsReplacesAndRefusesADirectory) {
    TemporaryFolder folder;
    const fs::path root = folder.path();
    touch(root / "a.bin");
    touch(root / "b.bin");
    const fs::path link = root / "link";
    placeSymlink(link, root / "a.bin");
    // Placing the same link again must succeed and leave it pointing to the same target.
    placeSymlink(link, root / "a.bin");
    EXPECT_EQ(fs::read_symlink(link), root / "a.bin");
    placeSymlink(link, root / "b.bin");
    EXPECT_EQ(fs::read_symlink(link), root / "b.bin");

    const fs::path file = root / "file";
    touch(file);
    // A regular file at the link's path is replaced, just as a link with another target is.
    placeSymlink(file, root / "a.bin");
    EXPECT_EQ(fs::read_symlink(file), root / "a.bin");

    const fs::path directory = root / "directory";
    fs::create_directories(directory / "inside");
    // A directory is refused, and its content must still be there afterwards, so the check has to
    // precede any removal.
    EXPECT_THROW(placeSymlink(directory, root / "a.bin"), TinyK3Error);
    EXPECT_TRUE(fs::is_directory(directory / "inside"));
}

}  // namespace
}  // namespace corvane::PublishedArtifactLayout
