// The seeded tiny V4 checkpoint: it loads through the V4 configuration and the safetensors reader
// with every tensor of its plan, its codes and tables keep their rules, a seed always writes the
// same bytes, and options that break a rule are refused by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/V4GeneratorError.hpp"
#include "deepseek-v4/generator/V4TensorPlan.hpp"
#include "deepseek-v4/reference/V4Reference.hpp"
#include "deepseek-v4/reference/V4ReferenceCheckpoint.hpp"
#include "deepseek-v4/reference/V4ReferenceModel.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"

namespace corvane::v4generator {
namespace {

namespace fs = std::filesystem;

// The unit preset's seed: its probe keeps every router and index margin above 1e-3 and every
// greedy id's top-1/top-2 gap above 2e-2 of the largest logit.
const std::uint64_t presetSeed = v4TinyPresetSeed(V4TinyPreset::unit);

// The unit checkpoint of the preset seed, built once per build tree.
fs::path unitCheckpoint() {
    // The string carries the generator version and the seed, which together with the preset fix
    // the checkpoint's bytes. Tests share this folder, so they must only read from it.
    const std::string inputs =
        "v" + std::to_string(v4TinyGeneratorVersion) + " unit seed " + std::to_string(presetSeed);
    return testing_support::cachedTestArtifact({"v4-tiny-unit", inputs}, [](const fs::path& folder) {
        generateV4TinyCheckpoint(folder.string(), v4TinyPresetOptions(V4TinyPreset::unit, presetSeed));
    });
}

nlohmann::json readJSON(const fs::path& path) {
    return nlohmann::json::parse(readWholeFile(path.string(), testFileCap));
}

// Returns a path that does not exist yet: leftovers are removed and nothing is created, which lets
// a test check whether the generator made the folder. The process id keeps test processes running
// side by side out of each other's folders.
fs::path freshFolder(const std::string& name) {
    const fs::path folder = fs::temp_directory_path() / ("v4-generator-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    return folder;
}

TEST(V4TinyGenerator, UnitConfigurationLoadsWithThePresetsDimensions) {
    const DeepSeekV4Config config = DeepSeekV4Config::fromFile((unitCheckpoint() / "config.json").string());
    const V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    EXPECT_EQ(config.hiddenSize, 256);
    EXPECT_EQ(config.expertIntermediateSize, 2048);
    // 256 * 2048 is 2^8 * 2^11 = 2^19, so an expert matrix has exactly 2^19 elements and the
    // remainder is 0.
    EXPECT_EQ(config.hiddenSize * config.expertIntermediateSize % (std::int64_t{1} << 19), 0);
    EXPECT_EQ(config.attentionHeadDimension, 128);
    EXPECT_EQ(config.ropeHeadDimension, 64);
    EXPECT_EQ(config.indexHeadCount, 2);
    EXPECT_EQ(config.indexHeadDimension, 64);
    EXPECT_EQ(config.indexTopK, 2);
    EXPECT_EQ(config.slidingWindow, 4);
    EXPECT_EQ(config.routedExpertCount, 4);
    EXPECT_EQ(config.expertsPerToken, 2);
    EXPECT_EQ(config.hyperConnectionMultiplicity, 4);
    // One ratio per layer, in layer order. Together with the two hash layers this gives four
    // different layers: hash-routed with ratios 0 and 4, then learned routing with ratios 4 and
    // 128.
    EXPECT_EQ(config.compressionRatios, (std::vector<std::int64_t>{0, 4, 4, 128}));
    EXPECT_EQ(config.numberOfHashLayers, 2);
    EXPECT_EQ(config.maximumPositionCount, 512);
    // The vocabulary size and control ids are compared with the options' own methods and not with
    // literals, so the configuration and the options have to agree.
    EXPECT_EQ(config.vocabularySize, options.vocabularySize());
    EXPECT_EQ(config.bosTokenID, options.bosTokenID());
    EXPECT_EQ(config.eosTokenID, options.eosTokenID());
    // Counts the top-level keys, so a key added to or dropped from the configuration document
    // fails here even if no other check reads it.
    EXPECT_EQ(readJSON(unitCheckpoint() / "config.json").size(), 46u);
}

TEST(V4TinyGenerator, TokenizerControlsSitAtTheConfiguredBosAndEos) {
    const V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    const nlohmann::json tokenizer = readJSON(unitCheckpoint() / "tokenizer.json");
    // Keyed by id, so tokens sharing an id would collapse into one entry and fail the count of 5
    // below. The ordering also makes rbegin() the highest id.
    std::map<std::int64_t, std::string> added;
    for (const nlohmann::json& token : tokenizer.at("added_tokens")) {
        added[token.at("id").get<std::int64_t>()] = token.at("content").get<std::string>();
    }
    ASSERT_EQ(added.size(), 5u);
    // The highest added id is the last of the vocabulary, so no id lies above the control tokens.
    EXPECT_EQ(added.rbegin()->first, options.vocabularySize() - 1);
    EXPECT_NE(added.at(options.bosTokenID()).find("begin"), std::string::npos);
    EXPECT_NE(added.at(options.eosTokenID()).find("end"), std::string::npos);
    // The model's vocabulary and the 5 added tokens must add up to the full size. A control token
    // listed in both places would make the sum too large.
    EXPECT_EQ(static_cast<std::int64_t>(tokenizer.at("model").at("vocab").size()) + 5, options.vocabularySize());
}

TEST(V4TinyGenerator, SafetensorsHoldEveryPlannedTensorUnderItsNameTypeAndShape) {
    const V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    const SafetensorsFile file = SafetensorsFile::open((unitCheckpoint() / "model.safetensors").string());
    const std::vector<PlannedV4Tensor> plan = plannedV4Tensors(options);
    // The equal count works with the lookups in the loop: if every planned name is found and the
    // counts match, the file has no tensor outside the plan.
    EXPECT_EQ(file.tensors().size(), plan.size());
    for (const PlannedV4Tensor& tensor : plan) {
        SCOPED_TRACE(tensor.name);
        // Fatal on purpose, since the two checks after it read the entry of this very tensor.
        ASSERT_TRUE(file.contains(tensor.name));
        EXPECT_EQ(file.info(tensor.name).dtype, tensor.dtype);
        EXPECT_EQ(file.info(tensor.name).shape, tensor.shape);
    }
    // One layer of each kind: what each kind alone carries.
    const std::vector<std::pair<std::string, bool>> presence = {{"layers.0.ffn.gate.tid2eid", true},
                                                                {"layers.0.ffn.gate.bias", false},
                                                                {"layers.0.attn.compressor.wkv.weight", false},
                                                                {"layers.1.attn.indexer.wq_b.weight", true},
                                                                {"layers.1.ffn.gate.tid2eid", true},
                                                                {"layers.2.ffn.gate.bias", true},
                                                                {"layers.2.attn.indexer.compressor.ape", true},
                                                                {"layers.3.attn.compressor.ape", true},
                                                                {"layers.3.attn.indexer.wq_b.weight", false},
                                                                {"layers.3.ffn.experts.3.w2.scale", true},
                                                                {"head.weight", true},
                                                                {"hc_head_fn", true}};
    for (const auto& [name, present] : presence) EXPECT_EQ(file.contains(name), present) << name;
    // The first extent follows the layer's compression ratio: 4 for layer 1 here, and 128 for
    // layer 3 on the next line.
    EXPECT_EQ(file.info("layers.1.attn.compressor.ape").shape, (std::vector<std::int64_t>{4, 256}));
    EXPECT_EQ(file.info("layers.3.attn.compressor.ape").shape, (std::vector<std::int64_t>{128, 128}));
    // A scale shape is the block count rounded up in each direction, so {2, 1} belongs to a matrix
    // of 129 to 256 rows and at most 128 columns.
    EXPECT_EQ(file.info("layers.2.attn.wq_b.scale").shape, (std::vector<std::int64_t>{2, 1}));
    // The weight shape is in bytes: 256 inputs at two codes a byte give 128 columns.
    EXPECT_EQ(file.info("layers.2.ffn.experts.0.w1.weight").shape, (std::vector<std::int64_t>{2048, 128}));
    // w2 maps back from 2048 inputs to 256 outputs, and 2048 / 32 inputs per scale gives 64 scales
    // a row.
    EXPECT_EQ(file.info("layers.2.ffn.experts.0.w2.scale").shape, (std::vector<std::int64_t>{256, 64}));
}

TEST(V4TinyGenerator, CodesScalesAndTablesKeepTheirRules) {
    const V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    const SafetensorsFile file = SafetensorsFile::open((unitCheckpoint() / "model.safetensors").string());
    for (const PlannedV4Tensor& tensor : plannedV4Tensors(options)) {
        // Only the U8 tensors hold codes or exponents; the token tables are checked separately
        // below.
        if (tensor.encoding == V4Encoding::i64 || tensor.dtype != "U8") continue;
        SCOPED_TRACE(tensor.name);
        const std::vector<std::uint8_t> bytes = file.resolvedRange(tensor.name);
        for (const std::uint8_t byte : bytes) {
            if (tensor.encoding == V4Encoding::fp8Codes) {
                // These two bytes are the positive and negative NaN of E4M3. A stored weight must
                // never be one, as it would spoil every product it enters.
                ASSERT_TRUE(byte != 0x7F && byte != 0xFF);
            }
            if (tensor.encoding == V4Encoding::fp8Scales || tensor.encoding == V4Encoding::fp4Scales) {
                // 255 is the NaN of E8M0, so a single such scale would make its whole block or
                // group unusable.
                ASSERT_NE(byte, 255);
            }
        }
    }
    for (const std::string layer : {"0", "1"}) {
        const std::vector<std::uint8_t> bytes = file.resolvedRange("layers." + layer + ".ffn.gate.tid2eid");
        // A row is two 64-bit expert ids, 16 bytes, one for each of the 2 experts a token uses.
        ASSERT_EQ(bytes.size() % 16, 0u);
        for (std::size_t row = 0; row < bytes.size() / 16; ++row) {
            std::int64_t ids[2] = {};
            std::memcpy(ids, bytes.data() + 16 * row, 16);
            // Two equal ids would send a token to the same expert twice. The ids must also lie in
            // 0...3, as the preset has 4 routed experts.
            ASSERT_NE(ids[0], ids[1]) << "row " << row;
            for (const std::int64_t id : ids) ASSERT_TRUE(id >= 0 && id < 4) << "row " << row;
        }
    }
    // Plain tensors read as floats: norms near one, matrices within 1/sqrt(inputs).
    const tensor::array norm = file.array("norm.weight");
    const tensor::array head = file.array("head.weight");
    const float* normValues = norm.data<float>();
    // Norms are drawn within 1 ± 0.1, and BF16 steps just above 1 are 2^-7, so rounding moves a
    // value by at most about 0.004. The bounds 0.89 and 1.11 leave room for that.
    for (std::int64_t i = 0; i < 256; ++i) ASSERT_TRUE(normValues[i] > 0.89f && normValues[i] < 1.11f);
    const float* headValues = head.data<float>();
    // Samples the first 8 rows. With 256 inputs the draw is bounded by 1/sqrt(256) = 1/16, and the
    // factor 1.01 leaves one percent of slack.
    for (std::int64_t i = 0; i < 256 * 8; ++i) ASSERT_LE(std::fabs(headValues[i]), 1.0f / 16.0f * 1.01f);
}

// Every quantized and BF16 tensor of one layer of each kind and of the head, read back from the
// file and decoded by bits with the float64 reference's decoders, is its drawn values within the
// rounding of its format: BF16 exactly the values rounded, E4M3 within 2^-4 of each value (or half
// the smallest step below the subnormal range), E2M1 within its step under the group's scale.
TEST(V4TinyGenerator, StoredCodesDecodeByBitsToTheDrawnValues) {
    const V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    const SafetensorsFile file = SafetensorsFile::open((unitCheckpoint() / "model.safetensors").string());
    const std::vector<PlannedV4Tensor> plan = plannedV4Tensors(options);
    // Looks a planned tensor up by name. The result is dereferenced without an end check, so the
    // name must be in the plan.
    const auto find = [&](const std::string& name) -> const PlannedV4Tensor& {
        return *std::find_if(plan.begin(), plan.end(), [&](const PlannedV4Tensor& t) { return t.name == name; });
    };
    std::int64_t checked = 0;
    for (const PlannedV4Tensor& tensor : plan) {
        const bool sampled =
            tensor.name.find("experts.") == std::string::npos || tensor.name.find("experts.1.") != std::string::npos;
        // Scales are not visited on their own: the code branches below load the scale tensor that
        // belongs to their weights. Token tables have no drawn values to compare with.
        if (!sampled || tensor.encoding == V4Encoding::i64 || tensor.encoding == V4Encoding::fp8Scales ||
            tensor.encoding == V4Encoding::fp4Scales) {
            continue;
        }
        SCOPED_TRACE(tensor.name);
        // Drawn again from the options, without touching the file, so the comparison has a source
        // independent of the stored bytes.
        const std::vector<float> values = plannedV4Values(options, tensor);
        const std::vector<std::uint8_t> bytes = file.resolvedRange(tensor.name);
        const std::int64_t cols = tensor.cols;
        if (tensor.encoding == V4Encoding::bf16) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Joins the little-endian pair by hand: the bytes 0x80, 0x3F give 0x3F80, which is
                // 1.0.
                const auto bits = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
                // The first check ties the file to the plan's encoder. The second does not rely on
                // the encoder: BF16 keeps 8 significant bits, so rounding to nearest stays within
                // 2^-8, or 1/256, of the value.
                ASSERT_EQ(v4reference::decodeBF16(bits), v4reference::decodeBF16(bfloat16Bits(values[i])));
                ASSERT_NEAR(v4reference::decodeBF16(bits), values[i], std::fabs(values[i]) / 256);
            }
        } else if (tensor.encoding == V4Encoding::f32) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                float stored = 0;
                std::memcpy(&stored, bytes.data() + 4 * i, 4);
                // F32 tensors are stored unrounded, so they must be equal and not merely near.
                ASSERT_EQ(stored, values[i]);
            }
        } else if (tensor.encoding == V4Encoding::fp8Codes) {
            const std::string base = tensor.name.substr(0, tensor.name.size() - std::string(".weight").size());
            const std::vector<std::uint8_t> scales = file.resolvedRange(base + ".scale");
            // The second extent of the scale tensor is the number of blocks across, which is the
            // row stride for the scale index.
            const std::int64_t blockCols = find(base + ".scale").shape[1];
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto r = static_cast<std::int64_t>(i) / cols, c = static_cast<std::int64_t>(i) % cols;
                // Picks the scale by block row and block column. With 2 blocks across, element
                // (130, 5) lies in block row 1, column 0, so it uses scale 1 * 2 + 0 = 2.
                const double scale =
                    v4reference::decodeE8M0(scales[static_cast<std::size_t>((r / 128) * blockCols + c / 128)]);
                const double decoded = v4reference::decodeE4M3(bytes[i]) * scale;
                // E4M3 has 4 significant bits, so a normal code is within 1/16 of its value. Near
                // zero the codes are 2^-9 apart before scaling, and the second term allows half of
                // that, 2^-10 times the scale.
                ASSERT_LE(std::fabs(decoded - values[i]), std::fabs(values[i]) / 16 + scale * std::ldexp(1.0, -10))
                    << "element " << i;
            }
        } else {
            const std::string base = tensor.name.substr(0, tensor.name.size() - std::string(".weight").size());
            const std::vector<std::uint8_t> scales = file.resolvedRange(base + ".scale");
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto r = static_cast<std::int64_t>(i) / cols, c = static_cast<std::int64_t>(i) % cols;
                // Here each row has its own scales, one per 32 columns. With 256 columns there are
                // 8 a row, so element (1, 40) uses scale 1 * 8 + 1 = 9.
                const double scale =
                    v4reference::decodeE8M0(scales[static_cast<std::size_t>(r * (cols / 32) + c / 32)]);
                // Even elements are in the low nibble and odd ones in the high: element 5 is in
                // byte 2, shifted down by 4. Using i instead of the column works because rows have
                // an even number of columns.
                const std::uint8_t code = static_cast<std::uint8_t>((bytes[i / 2] >> (4 * (i % 2))) & 0xF);
                const double decoded = v4reference::decodeE2M1(code) * scale;
                // Steps of E2M1 are at most 2 (between 4 and 6), so the nearest code is within 1.
                ASSERT_LE(std::fabs(decoded - values[i]), scale * 1.0 + 1e-12) << "element " << i;
            }
        }
        ++checked;
    }
    // Guards against a filter that skips nearly everything, which would let the loop pass without
    // comparing anything.
    EXPECT_GT(checked, 100);
}

