// One broken copy of a written artifact per refusal of the admission and of the layer-stream
// load: each is refused with its exact sentence, closes every descriptor it opened, and a scan
// or layer-count refusal leaves no output directory behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>

#include "kimi-k3/artifacts/ExpertGeometry.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/artifacts/tests/TestContainers.hpp"
#include "kimi-k3/generator/tests/SmallPublishedModel.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace Layout = PublishedArtifactLayout;

// The text of each refusal starts with this, so the tables below hold only what follows it and the
// tests join the two before comparing.
const std::string configurationPrefix = "config.json cannot be used as a tiny-K3 configuration: ";

// The configuration the small model matches.
TinyK3Config matchingConfig() {
    // Fields not set here keep TinyK3Config's defaults. An expert's projection is 1024 x 1024, so
    // with 512-row tiles it takes two tiles, and the three experts of layer01's plain w1 container
    // make 6.
    TinyK3Config config;
    config.numHiddenLayers = 2;
    config.numExperts = 3;
    config.routedExpertHiddenSize = 1024;
    config.moeIntermediateSize = 1024;
    return config;
}

nlohmann::json readJSON(const fs::path& path) {
    return nlohmann::json::parse(readWholeFile(path.string(), testFileCap));
}
// The stream is a temporary that closes at the end of the statement, so the file is complete
// before the artifact code reads it. An existing file is replaced.
void writeJSON(const fs::path& path, const nlohmann::json& json) { std::ofstream(path) << json.dump(); }
void editJSON(const fs::path& path, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json json = readJSON(path);
    edit(json);
    writeJSON(path, json);
}
// One byte is enough: S4CodedBesidePlain must be refused for the file's name next to plain
// containers, whatever the file holds.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A broken copy of an artifact, what is run on it, and the sentence it must be refused with.
// In the sentence ROOT stands for the copy's root and MP for layer01's coded manifest.
struct ArtifactRefusal {
    // Also the test's name in gtest, so it must be unique in its table and made of letters, digits
    // or underscores.
    std::string name;
    bool coded = false;
    std::function<void(const fs::path& root)> breakCopy;
    std::string message;
    std::optional<TinyK3Config> config = matchingConfig();
    // Runs validate unless set.
    std::function<void(const fs::path& root)> run;
    // Whether the output folder exists after validate has refused; false where the refusal comes
    // before the folder is made. Not looked at when `run` is set.
    bool outputCreated = true;
};

// gtest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const ArtifactRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// Fills the struct by position, so the order in the braces must follow the order of its fields.
// The defaults repeat the struct's own, which lets a row stop after the sentence.
ArtifactRefusal refusalOf(std::string name, bool coded, std::function<void(const fs::path&)> breakCopy,
                          std::string message, std::optional<TinyK3Config> config = matchingConfig(),
                          std::function<void(const fs::path&)> run = {}, bool outputCreated = true) {
    return {std::move(name),   coded,          std::move(breakCopy), std::move(message),
            std::move(config), std::move(run), outputCreated};
}

fs::path layer01(const fs::path& root) { return root / "layer01"; }

// Overwrites one plain container of layer01 with tiles of `rows` x 1024. With w3 at 1024 rows, 3
// tiles still make 3 experts, but the tiles no longer have w1's 512 rows. With w2 at 1536 rows, an
// expert's 1024 rows are no whole number of bands. With w2 at 512 rows, 8 tiles make 8 / 2 = 4
// experts against 3 in w1 and w3.
void replaceContainer(const fs::path& root, const char* projection, std::int64_t rows, std::int64_t tiles) {
    (void)testing::writeZeroContainer((layer01(root) / (std::string("layer01-") + projection + ".mxfp4tile")).string(),
                                      rows, 1024, tiles);
}

void deriveGeometry(const Layout::LayerSource& source) { (void)Layout::ExpertGeometry::derive(source, std::nullopt); }

