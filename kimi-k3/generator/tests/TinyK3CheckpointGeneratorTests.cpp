/*
 * Checks the tiny K3 checkpoint generator from single encodings up to complete checkpoints read
 * back by the loaders. The first tests compare MXFP4 and BF16 encodings and planned values with
 * fixed numbers. One fixture then shares a single seed 7 checkpoint among the tests of its
 * configuration, weights, expert containers, vocabulary, file record and probe, so those tests may
 * only read it. The variant tests change one or two options, generate into a temporary folder and
 * read the result back or expect a refusal. The last tests cover option limits, preset sizes and
 * preset names.
 */
#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "kimi-k3/forward/testing/TinyK3Weights.hpp"
#include "kimi-k3/generator/TinyK3CheckpointFiles.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"
#include "kimi-k3/generator/TinyK3GeneratorError.hpp"
#include "kimi-k3/generator/TinyK3TensorPlan.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"

namespace corvane::k3generator {
namespace {

// Joins the first four bytes low byte first, so code 0 is the lowest hex digit of the result and
// code 7 the highest. The input must hold at least four bytes.
std::uint32_t firstWord(const std::vector<std::uint8_t>& packed) {
    return static_cast<std::uint32_t>(packed[0]) | static_cast<std::uint32_t>(packed[1]) << 8 |
           static_cast<std::uint32_t>(packed[2]) << 16 | static_cast<std::uint32_t>(packed[3]) << 24;
}

TEST(TinyK3TensorPlanTest, MXFP4FollowsTheArrayLibraryRule) {
    std::vector<float> row(64);
    for (int i = 0; i < 32; ++i) row[static_cast<std::size_t>(i)] = static_cast<float>(i - 16) * 0.37f;
    std::vector<std::uint8_t> packed(32);
    std::vector<std::uint8_t> scales(2);
    encodeMXFP4Row(row, packed, scales);
    // The largest magnitude is 16 x 0.37 = 5.92, which rounds to 6 under scale 127, or 2^0. Read
    // from the right, the digits of the word below are the codes of -5.92, -5.55 and -5.18 as -6
    // (F), -4.81 to -3.70 as -4 (E), and -3.33 as -3 (D).
    EXPECT_EQ(scales[0], 127);
    EXPECT_EQ(firstWord(packed), 0xDEEEEFFFu);
    // An all-zero group takes the smallest scale and zero codes.
    EXPECT_EQ(scales[1], 0);
    // The second group's codes start at byte 16, since 32 four-bit codes fill 16 bytes.
    EXPECT_EQ(packed[16], 0);
}

TEST(TinyK3TensorPlanTest, BFloat16RoundsToNearestEven) {
    EXPECT_EQ(bfloat16Bits(1.0f), 0x3F80);
    EXPECT_EQ(bfloat16Bits(-2.5f), 0xC020);
    EXPECT_EQ(bfloat16Bits(std::bit_cast<float>(0x3F808000u)), 0x3F80);  // tie, even stays
    EXPECT_EQ(bfloat16Bits(std::bit_cast<float>(0x3F818000u)), 0x3F82);  // tie, odd rounds up
    EXPECT_EQ(bfloat16Bits(std::bit_cast<float>(0x3F808001u)), 0x3F81);
}

TEST(TinyK3TensorPlanTest, EveryScaleIsFiniteAndTheValuesFollowTheFanIn) {
    const TinyK3GeneratorOptions options = tinyK3PresetOptions(TinyK3Preset::unit, 3);
    for (const PlannedTensor& tensor : plannedCheckpointTensors(options)) {
        if (tensor.name.ends_with(".weight_scale")) {
            // Scale 255 means NaN in the MX format, which would make a whole group of 32 values
            // unusable.
            for (const std::uint8_t scale : tensor.bytes) ASSERT_LT(scale, 255) << tensor.name;
        }
    }
    const PlannedExpert expert = plannedRoutedExpert(options, 1, ExpertProjection::w2, 5);
    EXPECT_EQ(expert.rows, options.config.routedExpertHiddenSize);
    EXPECT_EQ(expert.cols, options.config.moeIntermediateSize);
    // U(-1, 1)/sqrt(128) peaks near 0.088; 6 x 2^-4 = 0.375 and 6 x 2^-5 = 0.19 bound a group's largest code.
    for (const std::uint8_t scale : expert.scales) {
        // A scale byte is the exponent plus 127, so the range allows 2^-7 to 2^-3. Scale 121 lies
        // inside it: the largest code under 2^-6 reaches 6 / 64 = 0.094, just above the peak of
        // 0.088.
        EXPECT_GE(scale, 120);
        EXPECT_LE(scale, 124);
    }
}

// Where the unit preset puts things; shared by the checks below. The checkpoint is generated once per
// build tree (the test-artifact cache), with what the generator returned kept beside it.
class TinyK3UnitCheckpointTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the checkpoint is fetched once for all of them.
    // The pointer is valid only until TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        generated_ = new GeneratedTinyK3(cachedTinyK3Checkpoint(tinyK3PresetOptions(TinyK3Preset::unit, 7)));
    }
    static void TearDownTestSuite() { delete generated_; }
    static GeneratedTinyK3* generated_;
};
GeneratedTinyK3* TinyK3UnitCheckpointTest::generated_ = nullptr;