TEST(V4TinyGenerator, FP8AndMXFP4EncodersRoundTripTheirValues) {
    // A 130 x 130 matrix: four FP8 blocks, the last row and column of blocks partial.
    std::vector<float> values(130 * 130);
    // The sine gives both signs and many magnitudes, including values near zero, with a peak of
    // about 0.05.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i)) * 0.05f;
    std::vector<std::uint8_t> codes, scales;
    encodeBlockFP8(values, 130, 130, codes, scales);
    // 130 / 128 rounds up to 2 in each direction, giving 2 * 2 scales.
    ASSERT_EQ(scales.size(), 4u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Rebuilds the block from the flat index with 2 blocks across. The last element, 16899, is
        // row 129, column 129, so its block is 1 * 2 + 1 = 3.
        const std::size_t block = (i / 130 / 128) * 2 + (i % 130) / 128;
        const float decoded = ::tensor::decodeE4M3(codes[i]) * ::tensor::decodeE8M0(scales[block]);
        // The absolute term covers values near zero. A block peaking near 0.05 gets the scale
        // 2^-13, as 448 * 2^-13 is about 0.055, and half of its smallest step is 2^-23, well below
        // 1e-6.
        ASSERT_NEAR(decoded, values[i], std::fabs(values[i]) / 16 + 1e-6f) << i;
    }
    // -6 is the largest E2M1 magnitude, so the group needs a scale of exactly 1 and the four
    // values are representable without rounding. The zeros added next complete the group of 32.
    std::vector<float> row = {0.5f, -1.0f, 3.0f, -6.0f};
    row.resize(32, 0.0f);
    std::vector<std::uint8_t> packed, groupScales;
    encodeMXFP4(row, 1, 32, packed, groupScales);
    ASSERT_EQ(packed.size(), 16u);
    ASSERT_EQ(groupScales.size(), 1u);
    EXPECT_EQ(::tensor::decodeE8M0(groupScales[0]), 1.0f);
    // The magnitude codes 0 to 7 stand for 0, 0.5, 1, 1.5, 2, 3, 4 and 6, and bit 3 is the sign.
    // So 0.5 is 1 and -1.0 is 8 + 2 = 0xA, which packs to 0xA1; 3.0 is 5 and -6.0 is 0xF, which
    // packs to 0xF5.
    EXPECT_EQ(packed[0], 0x1u | (0xAu << 4));  // 0.5 low, -1.0 high
    EXPECT_EQ(packed[1], 0x5u | (0xFu << 4));  // 3.0 low, -6.0 high
}