// A function-local static, built on first use, so it is ready when the suite below is instantiated
// during static initialisation.
const std::vector<ArtifactRefusal>& artifactRefusals() {
    static const std::vector<ArtifactRefusal> table{
        refusalOf(
            "S1NoTwoDigitLayer", false,
            [](const fs::path& r) {
                // Both layers are renamed, since one remaining layerNN/ would be found. `layer0`
                // and `layer001` have one and three characters after `layer` and are passed over,
                // whereas `layer+1` in S3NotDigits has two, so it is taken for a layer and then
                // refused because `+` is no digit.
                fs::rename(r / "layer00", r / "layer0");
                fs::rename(r / "layer01", r / "layer001");
            },
            "no layerNN/ directory in ROOT; this does not look like the published K3 artifact", matchingConfig(), {},
            false),
        refusalOf(
            "S2NoManifest", false, [](const fs::path& r) { fs::remove(layer01(r) / "manifest.json"); },
            "layer01 has no manifest.json", matchingConfig(), {}, false),
        refusalOf(
            "S3NotDigits", false, [](const fs::path& r) { fs::rename(r / "layer01", r / "layer+1"); },
            "cannot read a layer number out of 'layer+1'", matchingConfig(), {}, false),
        refusalOf(
            "S4CodedBesidePlain", false, [](const fs::path& r) { touch(layer01(r) / "layer01-w1.mxfp4tile.coded"); },
            "layer01 holds both coded-region files (ADR-0025) and uncoded payloads; a layer belongs to one container "
            "or "
            "the other",
            matchingConfig(), {}, false),
        refusalOf(
            "S5PartialContainers", false, [](const fs::path& r) { fs::remove(layer01(r) / "layer01-w3.mxfp4tile"); },
            "layer01 has 2 of 3 expert containers; a partially-downloaded layer is not usable", matchingConfig(), {},
            false),
        refusalOf(
            "S6NoDeterministicBlob", false,
            [](const fs::path& r) { fs::remove(r / "layer00" / "layer00-deterministic.bin"); },
            "layer00 has no deterministic blob", matchingConfig(), {}, false),
        refusalOf(
            "S7MixedLayers", false,
            [](const fs::path& r) {
                // The plain layer goes first: files left there would stop fs::copy where names
                // coincide, or leave both kinds in one layer, which is the refusal of
                // S4CodedBesidePlain. Layer00 stays plain, so each layer is of one kind and only
                // the artifact is mixed. Unlike in the other scan rows, the output folder exists
                // by the time this is noticed.
                fs::remove_all(layer01(r));
                fs::copy(fs::path(testing::publishedSmallModel().coded.root) / "layer01", layer01(r));
            },
            "ROOT mixes coded and uncoded layers; a container is coded or not as a whole", matchingConfig(), {}, true),
        refusalOf(
            "G1CodedLayer", true, [](const fs::path&) {},
            "layer 1 is coded (ADR-0025): its headers are group 0 of coded-region files, and its geometry is stated by "
            "its own manifest, which the loader checks against the decoded headers",
            std::nullopt, [](const fs::path& r) { deriveGeometry(Layout::scan(r.string())[1]); }),
        refusalOf(
            "G2MissingProjection", false, [](const fs::path&) {}, "layer 1: missing a projection", std::nullopt,
            [](const fs::path& r) {
                // Works on a copied LayerSource, with the file still on disk. Deleting the file
                // would end in the refusal of S5PartialContainers during the scan, so the
                // projection is taken out of the map afterwards to reach the derivation's own
                // check.
                Layout::LayerSource source = Layout::scan(r.string())[1];
                source.containerFiles.erase(ExpertProjection::w2);
                deriveGeometry(source);
            }),
        refusalOf(
            "G3W1AndW3Differ", false, [](const fs::path& r) { replaceContainer(r, "w3", 1024, 3); },
            "layer 1: w1 (512x1024, 6 tiles) and w3 (1024x1024, 3 tiles) are not the same shape"),
        refusalOf(
            "G5PartialBand", false, [](const fs::path& r) { replaceContainer(r, "w2", 1536, 2); },
            "layer 1 w2: 1024 output features is not a whole number of 1536-row bands"),
        refusalOf(
            "G6PartialExpert", false,
            [](const fs::path& r) {
                // An expert of 1024 rows takes 1024 / 512 = 2 tiles, so 5 tiles leave one over. w1
                // and w3 are replaced together so that they still match each other and the odd
                // tile count is the only fault between them.
                replaceContainer(r, "w1", 512, 5);
                replaceContainer(r, "w3", 512, 5);
            },
            "layer 1 w1: 5 tiles is not a whole number of 2-band experts"),
        refusalOf(
            "G7ExpertCounts", false, [](const fs::path& r) { replaceContainer(r, "w2", 512, 8); },
            "layer 1: the containers disagree on the expert count (w1=3, w2=4, w3=3)"),
        refusalOf(
            "V1LayerCount", false, [](const fs::path&) {}, "the artifact has 2 layers, the config declares 3",
            [] {
                // The artifact is left whole and the configuration asks for one layer more, 3
                // against 2. The count is compared before the output folder is made, hence the
                // false that ends this row.
                TinyK3Config config = matchingConfig();
                config.numHiddenLayers = 3;
                return config;
            }(),
            {}, false),
        refusalOf(
            "V2DeclaredLayer", false,
            [](const fs::path& r) { editJSON(layer01(r) / "manifest.json", [](auto& m) { m["layer"] = 5; }); },
            "layer1/manifest.json declares layer 5"),
        refusalOf(
            "V3ExpertCount", false, [](const fs::path&) {},
            "layer 1: containers describe 3 experts of 1024->1024, the config declares 4 of 1024->1024",
            [] {
                // Again an untouched artifact: w1's 6 tiles make 6 / 2 = 3 experts, one fewer than
                // declared, while the 1024->1024 sizes agree. C7ExpertCount is the coded
                // counterpart, where the count comes from the manifest.
                TinyK3Config config = matchingConfig();
                config.numExperts = 4;
                return config;
            }()),
        refusalOf(
            "C1NotAnObject", true,
            [](const fs::path& r) {
                // nlohmann reads these braces as the array [1,2], not as an object, because the
                // elements are not pairs starting with a string. The file is valid JSON, so it is
                // the type check that refuses it.
                writeJSON(layer01(r) / "layer01-manifest.json", {1, 2});
            },
            "MP is not a JSON object"),
        refusalOf(
            "C2NoCodingBlock", true,
            [](const fs::path& r) {
                editJSON(layer01(r) / "layer01-manifest.json", [](auto& m) { m.erase("coding"); });
            },
            "MP sits beside coded-region files but is not a coded layer manifest (format_version 2 with a coding "
            "block)"),
        refusalOf(
            "C3NoLayer", true,
            [](const fs::path& r) {
                // The absent key must come out as `none` in the sentence; a JSON exception would
                // not be caught by the test's handler, which takes only TinyK3Error.
                editJSON(layer01(r) / "layer01-manifest.json", [](auto& m) { m.erase("layer"); });
            },
            "MP declares layer none, its directory is layer01"),
        refusalOf(
            "C4NoStream", true,
            [](const fs::path& r) {
                editJSON(layer01(r) / "layer01-manifest.json", [](auto& m) { m.erase("deterministic_coded"); });
            },
            "MP has no deterministic_coded stream"),
        refusalOf(
            "C5OtherStream", true,
            [](const fs::path& r) {
                editJSON(layer01(r) / "layer01-manifest.json",
                         [](auto& m) { m["deterministic_coded"]["file"] = "other.bin.coded"; });
            },
            "MP names other.bin.coded, the directory holds layer01-deterministic.bin.coded"),
        refusalOf(
            "C6ContainerCount", true,
            [](const fs::path& r) {
                // erase(1) drops the second array entry and moves the third up; the three files
                // stay on disk, so 2 stands against 3.
                editJSON(layer01(r) / "layer01-manifest.json", [](auto& m) { m["containers"].erase(1); });
            },
            "MP describes 2 containers, the directory holds 3"),
        refusalOf(
            "C7ExpertCount", true, [](const fs::path&) {},
            "layer 1: the manifest describes 3 experts, the config declares 4",
            [] {
                TinyK3Config config = matchingConfig();
                config.numExperts = 4;
                return config;
            }()),
        refusalOf(
            "C8ForeignContainer", true,
            [](const fs::path& r) {
                // Three entries remain, so the count tested by C6ContainerCount is met; without
                // its `.coded` ending the third name matches none of the directory's files.
                editJSON(layer01(r) / "layer01-manifest.json",
                         [](auto& m) { m["containers"][2]["file"] = "layer01-w3.mxfp4tile"; });
            },
            "MP describes a container that is not one of the directory's [\"layer01-w1.mxfp4tile.coded\", "
            "\"layer01-w2.mxfp4tile.coded\", \"layer01-w3.mxfp4tile.coded\"]"),
        refusalOf(
            "C9NoInputWidth", true,
            [](const fs::path& r) {
                // The missing width is printed as -1, so it cannot pass for the configuration's
                // 1024.
                editJSON(layer01(r) / "layer01-manifest.json",
                         [](auto& m) { m["containers"][0].erase("in_features"); });
            },
            "layer 1 w1: the manifest describes -1->1024, the config 1024->1024"),
    };
    return table;
}