TEST_F(TinyK3UnitCheckpointTest, TheConfigurationReadsBackUnchanged) {
    EXPECT_EQ(TinyK3Config::fromDirectory(generated_->folder), generated_->options.config);
}

TEST_F(TinyK3UnitCheckpointTest, TheWeightsLoadWithTheirKindsAndDTypes) {
    const TinyK3Config& config = generated_->options.config;
    TinyK3Weights weights(generated_->folder, config);
    ASSERT_EQ(weights.layers().size(), 4u);
    EXPECT_TRUE(weights.layers()[0].attention.kda && weights.layers()[0].feedForward.dense);
    EXPECT_TRUE(weights.layers()[1].attention.mla && weights.layers()[1].feedForward.moe);
    EXPECT_TRUE(weights.layers()[2].attention.kda && weights.layers()[3].attention.mla);
    const SafetensorsFile file = SafetensorsFile::open(generated_->folder + "/model.safetensors");
    EXPECT_EQ(file.info("language_model.model.layers.0.self_attn.q_conv1d.weight").shape,
              (std::vector<std::int64_t>{64, 1, 4}));
    EXPECT_EQ(file.info("language_model.model.layers.0.self_attn.q_proj.weight").dtype, "BF16");
    EXPECT_EQ(file.info("language_model.lm_head.weight").dtype, "F32");
    EXPECT_EQ(file.info("language_model.model.layers.3.mlp_res_proj.weight").shape, (std::vector<std::int64_t>{1, 64}));
    int pairs = 0;
    for (const PlannedTensor& tensor : plannedCheckpointTensors(generated_->options)) {
        if (tensor.name.starts_with("language_model.model.layers.1.") && tensor.name.ends_with(".weight_packed")) {
            EXPECT_EQ(file.info(tensor.name).dtype, "U8");
            ++pairs;
        }
    }
    // Without this count the dtype check above would also pass if no name matched.
    EXPECT_EQ(pairs, 5);
    EXPECT_EQ(weights.embeddingRows({0, config.vocabSize - 1}).shape(), (tensor::Shape{2, 64}));
}

