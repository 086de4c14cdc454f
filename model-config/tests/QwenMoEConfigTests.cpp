/*
 * Writes Qwen MoE configurations to a temporary folder, loads them and checks the resulting
 * fields, the layer rule and the refusals. QwenMoEConfig::load works on a folder and needs a
 * usable quantization block, while decode works on text and leaves the quantization fields at
 * their defaults, so the tests choose between them on purpose. Refusals of the adapter's own rules
 * arrive as TinyK3Error; file and strict-reader errors pass through with their own types. The last
 * test fixes the tensor names, which must match the checkpoint character for character.
 */
#include "model-config/qwen/QwenMoEConfig.hpp"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-config/testing/ConfigDocuments.hpp"
#include "model-config/tests/ConfigTestSupport.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

using nlohmann::json;

using configtesting::minimalQwenDocument;

// The folder lives until the returned config has been built, so the file is there for the whole
// load.
QwenMoEConfig loadFrom(const json& document) {
    TemporaryFolder folder;
    writeTextFile(folder.file("config.json"), document.dump());
    return QwenMoEConfig::load(folder.path());
}

TEST(QwenMoEConfig, DefaultsAndQuantization) {
    const QwenMoEConfig c = loadFrom(minimalQwenDocument());
    EXPECT_EQ(c.headDim, 64);  // 2048 / 32
    EXPECT_FALSE(c.tieWordEmbeddings);
    EXPECT_TRUE(c.normTopKProb);
    EXPECT_EQ(c.decoderSparseStep, 1);
    EXPECT_TRUE(c.mlpOnlyLayers.empty());
    EXPECT_EQ(c.quantGroupSize, 64);
    EXPECT_EQ(c.quantBits, 4);
    EXPECT_EQ(c.routerGroupSize, 64);
    EXPECT_EQ(c.routerBits, 8);
    // 32 query heads with 8 per key-value head means 4 key-value heads.
    EXPECT_EQ(c.queriesPerKeyValueHead(), 8);
    // One over the square root of the head dimension: 1 / sqrt(64) = 0.125, which a float holds
    // exactly.
    EXPECT_EQ(c.attentionScale(), 0.125f);
    EXPECT_EQ(c.expertProjectionSummary(), "one expert projection is 768x2048");
    const auto encoded = c.encode();
    // Pins the number of encoded keys, so adding or dropping a field in encode() must change this
    // count too.
    EXPECT_EQ(encoded.size(), 17u);
    // Shows that keys keep their insertion order. A sorted object would put mlp_only_layers before
    // model_type.
    EXPECT_EQ(encoded.begin().key(), "model_type");
    EXPECT_EQ(encoded["mlp_only_layers"].dump(), "[]");
    EXPECT_FALSE(encoded.contains("rope_scaling"));
}

// Only an object with entries counts as a scaling rule. An empty object, null, text or a number is
// let through, as each pass checks.
TEST(QwenMoEConfig, DecodeLeavesQuantizationDefaultsAndAcceptsHarmlessScaling) {
    for (const json& scaling : {json::object(), json(nullptr), json("yarn"), json(4)}) {
        json document = minimalQwenDocument();
        document["rope_scaling"] = scaling;
        // A key spelled like the C++ field is not a configuration key, so routerBits stays 8.
        document["routerBits"] = 2;
        // decode does not apply this block: quantBits stays 4 although the document says 8.
        document["quantization"]["bits"] = 8;
        const QwenMoEConfig c = QwenMoEConfig::decode(document.dump());
        EXPECT_EQ(c.quantBits, 4) << scaling;
        EXPECT_EQ(c.routerBits, 8) << scaling;
    }
}

TEST(QwenMoEConfig, SparseStepsAndDenseLayers) {
    json document = minimalQwenDocument();
    // A layer is sparse when its number counted from one divides by the step: layer 1 gives 2 % 2
    // = 0, layer 2 gives 3 % 2 = 1.
    document["decoder_sparse_step"] = 2;
    const QwenMoEConfig every2 = loadFrom(document);
    for (std::int64_t layer : {1, 3, 5}) EXPECT_TRUE(every2.isMoELayer(layer)) << layer;
    for (std::int64_t layer : {0, 2, 4}) EXPECT_FALSE(every2.isMoELayer(layer)) << layer;
    // A step of 0 must not reach the remainder, which would divide by zero. Layer 0 still counts
    // as MoE.
    document["decoder_sparse_step"] = 0;
    document["mlp_only_layers"] = {2};
    const QwenMoEConfig dense2 = loadFrom(document);
    EXPECT_TRUE(dense2.isMoELayer(0));
    EXPECT_FALSE(dense2.isMoELayer(2));
    // Without experts no step can make a layer sparse; layer 0 is not in mlp_only_layers, so only
    // the expert count can turn it off.
    document["num_experts"] = 0;
    EXPECT_FALSE(loadFrom(document).isMoELayer(0));
}

struct QwenMoERefusalCase {
    std::string name;
    std::function<void(json&)> change;
    std::string detail;  // after "<path>" when it starts with a space
};
std::ostream& operator<<(std::ostream& out, const QwenMoERefusalCase& c) { return out << c.name; }