class PublishedArtifactRefusal : public ::testing::TestWithParam<ArtifactRefusal> {};

TEST_P(PublishedArtifactRefusal, RefusesABrokenCopyWithItsSentence) {
    const ArtifactRefusal& refusal = GetParam();
    const TemporaryFolder folder;
    const fs::path root = folder.file("artifact");
    const auto& source = refusal.coded ? testing::publishedSmallModel().coded : testing::publishedSmallModel().plain;
    // The shared model serves all rows, so the damage is done to a copy.
    fs::copy(source.root, root, fs::copy_options::recursive);
    refusal.breakCopy(root);
    std::string expected = refusal.message;
    if (const auto at = expected.find("ROOT"); at != std::string::npos) expected.replace(at, 4, root.string());
    if (const auto at = expected.find("MP"); at != std::string::npos)
        expected.replace(at, 2, (layer01(root) / "layer01-manifest.json").string());

    const fs::path output = folder.file("out");
    // Taken after the copy and the damage, so that just the refused call lies between the two
    // counts.
    const std::size_t before = testing::openDescriptorCount();
    try {
        if (refusal.run)
            refusal.run(root);
        else
            (void)Layout::validate(root.string(), output.string(), refusal.config, Layout::BlobReference::symlink,
                                   std::nullopt);
        FAIL() << "accepted";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), configurationPrefix + expected);
    }
    // Checked outside the handler: the exception has unwound the call's objects by now, so a
    // descriptor still open was leaked.
    EXPECT_EQ(testing::openDescriptorCount(), before);
    if (!refusal.run) {
        EXPECT_EQ(fs::exists(output), refusal.outputCreated);
    }
}