TEST_F(TinyK3UnitCheckpointTest, TheExpertUnitHoldsThePlannedExpertsUnderTileDigests) {
    const RoutedExpertContainers containers = RoutedExpertContainers::load(generated_->expertFolder());
    EXPECT_EQ(containers.entries().size(), 9u);  // three MoE layers, three projections
    const RoutedExpertContainers::Entry& entry = containers.container(2, ExpertProjection::w3);
    EXPECT_EQ(entry.expertsPerTile(), 16);
    EXPECT_EQ(entry.layout().contentKind, TileContentKind::checkpointDerived);
    ASSERT_TRUE(entry.layout().tileDigests.has_value());
    const std::string bytes = readWholeFile(entry.path(), testFileCap);
    const auto& layout = entry.layout();
    // This span points into bytes, which has to outlive it. It covers tile 0 only, and localIndex
    // below is applied within that tile.
    const std::span<const std::uint8_t> tile(reinterpret_cast<const std::uint8_t*>(bytes.data()) + layout.tileOffset(0),
                                             static_cast<std::size_t>(layout.tileStride));
    QuantizedTileContainer::verifyTileDigest(tile, layout, 0);
    const PlannedExpert expert = plannedRoutedExpert(generated_->options, 2, ExpertProjection::w3, 9);
    const auto placement = *entry.placement(9);
    // A tile holds the packed codes of its experts first and their scales from scaleOffsetInTile
    // on. With localIndex 9, the codes begin nine matrices into the tile and the scales nine scale
    // blocks past that offset.
    EXPECT_TRUE(std::equal(expert.packed.begin(), expert.packed.end(),
                           tile.begin() + static_cast<std::ptrdiff_t>(placement.localIndex * expert.packed.size())));
    EXPECT_TRUE(std::equal(expert.scales.begin(), expert.scales.end(),
                           tile.begin() + layout.scaleOffsetInTile +
                               static_cast<std::ptrdiff_t>(placement.localIndex * expert.scales.size())));
}

TEST_F(TinyK3UnitCheckpointTest, TheRankFileGivesTheConfiguredVocabulary) {
    const TikTokenVocabulary vocabulary = TikTokenVocabulary::fromFile(generated_->folder + "/tiktoken.model");
    EXPECT_EQ(vocabulary.vocabularySize(), generated_->options.config.vocabSize);
    EXPECT_EQ(vocabulary.decode(vocabulary.encodeOrdinary("hello tiny model")), "hello tiny model");
}

TEST_F(TinyK3UnitCheckpointTest, TheRecordListsEveryFileWithItsDigest) {
    const nlohmann::json record =
        nlohmann::json::parse(readWholeFile(generated_->folder + "/generator.json", testFileCap));
    EXPECT_EQ(record, generated_->record);
    EXPECT_EQ(record.at("seed"), 7);
    EXPECT_EQ(record.at("preset"), "unit");
    const auto files = record.at("files").get<std::vector<GeneratedFile>>();
    // Nine of these match the expert containers, three MoE layers by three projections. The record
    // cannot list itself, because adding its own digest would change that digest.
    ASSERT_EQ(files.size(), 2u + 1u + 9u + 1u);
    for (const GeneratedFile& file : files) {
        EXPECT_EQ(file.sha256, fileSHA256(generated_->folder + "/" + file.file)) << file.file;
    }
}

TEST_F(TinyK3UnitCheckpointTest, TheProbeRecordsTheReferenceRunAndItsAcceptance) {
    const nlohmann::json& probe = generated_->record.at("probe");
    const TinyK3Probe& recorded = generated_->probe;
    EXPECT_EQ(probe.at("greedy_ids"), recorded.greedyIds);
    EXPECT_EQ(recorded.greedyIds.size(), 9u);
    EXPECT_EQ(probe.at("routed_ids").size(), 9u);
    EXPECT_EQ(probe.at("accepted"), recorded.accepted);
    // Seed 7's narrowest routing choice is closer than the floor; seed 1's is not.
    EXPECT_LT(recorded.minimumRoutingMargin, tinyK3MarginFloor);
    EXPECT_FALSE(recorded.accepted);
    const GeneratedTinyK3 accepted = cachedTinyK3Checkpoint(tinyK3PresetOptions(TinyK3Preset::unit, 1));
    EXPECT_GT(accepted.probe.minimumRoutingMargin, tinyK3MarginFloor);
    // The tolerance is relative, so it is scaled by the largest logit magnitude. The smallest top
    // gap has to be more than ten times the result, which keeps an error within tolerance from
    // changing a greedy id.
    EXPECT_GT(accepted.probe.minimumTopGap, 10 * tinyK3LogitTolerance * accepted.probe.largestLogitMagnitude);
    EXPECT_TRUE(accepted.probe.accepted);
}

