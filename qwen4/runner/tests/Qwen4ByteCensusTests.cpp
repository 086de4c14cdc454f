/*
 * Pins how a byte census is built from a manifest and a config, and what is computed from it. The
 * first and last tests run make on fixture manifests, once for the sums and once for the refusals.
 * The two between them fill in census fields by hand, so the head window and streaming arithmetic
 * is checked without a manifest.
 */
#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/runner/tests/Qwen4RunnerFixtures.hpp"

namespace corvane {
namespace {

using qwen4runnertesting::ManifestFixture;
using qwen4runnertesting::tinyConfig;

TEST(Qwen4ByteCensusTests, SumsFamiliesAndUnitsLeavingOutPerLayerEmbeddings) {
    ManifestFixture fixture = ManifestFixture::standard();
    // The layer_dense entries give layer00 two tensors and layer01 one counted tensor plus the
    // excluded embedding. If that embedding were counted, the total would be 101600 and layer01
    // the largest unit at 100700.
    fixture.tensor("model.layers.0.a", "layer_dense", "layer00", 500)
        .tensor("model.layers.0.b", "layer_dense", "layer00", 400)
        .tensor("model.layers.1.a", "layer_dense", "layer01", 700)
        .tensor("model.layers.1.ple_embedding.weight", "layer_dense", "layer01", 100000)
        .tensor("model.final", "final_mixer", "global00", 64)
        .tensor("lm_head.weight", "head", "global00", 9000)
        .tensor("model.layers.0.experts", "routed_expert", "layer00", 12345);
    const Qwen4Config config = tinyConfig();
    const Qwen4ByteCensus census = Qwen4ByteCensus::make(fixture.manifest, config);

    // 500 + 400 + 700.
    EXPECT_EQ(census.layerDenseBytes, 1600u);
    // The largest unit's sum (900), not the largest tensor (700), and the PLE tensor counts nowhere.
    EXPECT_EQ(census.largestLayerDenseBytes, 900u);
    EXPECT_EQ(census.finalMixerBytes, 64u);
    EXPECT_EQ(census.headBytes, 9000u);
    EXPECT_EQ(census.headTileBytes, 3000u);
    EXPECT_EQ(census.routedExpertBytes, 12345u);
    // The size of one expert is separate from the routed family's total: the 12345 bytes added
    // above do not show in it.
    EXPECT_EQ(census.expertBytes, 320u);
    EXPECT_EQ(census.largestExpertTileBytes, 120u);
    // The three terms add up to 294912 bytes over 1024 rows, or 288 bytes a row.
    EXPECT_EQ(census.embeddingRowBytes, (1024u * 256 + 2 * 1024 * 16) / 1024);
    EXPECT_EQ(census.ngramPageBytes, 4096u);
    EXPECT_EQ(census.mtpDenseBytes, 0u);
    EXPECT_EQ(census.mtpExpertBytes, 0u);
    EXPECT_EQ(census.layers, config.numberOfLayers);
    EXPECT_EQ(census.expertsPerToken, config.expertsPerToken);
    EXPECT_EQ(census.ngramHeads, (config.ngramSize - 1) * config.headsPerNGram);
    EXPECT_EQ(census.embeddingReadBytesPerToken(),
              census.embeddingRowBytes + static_cast<std::uint64_t>(census.ngramHeads) * 4096);
    // Routed reads are priced per expert used, layers times experts per token at 320 bytes each,
    // and not by the 12345 bytes stored.
    EXPECT_EQ(census.routedReadBytesPerToken(),
              static_cast<std::uint64_t>(census.layers * census.expertsPerToken) * 320);
    // The dense families count in full for each token, 1600 + 64 + 9000 = 10664 bytes, before the
    // embedding and routed reads.
    EXPECT_EQ(census.floorReadBytesPerToken(),
              1600u + 64 + 9000 + census.embeddingReadBytesPerToken() + census.routedReadBytesPerToken());

    const Qwen4ByteCensus decoded = nlohmann::json(census).get<Qwen4ByteCensus>();
    EXPECT_EQ(decoded, census);
    // The key count is pinned too, so adding or dropping a serialized field fails here.
    EXPECT_EQ(nlohmann::json(census).size(), 16u);
}

TEST(Qwen4ByteCensusTests, HeadWindowCapFollowsTheLargestLayer) {
    struct Case {
        const char* name;
        std::uint64_t headTile;
        std::uint64_t largestLayer;
        std::uint64_t head;
        std::uint64_t tileCount;
        std::uint64_t cap;
    };
    // The tile count is the head divided by the tile, rounded down: 10 / 3 gives 3. The cap is how
    // many tiles fit the largest layer, raised to at least 1 and then held to the tile count: 2 /
    // 3 gives 1, 7 / 3 gives 2, and 1000 fitting tiles are cut to 5. A zero tile size must yield 0
    // for both.
    const Case cases[] = {
        {"tile above the largest layer", 3'000'000, 2'000'000, 10'000'000, 3, 1},
        {"two tiles fit the largest layer", 3'000'000, 7'000'000, 10'000'000, 3, 2},
        {"head smaller than one tile", 3'000'000, 2'000'000, 1'000'000, 0, 0},
        {"capped by the tile count", 1'000, 1'000'000, 5'000, 5, 5},
        {"no head tile", 0, 7'000'000, 10'000'000, 0, 0},
    };
    for (const Case& c : cases) {
        Qwen4ByteCensus census;
        census.headTileBytes = c.headTile;
        census.largestLayerDenseBytes = c.largestLayer;
        census.headBytes = c.head;
        EXPECT_EQ(census.headTileCount(), c.tileCount) << c.name;
        EXPECT_EQ(census.headWindowCap(), c.cap) << c.name;
    }
}

TEST(Qwen4ByteCensusTests, StreamGeometryPerRungPins) {
    Qwen4ByteCensus census;
    census.layerDenseBytes = 10'000;
    census.largestLayerDenseBytes = 3'000;
    census.finalMixerBytes = 500;
    census.headBytes = 4'000;
    census.headTileBytes = 1'000;
    using Geometry = Qwen4ByteCensus::StreamGeometry;
    // With layers and head both pinned nothing streams, so the geometry is empty even with a
    // window of 4.
    EXPECT_EQ(census.streamGeometry(true, true, 4), Geometry{});
    // Streamed layers, pinned head: one step of read-ahead.
    EXPECT_EQ(census.streamGeometry(false, true, 1), (Geometry{3'000, 10'500, 4, 1}));
    // Everything streamed: the step is the larger of a layer and the head window.
    EXPECT_EQ(census.streamGeometry(false, false, 1), (Geometry{3'000, 14'500, 5, 3}));
    // Four head tiles make 4000 bytes, which now exceeds the 3000-byte layer and becomes the step.
    EXPECT_EQ(census.streamGeometry(false, false, 4), (Geometry{4'000, 14'500, 4, 2}));
    // Pinned layers, streamed head: a window of 0 counts as 1.
    EXPECT_EQ(census.streamGeometry(true, false, 0), (Geometry{1'000, 4'000, 4, 4}));
}

TEST(Qwen4ByteCensusTests, RefusesMissingTileFilesAndAnEmbeddingWithoutRows) {
    const Qwen4Config config = tinyConfig();
    struct Case {
        const char* name;
        ManifestFixture fixture;
        std::string expected;
    };
    // Each fixture starts from the valid standard manifest and breaks one thing, so the expected
    // message can come only from that change.
    ManifestFixture noHead = ManifestFixture::standard();
    noHead.manifest.files.erase(Qwen4Manifest::tileFilePath("global00", "head"));
    ManifestFixture noUp = ManifestFixture::standard();
    noUp.manifest.files.erase(Qwen4Manifest::tileFilePath("layer00", "up"));
    ManifestFixture zeroRows = ManifestFixture::standard();
    zeroRows.embedding(0, 0, 0, {0, 64});
    ManifestFixture noShape = ManifestFixture::standard();
    // A missing shape must be refused with the same message as a shape of zero rows.
    noShape.manifest.tensors["model.embed_tokens.weight"].shape.clear();
    const Case cases[] = {
        {"no head tile file", noHead, "the manifest has no tile file global00/global00-head.tile"},
        {"no up tile file", noUp, "the manifest has no tile file layer00/layer00-up.tile"},
        {"embedding of 0 rows", zeroRows, "model.embed_tokens.weight has no rows"},
        {"embedding without a shape", noShape, "model.embed_tokens.weight has no rows"},
    };
    for (const Case& c : cases) {
        try {
            (void)Qwen4ByteCensus::make(c.fixture.manifest, config);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Qwen4Error& error) {
            // Matches a part of the message, so text around it may change.
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace corvane