INSTANTIATE_TEST_SUITE_P(Artifact, PublishedArtifactRefusal, ::testing::ValuesIn(artifactRefusals()),
                         [](const auto& info) { return info.param.name; });

// A broken copy of the manifests translated from the coded artifact, and the load's sentence (MP
// stands for layer01's translated manifest, FIRST for layer00's, FILE for the path of the file the refusal
// names).
struct CodedLoadRefusal {
    std::string name;
    std::function<void(nlohmann::json& manifest)> breakManifest;
    std::string message;
    std::string file;  // relative to the artifact root
    bool resources = true;
};

void PrintTo(const CodedLoadRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// Returns a reference into the document, so assignments and erasures reach the manifest itself.
// The entries stand in the order w1, w2, w3.
nlohmann::json& container(nlohmann::json& m, std::size_t index) { return m["containers"][index]; }

class PublishedCodedLoadRefusal : public ::testing::TestWithParam<CodedLoadRefusal> {};

TEST_P(PublishedCodedLoadRefusal, RefusesBeforeReadingAWeightByte) {
    const CodedLoadRefusal& refusal = GetParam();
    const auto& coded = testing::publishedSmallModel().coded;
    const TemporaryFolder folder;
    const fs::path output = folder.file("m");
    (void)Layout::validate(coded.root, output.string(), matchingConfig(), Layout::BlobReference::absolutePath,
                           std::nullopt);
    const fs::path manifest = output / "layer01-manifest.json";
    // Read before the edit, because a sentence may also quote the value that the edit replaces.
    const nlohmann::json original = readJSON(manifest);
    editJSON(manifest, refusal.breakManifest);
    std::string expected = refusal.message;
    const auto w3Bytes = original["containers"][2]["decoded_bytes"].get<std::uint64_t>();
    // SIZE1 is replaced before SIZE, which is its prefix and could match inside it. With a w3
    // container of N decoded bytes, the two become N + 1 and N, as DecodedSizeDiffers raises the
    // recorded size by one.
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"SIZE1", std::to_string(w3Bytes + 1)},
          {"SIZE", std::to_string(w3Bytes)},
          {"DIGEST", original["deterministic_coded"]["decoded_sha256"].get<std::string>()}})
        if (const auto at = expected.find(token); at != std::string::npos) expected.replace(at, token.size(), value);
    if (const auto at = expected.find("MP"); at != std::string::npos) expected.replace(at, 2, manifest.string());
    // Layer00 is coded too and is reached first, so a load without resources is refused there and
    // not at layer01.
    if (const auto at = expected.find("FIRST"); at != std::string::npos)
        expected.replace(at, 5, (output / "layer00-manifest.json").string());
    if (const auto at = expected.find("FILE"); at != std::string::npos)
        expected.replace(at, 4, coded.root + "/" + refusal.file);

    // Made before the first count and alive after the second, so any descriptor they hold is in
    // both.
    CodedDecodeResources resources{CodedStagingBudget{1, 1, 1}, QoSClass::utility};
    const std::size_t before = testing::openDescriptorCount();
    try {
        (void)Layout::loadLayerManifests(output.string(), std::nullopt, refusal.resources ? &resources : nullptr,
                                         TileDigestPolicy::verifyEveryLoad());
        FAIL() << "loaded";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), configurationPrefix + expected);
    }
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