// Generates the preset a second time in another folder and compares it with the cached one, first
// by the recorded file list and then by the weights' bytes. A path or a time in the file entries
// would break this equality.
TEST(V4TinyGenerator, ASeedAlwaysWritesTheSameBytesAndAnotherSeedOthers) {
    const nlohmann::json cached = readJSON(unitCheckpoint() / "generator.json");
    const fs::path again = freshFolder("again");
    const GeneratedV4Tiny generated =
        generateV4TinyCheckpoint(again.string(), v4TinyPresetOptions(V4TinyPreset::unit, presetSeed));
    EXPECT_EQ(generated.record.at("files"), cached.at("files"));
    EXPECT_EQ(readWholeFile((again / "model.safetensors").string(), testFileCap),
              readWholeFile((unitCheckpoint() / "model.safetensors").string(), testFileCap));
    // The record handed back to the caller must be the one stored on disk.
    EXPECT_EQ(generated.record, readJSON(again / "generator.json"));
    EXPECT_EQ(cached.at("probe").at("prompt_ids").size(), 125u);
    EXPECT_EQ(cached.at("probe").at("decode_steps"), 8);
    EXPECT_EQ(cached.at("seed"), presetSeed);
    std::vector<std::string> written;
    for (const nlohmann::json& file : cached.at("files")) written.push_back(file.at("file").get<std::string>());
    // The recorded order is part of the check, with the weights last. The record does not list
    // itself.
    EXPECT_EQ(written, (std::vector<std::string>{"config.json", "tokenizer.json", "LICENSE", "model.safetensors"}));
    EXPECT_EQ(readWholeFile((unitCheckpoint() / "LICENSE").string(), testFileCap),
              v4TinyLicenseText(v4TinyPresetOptions(V4TinyPreset::unit, presetSeed)));

    // Seed 8 is the contrast, so this part needs a preset seed other than 8. Making only the head
    // tensor from the plan shows that the seed reaches the values without writing another
    // checkpoint.
    const std::vector<PlannedV4Tensor> plan = plannedV4Tensors(v4TinyPresetOptions(V4TinyPreset::unit, 8));
    const auto& head = *std::find_if(plan.begin(), plan.end(), [](const auto& t) { return t.name == "head.weight"; });
    const SafetensorsFile file = SafetensorsFile::open((unitCheckpoint() / "model.safetensors").string());
    EXPECT_NE(plannedV4TensorBytes(v4TinyPresetOptions(V4TinyPreset::unit, 8), head),
              file.resolvedRange("head.weight"));
    fs::remove_all(again);
}