class QwenMoERefusals : public ::testing::TestWithParam<QwenMoERefusalCase> {};

// The folder path changes from run to run, so a row holds just the fixed part of the message and
// the path is added here.
TEST_P(QwenMoERefusals, RefusedWithItsDetail) {
    TemporaryFolder folder;
    json document = minimalQwenDocument();
    GetParam().change(document);
    writeTextFile(folder.file("config.json"), document.dump());
    const std::string& detail = GetParam().detail;
    // A leading space asks for the path: " has no usable 'quantization' block" becomes the file
    // path followed by that text. front() needs a detail that is not empty.
    const std::string expected = detail.front() == ' ' ? folder.file("config.json") + detail : detail;
    expectThrowsEqual(TinyK3Error::configuration(expected), [&] { QwenMoEConfig::load(folder.path()); });
}

// The router rows depend on each other. All layers' gate overrides are gathered as distinct [group
// size, bits] pairs, and exactly one pair must remain. Changing layer 3 leaves two pairs, and zero
// layers leave none, so both are reported as a disagreement.
const QwenMoERefusalCase qwenMoERefusalCases[] = {
    {"RopeScalingRule",
     [](json& d) {
         // The message lists the keys sorted, factor before type, not in the order written here.
         d["rope_scaling"] = {{"type", "yarn"}, {"factor", 4}};
     },
     R"(rope_scaling ["factor", "type"] is set; this adapter implements plain RoPE only and will not silently ignore a scaling rule)"},
    {"ModelType", [](json& d) { d["model_type"] = "qwen2_moe"; },
     " declares model_type 'qwen2_moe'; this adapter implements qwen3_moe"},
    {"NoQuantization", [](json& d) { d.erase("quantization"); }, " has no usable 'quantization' block"},
    {"QuantizationBitsAsText", [](json& d) { d["quantization"]["bits"] = "4"; }, " has no usable 'quantization' block"},
    {"LayerFiveWithoutRouter", [](json& d) { d["quantization"].erase("model.layers.5.mlp.gate"); },
     " has no quantization entry for model.layers.5.mlp.gate; this checkpoint declares the router's 8-bit "
     "override per layer and a missing one would be read as 4-bit"},
    {"RoutersDisagree", [](json& d) { d["quantization"]["model.layers.3.mlp.gate"]["bits"] = 4; },
     "the per-layer router quantization overrides disagree: [[64, 4], [64, 8]]"},
    {"NoLayers", [](json& d) { d["num_hidden_layers"] = 0; },
     "the per-layer router quantization overrides disagree: []"},
    {"NegativeLayers", [](json& d) { d["num_hidden_layers"] = -2; }, "num_hidden_layers must not be negative, got -2"},
    {"NoKeyValueHeads", [](json& d) { d["num_key_value_heads"] = 0; }, "num_key_value_heads must be positive, got 0"},
    {"NoHeadsToDeriveHeadDim", [](json& d) { d["num_attention_heads"] = 0; },
     "head_dim is absent and num_attention_heads 0 cannot divide hidden_size"},
};

INSTANTIATE_TEST_SUITE_P(Rules, QwenMoERefusals, ::testing::ValuesIn(qwenMoERefusalCases),
                         [](const auto& info) { return info.param.name; });

TEST(QwenMoEConfig, PlatformErrorsPassUnchanged) {
    TemporaryFolder folder;
    // The folder is still empty, so this is the missing-file case.
    EXPECT_THROW(QwenMoEConfig::load(folder.path()), FileError);
    json document = minimalQwenDocument();
    document.erase("vocab_size");
    writeTextFile(folder.file("config.json"), document.dump());
    EXPECT_THROW(QwenMoEConfig::load(folder.path()), StrictReadError);
    // Starts over so that vocab_size is back and the text head_dim is the only problem left.
    document = minimalQwenDocument();
    document["head_dim"] = "64";
    EXPECT_THROW(QwenMoEConfig::decode(document.dump()), StrictReadError);
}

// Router and projection names stop before .weight, while norm names include it. Callers must not
// add the suffix twice.
TEST(QwenTensors, Names) {
    EXPECT_EQ(QwenTensors::switchMLPPrefix(3, QwenExpertProjection::downProj),
              "model.layers.3.mlp.switch_mlp.down_proj");
    EXPECT_EQ(QwenTensors::attentionName(0, "k_proj"), "model.layers.0.self_attn.k_proj");
    EXPECT_EQ(QwenTensors::queryNormName(2), "model.layers.2.self_attn.q_norm.weight");
    EXPECT_EQ(QwenTensors::postAttentionLayerNormName(1), "model.layers.1.post_attention_layernorm.weight");
    EXPECT_EQ(QwenTensors::routerName(7), "model.layers.7.mlp.gate");
    EXPECT_EQ(shortName(QwenExpertProjection::upProj), "w3");
    EXPECT_EQ(projectionFromName("down_proj"), QwenExpertProjection::downProj);
    // Parsing takes the checkpoint names only; the short style that shortName returns is not
    // accepted back.
    EXPECT_EQ(projectionFromName("w2"), std::nullopt);
}

}  // namespace
}  // namespace corvane
