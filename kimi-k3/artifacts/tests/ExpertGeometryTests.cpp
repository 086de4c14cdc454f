/*
 * Checks that expert count, widths and bands per expert are derived from container headers alone,
 * and that containers which do not fit together are refused. The layer helper writes zero-filled
 * containers of chosen shapes and returns the LayerSource read from them. Each test passes that
 * source to ExpertGeometry::derive and compares either the numbers or the full refusal sentence.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kimi-k3/artifacts/ExpertGeometry.hpp"
#include "kimi-k3/artifacts/tests/TestContainers.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

namespace fs = std::filesystem;

void geometryWriteContainer(const fs::path& path, std::int64_t rows, std::int64_t cols, std::int64_t tiles) {
    (void)testing::writeZeroContainer(path.string(), rows, cols, tiles);
}

// w1 and w3 tiles of 512 rows x 1024 columns, w2 tiles of `w2Rows` x 524288 / w2Rows.
LayerSource layer(const fs::path& root, std::int64_t w1Tiles, std::int64_t w2Rows, std::int64_t w2Tiles,
                  std::int64_t w3Tiles) {
    // LayerSource::read needs the manifest and the deterministic blob to exist but does not look
    // inside them, so placeholders are enough.
    fs::create_directories(root / "layer03");
    geometryWriteContainer(root / "layer03" / "a-w1.mxfp4tile", 512, 1024, w1Tiles);
    // Rows times columns stays at 524288, the same as 512 x 1024, so changing w2Rows reshapes a w2
    // tile without changing its element count.
    geometryWriteContainer(root / "layer03" / "a-w2.mxfp4tile", w2Rows, 524288 / w2Rows, w2Tiles);
    geometryWriteContainer(root / "layer03" / "a-w3.mxfp4tile", 512, 1024, w3Tiles);
    std::ofstream(root / "layer03" / "a-deterministic.bin") << "x";
    std::ofstream(root / "layer03" / "manifest.json") << "{}";
    return LayerSource::read("layer03", root);
}

TEST(ExpertGeometry, DerivesBandsAndExpertsFromTheHeaders) {
    TemporaryFolder folder;
    // w2 tiles of 256 x 2048: w1 and w3 have four 512-row bands per expert (2048 output rows);
    // w2's 1024 output rows are four 256-row bands. Eight tiles each hold two experts.
    const auto geometry = ExpertGeometry::derive(layer(folder.path(), 8, 256, 8, 8), std::nullopt);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->experts, 2);
    // The latent size 1024 is the input width of w1, and the intermediate size 2048 is the input
    // width of w2. Each is also the other projection's output: 4 bands of 512 rows make 2048, and
    // 4 of 256 make 1024.
    EXPECT_EQ(geometry->latentSize, 1024);
    EXPECT_EQ(geometry->intermediateSize, 2048);
    EXPECT_EQ(geometry->tilesPerExpert.at(ExpertProjection::w1), 4);
    EXPECT_EQ(geometry->tilesPerExpert.at(ExpertProjection::w2), 4);
    EXPECT_EQ(geometry->outFeaturesPerExpert.at(ExpertProjection::w2), 1024);

    std::vector<std::string> opened;
    const std::string& root = folder.path();
    // The opener must receive a path relative to the artifact root, layer directory included, so
    // the callback adds the root itself before opening.
    const ModelFileAccess access{ModelFileAccess::IdentityAssurance::pathReopen, [&](const std::string& path) {
                                     opened.push_back(path);
                                     return ModelFileAccess::defaultAccess().open(root + "/" + path);
                                 }};
    EXPECT_TRUE(ExpertGeometry::derive(LayerSource::read("layer03", root), access));
    EXPECT_EQ(opened.front(), "layer03/a-w1.mxfp4tile");
}

// With four bands per expert, 8 tiles of w1 and w3 give 2 experts while 12 tiles of w2 give 3.
TEST(ExpertGeometry, RefusesContainersThatDisagreeOnTheExpertCount) {
    TemporaryFolder folder;
    try {
        (void)ExpertGeometry::derive(layer(folder.path(), 8, 256, 12, 8), std::nullopt);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "config.json cannot be used as a tiny-K3 configuration: layer 3: the containers disagree on the "
                  "expert count (w1=2, w2=3, w3=2)");
    }
}

// The tiles have equal dimensions and only the number differs, 8 against 4, so the tile count is
// part of the compared shape. The expert counts would disagree too, but the shape sentence is the
// one expected.
TEST(ExpertGeometry, RefusesW1AndW3OfDifferentShapes) {
    TemporaryFolder folder;
    try {
        (void)ExpertGeometry::derive(layer(folder.path(), 8, 256, 8, 4), std::nullopt);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "config.json cannot be used as a tiny-K3 configuration: layer 3: w1 (512x1024, 8 tiles) and w3 "
                  "(512x1024, 4 tiles) are not the same shape");
    }
}

}  // namespace
}  // namespace corvane::PublishedArtifactLayout
