/*
 * Checks that validate translates a coded layer's manifest and refuses one that contradicts its
 * directory or the configuration. codedManifest, publishCoded and config build a matching set: one
 * layer, four experts and three containers. The first test translates that set and compares the
 * written manifest. The parameterised test breaks one aspect of the manifest per case, publishes
 * it and compares the whole refusal sentence.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>

#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

namespace fs = std::filesystem;

// The widths mirror config(): w1 and w3 take 64 inputs to 32 outputs, and w2 takes 32 back to 64.
// Changing one side alone makes the translation refuse the layer.
nlohmann::json codedManifest() {
    nlohmann::json containers = nlohmann::json::array();
    for (const std::string p : {"w1", "w2", "w3"})
        containers.push_back({{"projection", p},
                              {"file", "layer01-" + p + ".mxfp4tile.coded"},
                              {"out_features_per_expert", p == "w2" ? 64 : 32},
                              {"in_features", p == "w2" ? 32 : 64}});
    return {{"format_version", 2},
            {"coding", {{"codec", "zstd-frames"}}},
            {"layer", 1},
            {"experts", 4},
            {"slot_to_expert", {0, 1, 2, 3}},
            {"containers", containers},
            {"deterministic_coded", {{"file", "layer01-deterministic.bin.coded"}, {"bytes", 16384}}}};
}

// A coded layer01 (file contents are not read by the translation).
void publishCoded(const fs::path& root, const nlohmann::json& manifest) {
    // There is no manifest.json here, so the layer is found through its "layer01-manifest.json"
    // name, which LayerSource::read accepts only because ".coded" files lie beside it. The
    // containers are created w3 first, so a result in w1, w2, w3 order does not come from creation
    // order.
    fs::create_directories(root / "layer01");
    for (const char* name : {"layer01-w3.mxfp4tile.coded", "layer01-w2.mxfp4tile.coded", "layer01-w1.mxfp4tile.coded",
                             "layer01-deterministic.bin.coded"})
        std::ofstream(root / "layer01" / name) << "x";
    std::ofstream(root / "layer01" / "layer01-manifest.json") << manifest.dump();
}

TinyK3Config config() {
    TinyK3Config c;
    c.numHiddenLayers = 1;
    c.numExperts = 4;
    c.routedExpertHiddenSize = 64;
    c.moeIntermediateSize = 32;
    return c;
}

// The output directory is not created beforehand; validate has to make it.
TEST(CodedTranslation, RewritesFilesAndKeepsEveryOtherKey) {
    TemporaryFolder folder;
    const fs::path root = fs::path(folder.path()) / "artifact";
    publishCoded(root, codedManifest());
    const fs::path output = fs::path(folder.path()) / "out";
    const Report report =
        validate(root.string(), output.string(), config(), BlobReference::artifactReference, std::nullopt);
    EXPECT_TRUE(report.coded);
    EXPECT_EQ(report.moeLayers, 1);
    EXPECT_EQ(report.experts, 4);
    const auto written = nlohmann::json::parse(readWholeFile((output / "layer01-manifest.json").string(), testFileCap));
    // An artifact reference is the layer directory and the file name joined by a slash, without
    // the temporary root. Index 1 is w2, so the containers also keep their order.
    EXPECT_EQ(written["containers"][1]["file"], "layer01/layer01-w2.mxfp4tile.coded");
    EXPECT_EQ(written["deterministic_coded"]["file"], "layer01/layer01-deterministic.bin.coded");
    // The source is recorded with its full path even though the files are named by relative
    // reference.
    EXPECT_EQ(written["translated_from"], (root / "layer01" / "layer01-manifest.json").string());
    // The coding block and slot list have to come through with their values unchanged.
    EXPECT_EQ(written["coding"], codedManifest()["coding"]);
    EXPECT_EQ(written["slot_to_expert"], codedManifest()["slot_to_expert"]);
}

struct CodedRefusal {
    std::string name;
    // Edits the valid manifest in memory before it is published, so the files in the directory
    // stay the same in every case.
    std::function<void(nlohmann::json&)> mutate;
    std::string message;  // MP stands for the manifest path
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the object.
void PrintTo(const CodedRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class CodedTranslationRefusal : public ::testing::TestWithParam<CodedRefusal> {};

TEST_P(CodedTranslationRefusal, RefusesWithItsSentence) {
    TemporaryFolder folder;
    const fs::path root = fs::path(folder.path()) / "artifact";
    nlohmann::json manifest = codedManifest();
    GetParam().mutate(manifest);
    publishCoded(root, manifest);
    std::string expected = GetParam().message;
    // The path contains the temporary folder and is known only at run time. One replacement is
    // enough because a sentence names the manifest at most once.
    if (const auto at = expected.find("MP"); at != std::string::npos)
        expected.replace(at, 2, (root / "layer01" / "layer01-manifest.json").string());
    try {
        (void)validate(root.string(), (fs::path(folder.path()) / "out").string(), config(), BlobReference::absolutePath,
                       std::nullopt);
        // FAIL returns from the test body and throws nothing by default, so the handler below does
        // not catch it. An exception of another type escapes and fails the test as well.
        FAIL() << "translated";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), "config.json cannot be used as a tiny-K3 configuration: " + expected);
    }
}

// The directory keeps its three container files throughout, so erasing one entry gives 2 against
// 3. An absent in_features is reported as -1, hence "-1->32" for w3, and an absent layer as
// "none", while a layer given as text is quoted in the sentence.
INSTANTIATE_TEST_SUITE_P(
    Manifest, CodedTranslationRefusal,
    ::testing::ValuesIn(std::vector<CodedRefusal>{
        {"NotAnObject", [](auto& m) { m = nlohmann::json::array(); }, "MP is not a JSON object"},
        {"NoCoding", [](auto& m) { m.erase("coding"); },
         "MP sits beside coded-region files but is not a coded layer manifest (format_version 2 with a coding block)"},
        {"LayerMissing", [](auto& m) { m.erase("layer"); }, "MP declares layer none, its directory is layer01"},
        {"LayerAsText", [](auto& m) { m["layer"] = "1"; }, "MP declares layer \"1\", its directory is layer01"},
        {"NoStream", [](auto& m) { m.erase("deterministic_coded"); }, "MP has no deterministic_coded stream"},
        {"OtherStream", [](auto& m) { m["deterministic_coded"]["file"] = "x.coded"; },
         "MP names x.coded, the directory holds layer01-deterministic.bin.coded"},
        {"TwoContainers", [](auto& m) { m["containers"].erase(0); },
         "MP describes 2 containers, the directory holds 3"},
        {"ExpertCount", [](auto& m) { m["experts"] = 8; },
         "layer 1: the manifest describes 8 experts, the config declares 4"},
        {"ForeignContainer", [](auto& m) { m["containers"][0]["file"] = "other"; },
         "MP describes a container that is not one of the directory's [\"layer01-w1.mxfp4tile.coded\", "
         "\"layer01-w2.mxfp4tile.coded\", \"layer01-w3.mxfp4tile.coded\"]"},
        {"NoInputWidth", [](auto& m) { m["containers"][2].erase("in_features"); },
         "layer 1 w3: the manifest describes -1->32, the config 64->32"},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::PublishedArtifactLayout