TEST_F(TinyK3UnitCheckpointTest, TheSameSeedGivesTheSameBytesAndAnotherSeedOthers) {
    const TemporaryFolder again("tiny-k3-");
    // Generates directly instead of through cachedTinyK3Checkpoint, which would hand back the very
    // checkpoint that this one is compared with.
    const GeneratedTinyK3 same = generateTinyK3Checkpoint(again.path(), tinyK3PresetOptions(TinyK3Preset::unit, 7));
    EXPECT_EQ(same.files, generated_->files);
    const TemporaryFolder other("tiny-k3-");
    const GeneratedTinyK3 different =
        generateTinyK3Checkpoint(other.path(), tinyK3PresetOptions(TinyK3Preset::unit, 8));
    // Only the second listed file is required to differ; the test makes no claim about the others.
    EXPECT_NE(different.files[1].sha256, generated_->files[1].sha256);
}

// ---- variants -----------------------------------------------------------------------------

struct VariantCase {
    std::string name;
    std::function<void(TinyK3GeneratorOptions&)> change;
    std::function<void(const TinyK3Weights&)> check;
    std::string refusal;  // the configuration reader's text when the variant cannot be read
};

void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }

class TinyK3VariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(TinyK3VariantTest, GeneratesACheckpointTheLoaderReads) {
    TinyK3GeneratorOptions options = tinyK3PresetOptions(TinyK3Preset::unit, 11);
    GetParam().change(options);
    const TemporaryFolder folder("tiny-k3-");
    (void)generateTinyK3Checkpoint(folder.path(), options);
    // The checkpoint is generated even for a refused variant, so the refusal tested here is the
    // reader's, not the generator's.
    if (!GetParam().refusal.empty()) {
        try {
            (void)TinyK3Config::fromDirectory(folder.path());
            FAIL() << "read a configuration the reader must refuse";
        } catch (const TinyK3Error& error) {
            EXPECT_EQ(std::string(error.what()), GetParam().refusal);
        }
        // The steps below would read the same refused configuration and throw.
        return;
    }
    const TinyK3Config config = TinyK3Config::fromDirectory(folder.path());
    // Comparing the whole configuration shows that a changed setting survived being written and
    // read, which is why several cases need no check of their own.
    EXPECT_EQ(config, options.config);
    const TinyK3Weights weights(folder.path(), config);
    GetParam().check(weights);
}

// A function that does nothing, since calling an empty std::function would throw.
const auto nothingMore = [](const TinyK3Weights&) {};

INSTANTIATE_TEST_SUITE_P(
    Variants, TinyK3VariantTest,
    ::testing::Values(
        VariantCase{"ALogOfHeadDimWithZeroTail", [](TinyK3GeneratorOptions& o) { o.aLogPerHeadDim = true; },
                    [](const TinyK3Weights& w) { EXPECT_EQ(w.layers()[0].attention.kda->aLog.size(), 2u); }, ""},
        VariantCase{"SituLinearBeta", [](TinyK3GeneratorOptions& o) { o.config.situLinearBeta = 3.0f; }, nothingMore,
                    ""},
        VariantCase{"GateLowerBound", [](TinyK3GeneratorOptions& o) { o.config.kdaGateLowerBound = -5.0f; },
                    nothingMore, ""},
        VariantCase{"AttnResBlockSizeTwo", [](TinyK3GeneratorOptions& o) { o.config.attnResBlockSize = 2; },
                    nothingMore, ""},
        VariantCase{"AttnResBlockSizeZero", [](TinyK3GeneratorOptions& o) { o.config.attnResBlockSize = 0; },
                    nothingMore,
                    "config.json cannot be used as a tiny-K3 configuration: 'attn_res_block_size' must be positive, "
                    "got 0"},
        VariantCase{"FirstKDenseReplaceZero", [](TinyK3GeneratorOptions& o) { o.config.firstKDenseReplace = 0; },
                    [](const TinyK3Weights& w) {
                        // firstKDenseReplace is the index of the first routed layer, so 0 leaves
                        // no dense layer.
                        for (const auto& layer : w.layers()) EXPECT_TRUE(layer.feedForward.moe.has_value());
                    },
                    ""},
        VariantCase{"FirstKDenseReplaceOne", [](TinyK3GeneratorOptions& o) { o.config.firstKDenseReplace = 1; },
                    [](const TinyK3Weights& w) { EXPECT_TRUE(w.layers()[0].feedForward.dense.has_value()); }, ""},
        VariantCase{"OutputGateOff", [](TinyK3GeneratorOptions& o) { o.config.mlaUseOutputGate = false; }, nothingMore,
                    ""},
        VariantCase{"RenormaliseAndLatentNormOff",
                    [](TinyK3GeneratorOptions& o) {
                        o.config.moeRenormalize = false;
                        o.config.latentMoEUseNorm = false;
                    },
                    nothingMore, ""}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return info.param.name; });

