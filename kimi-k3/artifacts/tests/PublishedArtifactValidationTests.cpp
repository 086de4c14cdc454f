/*
 * Builds a miniature two-layer artifact on disk and checks what validation makes of it. publish
 * writes the same tree for each test, in a temporary folder of its own. The first test follows the
 * whole path: validate writes an output folder, and loadLayerManifests reads it back for each kind
 * of blob reference. The other two pass a configuration that disagrees with the tree and compare
 * the complete refusal text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/artifacts/tests/TestContainers.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

namespace fs = std::filesystem;

void validationWriteContainer(const fs::path& path, std::int64_t rows, std::int64_t cols, std::int64_t tiles) {
    (void)testing::writeZeroContainer(path.string(), rows, cols, tiles);
}

// layer00 dense, layer01 with two experts (w1/w3 512x1024 tiles, w2 256x2048 tiles, eight
// tiles each); each deterministic blob holds two bands of one tensor listed out of row order.
void publish(const fs::path& root) {
    // layer01 is written before layer00, so creation order cannot stand in for the layer order
    // that the tests expect from the loader.
    for (const std::string name : {"layer01", "layer00"}) {
        fs::create_directories(root / name);
        // 32768 bytes hold the two units of 16384 bytes listed below. A unit's payload is only 2
        // rows x 3 columns x 2 bytes of BF16 = 12 bytes, and the rest of its length is padding.
        std::ofstream(root / name / (name + "-deterministic.bin"), std::ios::binary) << std::string(32768, '\0');
        nlohmann::json units = nlohmann::json::array();
        // Unit 0 holds rows 2-3 at offset 0 and unit 1 holds rows 0-1 at offset 16384, so file
        // order and row order disagree on purpose.
        for (const auto& [index, rowStart, offset] : {std::tuple{0, 2, 0}, std::tuple{1, 0, 16384}})
            units.push_back({{"index", index},
                             {"tensor", "language_model.model.layers.x.w"},
                             {"role", "attn"},
                             {"dtype", "BF16"},
                             {"row_start", rowStart},
                             {"rows", 2},
                             {"cols", 3},
                             {"offset", offset},
                             {"length", 16384},
                             {"payload_length", 12}});
        const nlohmann::json manifest = {
            {"layer", name == "layer00" ? 0 : 1},
            {"nonexpert", {{"file", name + "-deterministic.bin"}, {"bytes", 32768}, {"units", units}}}};
        std::ofstream(root / name / "manifest.json") << manifest.dump();
    }
    // Eight tiles over two experts make four per expert. Stacked by rows, w1 and w3 are 4 x 512 =
    // 2048 by 1024 and w2 is 4 x 256 = 1024 by 2048, which gives the 1024->2048 experts named in
    // the last test.
    validationWriteContainer(root / "layer01" / "layer01-w1.mxfp4tile", 512, 1024, 8);
    validationWriteContainer(root / "layer01" / "layer01-w2.mxfp4tile", 256, 2048, 8);
    validationWriteContainer(root / "layer01" / "layer01-w3.mxfp4tile", 512, 1024, 8);
}

TEST(PublishedArtifactValidation, EveryReferenceKindLoadsToTheSameLayers) {
    TemporaryFolder folder;
    const fs::path root = fs::path(folder.path()) / "artifact";
    publish(root);
    for (const BlobReference reference :
         {BlobReference::symlink, BlobReference::absolutePath, BlobReference::artifactReference}) {
        // The enum's number gives each reference kind its own output folder, so no round finds
        // files left by another.
        const fs::path output = fs::path(folder.path()) / ("out" + std::to_string(static_cast<int>(reference)));
        const Report report = validate(root.string(), output.string(), std::nullopt, reference, std::nullopt);
        EXPECT_EQ(report.layers, 2);
        EXPECT_EQ(report.moeLayers, 1);
        EXPECT_EQ(report.denseLayers, 1);
        EXPECT_EQ(report.experts, 2);
        // Five is the two deterministic blobs plus the three expert containers of layer01.
        EXPECT_EQ(report.symlinks, reference == BlobReference::symlink ? 5 : 0);
        // The output folder must be open to its owner alone, with no permission bit for group or
        // others.
        EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms::owner_all);

        std::optional<ModelFileAccess> access;
        // Artifact references are opened relative to the artifact root, so the loader needs an
        // access that puts the root in front. The lambda holds root by reference, and root
        // outlives it here.
        if (reference == BlobReference::artifactReference)
            access = ModelFileAccess{ModelFileAccess::IdentityAssurance::pathReopen, [&](const std::string& path) {
                                         return ModelFileAccess::defaultAccess().open((root / path).string());
                                     }};
        const auto layers = loadLayerManifests(output.string(), access, nullptr, TileDigestPolicy::verifyEveryLoad());
        ASSERT_EQ(layers.size(), 2u);
        EXPECT_TRUE(layers[0].containers.empty());
        const auto& w2 = layers[1].container(ExpertProjection::w2);
        EXPECT_EQ(w2.tilesPerExpert, 4);
        EXPECT_EQ(w2.sourceID, 258u);
        // Expert 1, tile 3 is 1 x 4 + 3 = 7, the last of the eight tiles.
        EXPECT_EQ(w2.tileRegion(1, 3).identity.index, 7u);
        EXPECT_EQ(layers[1].slot(1), 1);
        EXPECT_EQ(layers[1].deterministic.units[1].rowStart, 0);
        // Bytes by role add up the padded lengths, 2 x 16384, and not the 12-byte payloads.
        EXPECT_EQ(layers[1].deterministic.bytesByRole.at("attn"), 32768);
        if (reference == BlobReference::symlink) {
            // A second run over the finished output must succeed and give an equal report, the
            // link count included.
            const Report again = validate(root.string(), output.string(), std::nullopt, reference, std::nullopt);
            EXPECT_EQ(again, report);
        }
    }
}

TEST(PublishedArtifactValidation, ALayerCountMismatchCreatesNothing) {
    TemporaryFolder folder;
    const fs::path root = fs::path(folder.path()) / "artifact";
    publish(root);
    TinyK3Config config;
    config.numHiddenLayers = 3;
    const fs::path output = fs::path(folder.path()) / "out";
    try {
        (void)validate(root.string(), output.string(), config, BlobReference::symlink, std::nullopt);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "config.json cannot be used as a tiny-K3 configuration: the artifact has 2 layers, the config declares 3");
    }
    // The refusal has to come before the output folder is created.
    EXPECT_FALSE(fs::exists(output));
}

TEST(PublishedArtifactValidation, RefusesExpertsThatContradictTheConfiguration) {
    TemporaryFolder folder;
    const fs::path root = fs::path(folder.path()) / "artifact";
    publish(root);
    TinyK3Config config;
    // The layer count agrees with the tree, so validation gets as far as the experts. There only
    // the count differs, 4 declared against 2 found.
    config.numHiddenLayers = 2;
    config.numExperts = 4;
    config.routedExpertHiddenSize = 1024;
    config.moeIntermediateSize = 2048;
    try {
        (void)validate(root.string(), (fs::path(folder.path()) / "out").string(), config, BlobReference::absolutePath,
                       std::nullopt);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "config.json cannot be used as a tiny-K3 configuration: layer 1: containers describe 2 experts of "
                  "1024->2048, the config declares 4 of 1024->2048");
    }
}

}  // namespace
}  // namespace corvane::PublishedArtifactLayout