TEST(V4TinyGenerator, OptionsBreakingARuleAreRefusedByName) {
    // A case changes one option of a valid preset and names the exact rule text expected, so a
    // refusal can be traced to that one change.
    struct Case {
        std::string name;
        std::function<void(V4TinyGeneratorOptions&)> change;
        std::string rule;
    };
    // Several cases sit right at a limit: a rope dimension of 128 equals the head's and must be
    // smaller, 5 hash layers are one more than the 4 layers, and the vocabulary size is the first
    // id outside it. The last case asks for 125 prompt tokens plus 400 steps, 525 in all, against
    // 512 positions.
    const std::vector<Case> cases = {
        {"hidden not whole MXFP4 groups", [](auto& o) { o.dimensions.hiddenSize = 250; },
         "hidden_size 250 must be a multiple of 32 (MXFP4 expert inputs)"},
        {"zero layers", [](auto& o) { o.dimensions.layers = 0; }, "num_hidden_layers must be positive, got 0"},
        {"ratios short", [](auto& o) { o.dimensions.compressionRatios.pop_back(); },
         "compress_ratios must have one entry per layer"},
        {"ratio 8", [](auto& o) { o.dimensions.compressionRatios[1] = 8; },
         "compress_ratios contains a value other than 0, 4, or 128"},
        {"too many hash layers", [](auto& o) { o.dimensions.hashLayers = 5; }, "num_hash_layers 5 is outside 0...4"},
        {"rope as wide as the head", [](auto& o) { o.dimensions.ropeHeadDimension = 128; },
         "qk_rope_head_dim must be smaller than head_dim"},
        {"groups not dividing heads", [](auto& o) { o.dimensions.outputGroups = 3; },
         "num_attention_heads is not divisible by o_groups"},
        {"index heads differ", [](auto& o) { o.dimensions.indexHeads = 3; },
         "index_n_heads must equal num_attention_heads"},
        {"more experts per token than experts", [](auto& o) { o.dimensions.expertsPerToken = 5; },
         "num_experts_per_tok exceeds n_routed_experts"},
        {"probe id past the vocabulary", [](auto& o) { o.probePrompt[0] = o.vocabularySize(); },
         "probe id " + std::to_string(v4TinyPresetOptions(V4TinyPreset::unit, presetSeed).vocabularySize()) +
             " is outside the vocabulary"},
        {"probe past the positions", [](auto& o) { o.probeDecodeSteps = 400; },
         "the probe's prompt and decode steps exceed max_position_embeddings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
        c.change(options);
        const fs::path folder = freshFolder("refused");
        try {
            generateV4TinyCheckpoint(folder.string(), options);
            // Reached only when nothing was thrown. It records a failure without throwing, so the
            // handler below does not see it, and an exception of any other type escapes and fails
            // the test as well.
            ADD_FAILURE() << "not refused";
        } catch (const V4GeneratorError& error) {
            // Compares the whole message, prefix included, so a refusal by a different rule does
            // not count.
            EXPECT_EQ(std::string(error.what()), "tiny DeepSeek V4 generator: " + c.rule);
        }
        // Options are checked before the folder is created, so a refused run leaves nothing
        // behind.
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST(V4TinyGenerator, ACheckpointLargerThanTheFreeSpaceIsRefusedBeforeAnyFileIsWritten) {
    V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    // The value has to pass the option rules, so that the refusal comes from the space check. At 4
    // bits an element, one matrix of 256 by 2^36 already takes 2^43 bytes, 8 TiB, before its
    // scales.
    options.dimensions.expertInner = std::int64_t{1} << 36;  // petabytes of experts
    const fs::path folder = freshFolder("no-room");
    try {
        generateV4TinyCheckpoint(folder.string(), options);
        ADD_FAILURE() << "not refused";
    } catch (const V4GeneratorError& error) {
        // Only a fragment is matched, because the amount of free space varies between machines.
        EXPECT_NE(std::string(error.what()).find("bytes free"), std::string::npos) << error.what();
    }
    // This refusal comes later than one for bad options: the folder exists by then but must be
    // empty. is_empty would throw if the folder were missing.
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

// Each preset's text must lead back to the same preset, and an unknown word must give an empty
// result instead of some default.
TEST(V4TinyGenerator, PresetsNamesReadBack) {
    for (const V4TinyPreset preset : {V4TinyPreset::unit, V4TinyPreset::chat, V4TinyPreset::bench}) {
        EXPECT_EQ(v4TinyPresetFromText(text(preset)), preset);
    }
    EXPECT_FALSE(v4TinyPresetFromText("large"));
}

TEST(V4TinyGenerator, LargePresetsPlanTheirSizes) {
    const V4TinyGeneratorOptions chat = v4TinyPresetOptions(V4TinyPreset::chat, 1);
    // The size is worked out from the plan, so these large presets are checked without writing
    // their checkpoints.
    const std::int64_t chatBytes = plannedV4CheckpointBytes(chat);
    EXPECT_GT(chatBytes, 180'000'000);
    EXPECT_LT(chatBytes, 230'000'000);
    EXPECT_GT(chat.vocabularySize(), 2000);

    const V4TinyGeneratorOptions bench = v4TinyPresetOptions(V4TinyPreset::bench, 1);
    std::int64_t expertBytes = 0, denseBytes = 0, expertTile = 0;
    const V4TinyDimensions& d = bench.dimensions;
    for (const PlannedV4Tensor& tensor : plannedV4Tensors(bench)) {
        // The dot before "experts" matters: "ffn.shared_experts" does not match and is counted as
        // dense.
        if (tensor.name.find(".ffn.experts.") != std::string::npos) {
            expertBytes += tensor.byteCount();
            // Only the packed codes set the tile size, not the scales; the value left after the
            // loop is that of the last expert matrix in the plan.
            if (tensor.encoding == V4Encoding::fp4Codes) expertTile = tensor.byteCount();
        } else if (tensor.name != "embed.weight") {
            // The embedding table stays out of the sum, since a token reads just one row of it.
            denseBytes += tensor.byteCount();
        }
    }
    // 4 << 30 is 4 GiB for all experts, and 256 << 10 on the next line is 256 KiB for one matrix's
    // codes.
    EXPECT_GE(expertBytes, std::int64_t{4} << 30);
    EXPECT_GE(expertTile, 256 << 10);
    // Read per token: k of E experts a layer against every dense tensor and the whole head.
    EXPECT_GE(expertBytes / d.routedExperts * d.expertsPerToken, 10 * denseBytes);
    // All four layer kinds: hash-routed window and ratio 4, learned ratio 4 and ratio 128.
    std::set<std::pair<bool, std::int64_t>> kinds;
    for (std::int64_t layer = 0; layer < d.layers; ++layer) {
        // A layer is described by whether it is hash-routed and by its ratio. The set merges
        // repeats, so the preset may have more layers than kinds.
        kinds.emplace(layer < d.hashLayers, d.compressionRatios[static_cast<std::size_t>(layer)]);
    }
    EXPECT_EQ(kinds, (std::set<std::pair<bool, std::int64_t>>{{true, 0}, {true, 4}, {false, 4}, {false, 128}}));
}

// Reads the margins recorded with the checkpoint; no model runs here. Narrow margins would let
// small rounding differences change a chosen expert, an index pick or a greedy id, and tests that
// compare ids would become fragile.
TEST(V4TinyGenerator, ThePresetSeedsProbeKeepsItsMargins) {
    const nlohmann::json probe = readJSON(unitCheckpoint() / "generator.json").at("probe");
    const V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    EXPECT_EQ(probe.at("prompt_ids").get<std::vector<std::int64_t>>(), options.probePrompt);
    // The id after the 125-token prompt and after each of the 8 decode steps.
    const auto ids = probe.at("ids").get<std::vector<std::int64_t>>();
    // 1 id after the prompt plus 8 from the decode steps makes 9.
    ASSERT_EQ(ids.size(), 9u);
    for (const std::int64_t id : ids) EXPECT_LT(id, options.vocabularySize());
    EXPECT_GT(probe.at("router_margin").get<double>(), 1e-3);
    EXPECT_GT(probe.at("index_margin").get<double>(), 1e-3);
    EXPECT_GT(probe.at("logit_gap").get<double>(), 2e-2);
    // Checks each step's gap separately, next to the single figure above, so one close step cannot
    // hide.
    for (const double gap : probe.at("top_gaps").get<std::vector<double>>()) EXPECT_GT(gap, 2e-2);
}

TEST(V4TinyGenerator, TheReferenceRerunsTheRecordedProbe) {
    const nlohmann::json probe = readJSON(unitCheckpoint() / "generator.json").at("probe");
    const v4reference::V4ReferenceCheckpoint checkpoint(unitCheckpoint().string());
    // The prompt and two of the recorded decode steps give the first three recorded ids again.
    const auto rerun =
        v4reference::runV4ReferenceProbe(checkpoint, probe.at("prompt_ids").get<std::vector<std::int64_t>>(), 2);
    const auto recorded = probe.at("ids").get<std::vector<std::int64_t>>();
    // Two decode steps after the prompt give 1 + 2 = 3 ids, which must be the start of the
    // recorded nine.
    EXPECT_EQ(rerun.ids, std::vector<std::int64_t>(recorded.begin(), recorded.begin() + 3));
    // One set of logits per returned id. Fatal, because the next line takes the front element.
    ASSERT_EQ(rerun.logits.size(), 3u);
    EXPECT_EQ(static_cast<std::int64_t>(rerun.logits.front().size()), checkpoint.config().vocabularySize);
    for (std::size_t i = 0; i < rerun.ids.size(); ++i) {
        const auto& logits = rerun.logits[i];
        // The returned id must be the position of the largest logit; on a tie max_element gives
        // the lowest position.
        EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), rerun.ids[i]);
    }
    v4reference::V4ReferenceModel model(checkpoint);
    // The vocabulary size is the first id past the end, and -1 lies just below the start.
    EXPECT_THROW(model.append(checkpoint.config().vocabularySize), std::invalid_argument);
    EXPECT_THROW(model.append(-1), std::invalid_argument);
    // A refused token must not advance the model, so the position count is still 0 after both
    // attempts.
    EXPECT_EQ(model.positions(), 0);
}

TEST(V4TinyGenerator, TheReferenceReadsTheCheckpointByBits) {
    const V4TinyGeneratorOptions options = v4TinyPresetOptions(V4TinyPreset::unit, presetSeed);
    const v4reference::V4ReferenceCheckpoint checkpoint(unitCheckpoint().string());
    const v4reference::V4ReferenceConfig& c = checkpoint.config();
    EXPECT_EQ(c.hiddenSize, 256);
    EXPECT_EQ(c.ratios, (std::vector<std::int64_t>{0, 4, 4, 128}));
    EXPECT_EQ(c.vocabularySize, options.vocabularySize());
    EXPECT_EQ(c.ropeOriginalLength, 128);
    const std::vector<PlannedV4Tensor> plan = plannedV4Tensors(options);
    // Returns a copy of the planned tensor. As above, the name has to be in the plan.
    const auto planned = [&](const std::string& name) {
        return *std::find_if(plan.begin(), plan.end(), [&](const PlannedV4Tensor& t) { return t.name == name; });
    };
    // Plain tensors: the drawn values as stored (BF16 rounded, F32 exact).
    for (const std::string name : {"layers.1.attn.compressor.wkv.weight", "hc_head_fn", "layers.2.ffn.gate.bias"}) {
        SCOPED_TRACE(name);
        const std::vector<float> values = plannedV4Values(options, planned(name));
        const v4reference::Matrix read = checkpoint.plain(name);
        ASSERT_EQ(read.values.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // BF16 values go through the encoder and the reference decoder before comparing, while
            // F32 values are only widened to double, which is exact. Both can therefore be tested
            // for equality.
            const double expected = planned(name).dtype == "BF16" ? v4reference::decodeBF16(bfloat16Bits(values[i]))
                                                                  : static_cast<double>(values[i]);
            ASSERT_EQ(read.values[i], expected) << i;
        }
    }
    // Quantized matrices: each element is its code times its block's scale, as the encoders made them.
    const auto checkQuantized = [&](const std::string& base, bool fp8) {
        SCOPED_TRACE(base);
        // The lambda returns by value; binding the result to a const reference keeps that copy
        // alive to the end of this function.
        const PlannedV4Tensor& tensor = planned(base + ".weight");
        const std::vector<float> values = plannedV4Values(options, tensor);
        std::vector<std::uint8_t> codes, scales;
        if (fp8)
            encodeBlockFP8(values, tensor.rows, tensor.cols, codes, scales);
        else
            encodeMXFP4(values, tensor.rows, tensor.cols, codes, scales);
        const v4reference::Matrix read = fp8 ? checkpoint.blockFP8(base) : checkpoint.mxfp4(base);
        // The reader must give the matrix's real shape. For MXFP4 that is the number of inputs,
        // twice the stored bytes per row.
        ASSERT_EQ(read.rows, tensor.rows);
        ASSERT_EQ(read.cols, tensor.cols);
        // Blocks across, rounded up: 256 columns give 2 and 130 would also give 2. Only the FP8
        // branch uses it.
        const std::int64_t blockCols = (tensor.cols + 127) / 128;
        for (std::int64_t r = 0; r < tensor.rows; ++r)
            for (std::int64_t col = 0; col < tensor.cols; ++col) {
                const auto i = static_cast<std::size_t>(r * tensor.cols + col);
                // Applies the format's index rule by hand: FP8 takes one byte per element and a
                // scale per 128x128 block, MXFP4 a nibble per element and a scale per 32 columns
                // of a row.
                const double expected =
                    fp8 ? v4reference::decodeE4M3(codes[i]) *
                              v4reference::decodeE8M0(
                                  scales[static_cast<std::size_t>((r / 128) * blockCols + col / 128)])
                        : v4reference::decodeE2M1(static_cast<std::uint8_t>((codes[i / 2] >> (4 * (i % 2))) & 0xF)) *
                              v4reference::decodeE8M0(
                                  scales[static_cast<std::size_t>(r * (tensor.cols / 32) + col / 32)]);
                // Equality is safe to demand here: a code has few significant bits and its scale
                // is a power of two, so the product is exact in a double.
                ASSERT_EQ(read.at(r, col), expected) << r << ", " << col;
            }
    };
    checkQuantized("layers.3.attn.wo_b", true);
    checkQuantized("layers.0.ffn.shared_experts.w2", true);
    checkQuantized("layers.2.ffn.experts.3.w2", false);
    const auto table = checkpoint.tokenTable("layers.1.ffn.gate.tid2eid");
    // One row per token id, so the table must span the whole vocabulary.
    ASSERT_EQ(static_cast<std::int64_t>(table.size()), options.vocabularySize());
    for (const auto& row : table) {
        ASSERT_EQ(row.size(), 2u);
        EXPECT_NE(row[0], row[1]);
    }
    const v4reference::Matrix embedding = checkpoint.plain("embed.weight");
    // Asks for 2 rows starting at row 5. With 256 columns these are the elements from 1280 up to
    // 1792 of the full matrix.
    EXPECT_EQ(checkpoint.plainRows("embed.weight", 5, 2).values,
              std::vector<double>(embedding.values.begin() + 5 * 256, embedding.values.begin() + 7 * 256));
}

TEST(V4TinyGenerator, TheReferenceRefusesHeadersAndConfigurationsByRule) {
    struct Case {
        const char* name;
        std::string header;
        std::string message;
    };
    // Each header breaks one rule, with 16 bytes of data declared to the decoder. An F32 tensor of
    // shape [2] needs 8 bytes but claims 4. The 20-byte tensor agrees with its own shape, so only
    // the end of the data can refuse it.
    const Case cases[] = {
        {"not json", "{", "the safetensors header is not JSON"},
        {"unknown dtype", R"({"a":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})",
         "tensor a has the unknown dtype F8"},
        {"range against shape", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})",
         "tensor a holds a byte range that does not match its shape"},
        {"past the data", R"({"a":{"dtype":"U8","shape":[20],"data_offsets":[0,20]}})",
         "tensor a ends beyond the file"},
        {"negative extent", R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})",
         "tensor a has a shape that is not unsigned"},
        {"missing offsets", R"({"a":{"dtype":"U8","shape":[1]}})", "tensor a lacks its dtype, shape or data offsets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)v4reference::decodeV4ReferenceHeader(c.header, 16);
            ADD_FAILURE() << "accepted";
        } catch (const v4reference::V4ReferenceCheckpointError& error) {
            // Compares only the start of the message, so further detail after the rule text does
            // not matter.
            EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
        }
    }
    nlohmann::ordered_json config = v4TinyConfigDocument(v4TinyPresetOptions(V4TinyPreset::unit, presetSeed));
    // The untouched document must be accepted first; otherwise the refusal after the erase could
    // have some other cause than the removed key.
    EXPECT_NO_THROW((void)v4reference::decodeV4ReferenceConfig(config.dump()));
    config.erase("hc_mult");
    EXPECT_THROW(
        {
            try {
                (void)v4reference::decodeV4ReferenceConfig(config.dump());
            } catch (const v4reference::V4ReferenceCheckpointError& error) {
                EXPECT_STREQ(error.what(), "config.json lacks \"hc_mult\"");
                // Rethrown so that the surrounding EXPECT_THROW can check the type after the text
                // has been compared.
                throw;
            }
        },
        v4reference::V4ReferenceCheckpointError);
}

}  // namespace
}  // namespace corvane::v4generator