TEST(TinyK3GeneratorOptionsTest, RefusesWidthsThatAreNotWholeMXFP4Groups) {
    TinyK3GeneratorOptions options = tinyK3PresetOptions(TinyK3Preset::unit, 1);
    // 48 is one and a half groups of 32 codes. The other widths keep the preset's values, so
    // hidden_size is the one that the message must name.
    options.config.hiddenSize = 48;
    const TemporaryFolder folder("tiny-k3-");
    try {
        (void)generateTinyK3Checkpoint(folder.path(), options);
        FAIL() << "generated a checkpoint of a hidden size MXFP4 cannot hold";
    } catch (const TinyK3GeneratorError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the tiny K3 generator cannot use these options: hidden_size 48 must be a multiple of 32 for MXFP4");
    }
}

TEST(TinyK3GeneratorOptionsTest, TheBenchPresetIsDominatedByExpertReads) {
    const TinyK3GeneratorOptions options = tinyK3PresetOptions(TinyK3Preset::bench, 1);
    const TinyK3Config& c = options.config;
    // Every dense tensor is read once per token, the embedding by one row and the head whole.
    std::int64_t dense = 0;
    for (const PlannedTensor& tensor : plannedCheckpointTensors(options)) {
        if (tensor.name != "language_model.model.embed_tokens.weight") {
            dense += static_cast<std::int64_t>(tensor.bytes.size());
        }
    }
    // A code takes half a byte and a scale byte serves 32 codes, so a weight costs 16/32 + 1/32 of
    // a byte. Multiplying before dividing keeps the integer result exact for whole groups: 32
    // weights give 17 bytes.
    const std::int64_t projection = c.moeIntermediateSize * c.routedExpertHiddenSize * 17 / 32;  // codes and scales
    const std::int64_t moeLayers = c.numHiddenLayers - c.firstKDenseReplace;
    EXPECT_GE(projection, 256 * 1024);
    // Bytes read per token: each routed layer reads the chosen experts in three projections, and
    // this must be at least ten times the dense bytes.
    EXPECT_GE(moeLayers * c.numExpertsPerToken * 3 * projection, 10 * dense);
    // All experts together must reach 4 GiB. The 64-bit literal is needed because 4 shifted by 30
    // does not fit in a 32-bit int.
    EXPECT_GE(moeLayers * c.numExperts * 3 * projection, std::int64_t{4} << 30);
    EXPECT_GE(c.numExpertsPerToken, 8);  // twice a queue depth of 4
    EXPECT_LT(c.vocabSize, 1024);
}

TEST(TinyK3GeneratorOptionsTest, PresetsReadTheirNames) {
    EXPECT_EQ(tinyK3PresetFromText("chat"), TinyK3Preset::chat);
    EXPECT_EQ(tinyK3PresetFromText("bench"), TinyK3Preset::bench);
    // Names are matched with their case, so a capital letter gives no preset.
    EXPECT_EQ(tinyK3PresetFromText("Unit"), std::nullopt);
    EXPECT_EQ(tinyK3ExpertsPerTile(tinyK3PresetOptions(TinyK3Preset::unit, 1).config), 16);
}

}  // namespace
}  // namespace corvane::k3generator