// ContainerWithoutDigest drops just the digest and StreamWithoutSize just the size: either absence
// is enough, and the shared wording names both keys. NoDecodeResources leaves the manifest intact,
// so the null pointer is its only fault. The 64 letters of DecodedDigestDiffers have the length of
// a SHA-256 in hex, so the row tests the comparison and not the length.
INSTANTIATE_TEST_SUITE_P(
    Manifest, PublishedCodedLoadRefusal,
    ::testing::ValuesIn(std::vector<CodedLoadRefusal>{
        {"UnknownFormatVersion",
         [](auto& m) {
             // The layer number is removed as well, so the row passes only if the version is
             // judged before a missing layer number is complained of.
             m["format_version"] = 3;
             m.erase("layer");
         },
         "MP declares format_version 3; this reader knows 1 (uncoded) and 2 (coded, ADR-0025). Refused before reading "
         "a weight byte.",
         ""},
        {"UnknownCoding", [](auto& m) { m["coding"]["chunk_bytes"] = 65536; },
         "MP describes a coded container this reader does not know (codec zstd-frames, CRVNCOD1 version 1, "
         "chunk_bytes 65536, alignment 16384); it reads zstd-frames, CRVNCOD1 version 1, chunk_bytes 131072, "
         "alignment 16384. Refused before reading a weight byte.",
         ""},
        {"NoDecodeResources", [](auto&) {},
         "FIRST describes a coded container (ADR-0025), and this load states no decode resources. A coded read needs "
         "its "
         "staging and decode workers stated as a budget term before the run (CodedDecodeResources); refused rather "
         "than allocating an unstated one.",
         "", false},
        {"ContainerWithoutDigest", [](auto& m) { container(m, 1).erase("decoded_sha256"); },
         "MP: coded container FILE records no decoded_bytes or decoded_sha256", "layer01/layer01-w2.mxfp4tile.coded"},
        {"StreamWithoutSize", [](auto& m) { m["deterministic_coded"].erase("decoded_bytes"); },
         "MP: coded stream FILE records no decoded_bytes or decoded_sha256", "layer01/layer01-deterministic.bin.coded"},
        {"NotACodedFile",
         [](auto& m) {
             // `.coded` has 6 characters, so the entry becomes the path ending in
             // layer01-w1.mxfp4tile, the one FILE stands for in this row.
             std::string file = container(m, 0)["file"];
             container(m, 0)["file"] = file.substr(0, file.size() - 6);
         },
         "FILE is listed by a coded manifest but is not a '.coded' file", "layer01/layer01-w1.mxfp4tile"},
        {"DecodedSizeDiffers",
         [](auto& m) { container(m, 2)["decoded_bytes"] = container(m, 2)["decoded_bytes"].template get<int>() + 1; },
         "FILE decodes to SIZE B, its manifest records SIZE1 B", "layer01/layer01-w3.mxfp4tile.coded"},
        {"DecodedDigestDiffers", [](auto& m) { m["deterministic_coded"]["decoded_sha256"] = std::string(64, 'A'); },
         "FILE records decoded SHA-256 DIGEST, its manifest records " + std::string(64, 'A'),
         "layer01/layer01-deterministic.bin.coded"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(PublishedCodedLoad, DigestsCompareWithoutRegardToCase) {
    const TemporaryFolder folder;
    const fs::path output = folder.file("m");
    (void)Layout::validate(testing::publishedSmallModel().coded.root, output.string(), matchingConfig(),
                           Layout::BlobReference::absolutePath, std::nullopt);
    // Alters layer01 only, and only in letter case: decimal digits stay as they are, so each
    // digest still means the same bytes.
    editJSON(output / "layer01-manifest.json", [](nlohmann::json& m) {
        auto upper = [](nlohmann::json& value) {
            std::string text = value.get<std::string>();
            // toupper is undefined for negative values other than EOF, hence the cast through
            // unsigned char.
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            value = text;
        };
        upper(m["deterministic_coded"]["decoded_sha256"]);
        for (auto& entry : m["containers"]) upper(entry["decoded_sha256"]);
    });
    CodedDecodeResources resources{CodedStagingBudget{1, 1, 1}, QoSClass::utility};
    const auto layers =
        Layout::loadLayerManifests(output.string(), std::nullopt, &resources, TileDigestPolicy::verifyEveryLoad());
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_TRUE(layers[1].container(ExpertProjection::w1).isCoded());
}

TEST(PublishedCodedLoad, RefusesAFolderOfCodedAndUncodedManifests) {
    const TemporaryFolder folder;
    // Two separate translations of the same model. Both refer to the artifact by absolute path, so
    // a manifest moved to the other folder still names its own files.
    const fs::path plain = folder.file("plain");
    const fs::path coded = folder.file("coded");
    (void)Layout::validate(testing::publishedSmallModel().plain.root, plain.string(), std::nullopt,
                           Layout::BlobReference::absolutePath, std::nullopt);
    (void)Layout::validate(testing::publishedSmallModel().coded.root, coded.string(), std::nullopt,
                           Layout::BlobReference::absolutePath, std::nullopt);
    // The plain folder already holds a manifest of this name, which copy_file would otherwise
    // refuse to replace. Afterwards layer00 is plain and layer01 coded.
    fs::copy_file(coded / "layer01-manifest.json", plain / "layer01-manifest.json",
                  fs::copy_options::overwrite_existing);
    // Given so that the load cannot be refused for missing resources instead.
    CodedDecodeResources resources{CodedStagingBudget{1, 1, 1}, QoSClass::utility};
    try {
        (void)Layout::loadLayerManifests(plain.string(), std::nullopt, &resources, TileDigestPolicy::verifyEveryLoad());
        FAIL() << "loaded";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  configurationPrefix + plain.string() +
                      " mixes coded and uncoded layer manifests; a container is coded as a whole or not at all");
    }
}

}  // namespace
}  // namespace corvane
