/*
 * Pins down which tiny-K3 config documents load, what values they give and which error refuses the
 * rest. Most tests start from one small valid document, change a few fields and pass it as JSON
 * text to the loader, so a refusal can be traced to the change. The refusal table compares
 * complete errors, wording included, and some entries break two rules to fix the order of the
 * checks. Other tests cover tolerated values, reading from a folder and the error sentences
 * themselves.
 */
#include "model-config/k3/TinyK3Config.hpp"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-config/tests/ConfigTestSupport.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Builds a new document per call, so tests can alter theirs freely. The values depend on each
// other: the layer lists count from 1 and together cover the 5 layers, with 3 listed twice on
// purpose. The expert group keys are left out, which the loader accepts.
json minimalK3Document() {
    return json{{"model_type", "kimi_k3"},
                {"text_config",
                 {{"hidden_size", 64},
                  {"num_hidden_layers", 5},
                  {"vocab_size", 128},
                  {"rms_norm_eps", 1e-5},
                  {"intermediate_size", 96},
                  {"first_k_dense_replace", 1},
                  {"hidden_act", "situ"},
                  {"activation_situ_beta", 0.5},
                  {"activation_situ_linear_beta", 0.25},
                  {"attn_res_block_size", 2},
                  {"linear_attn_config",
                   {{"kda_layers", {1, 2, 3, 3}},
                    {"full_attn_layers", {4, 5}},
                    {"num_heads", 4},
                    {"head_dim", 16},
                    {"short_conv_kernel_size", 4},
                    {"use_full_rank_gate", true},
                    {"gate_lower_bound", -5}}},
                  {"q_lora_rank", 32},
                  {"kv_lora_rank", 16},
                  {"num_attention_heads", 4},
                  {"qk_nope_head_dim", 16},
                  {"qk_rope_head_dim", 0},
                  {"v_head_dim", 16},
                  {"mla_use_nope", true},
                  {"mla_use_output_gate", false},
                  {"num_experts", 8},
                  {"num_experts_per_token", 2},
                  {"num_shared_experts", 1},
                  {"routed_expert_hidden_size", 32},
                  {"moe_intermediate_size", 24},
                  {"moe_renormalize", true},
                  {"routed_scaling_factor", 2.5},
                  {"latent_moe_use_norm", false},
                  {"max_position_embeddings", 4096},
                  {"moe_router_activation_func", "sigmoid"}}}};
}

// Goes through text, so the loader parses the document just as it would a file's contents.
TinyK3Config loadK3(const json& document) { return TinyK3Config::load(document.dump()); }

TEST(TinyK3Config, MinimalDocumentLoads) {
    const TinyK3Config c = loadK3(minimalK3Document());
    EXPECT_EQ(c.hiddenSize, 64);
    // The JSON number is a double, and the stored value is that double rounded to float, hence the
    // float literal.
    EXPECT_EQ(c.rmsNormEps, 1e-5f);
    EXPECT_EQ(c.situLinearBeta, 0.25f);
    // The repeated 3 collapses, because the layers are kept as a set.
    EXPECT_EQ(c.kdaLayers, (std::set<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(c.fullAttentionLayers, (std::set<std::int64_t>{4, 5}));
    EXPECT_TRUE(c.kdaUseFullRankGate);
    EXPECT_EQ(c.kdaGateLowerBound, -5.0f);
    EXPECT_EQ(c.routedScalingFactor, 2.5f);
    EXPECT_EQ(c.maximumPositionCount, 4096);
    // The sum of qk_nope_head_dim and qk_rope_head_dim: 16 + 0.
    EXPECT_EQ(c.qkHeadDim(), 16);
    // The query counts layers from 0 while the config lists count from 1, so layers 0, 1 and 2 are
    // the listed 1, 2 and 3. Layer 3 is listed as 4, under full attention, and is therefore not a
    // KDA layer.
    for (std::int64_t layer : {0, 1, 2}) EXPECT_TRUE(c.isKDALayer(layer)) << layer;
    EXPECT_FALSE(c.isKDALayer(3));
    // first_k_dense_replace is 1, so only the first layer is dense.
    EXPECT_TRUE(c.isDenseLayer(0));
    EXPECT_FALSE(c.isDenseLayer(1));
    // Blocks of 2 over 5 layers start at 0, 2 and 4. The last block holds a single layer and still
    // counts.
    EXPECT_EQ(c.attentionResidualBlockStarts(), (std::vector<std::int64_t>{0, 2, 4}));
    EXPECT_EQ(c, loadK3(minimalK3Document()));
}

using TinyK3Change = std::function<void(json& text)>;

struct TinyK3RefusalCase {
    // Also becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    std::string name;
    TinyK3Change change;  // applied to "text_config"
    TinyK3Error expected;
};
// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const TinyK3RefusalCase& c) { return out << c.name; }

TinyK3Error tinyK3Configuration(std::string d) { return TinyK3Error::configuration(std::move(d)); }
TinyK3Error tinyK3Unsupported(std::string d) { return TinyK3Error::unsupportedArchitecture(std::move(d)); }

class TinyK3Refusals : public ::testing::TestWithParam<TinyK3RefusalCase> {};

TEST_P(TinyK3Refusals, FirstFailingRuleIsReported) {
    json document = minimalK3Document();
    // Indexing returns a reference, so the change edits the document in place. The document is new
    // for each case, and no change carries over to the next.
    GetParam().change(document["text_config"]);
    expectThrowsEqual(GetParam().expected, [&] { loadK3(document); });
}

// Wrong type and absence often share one message, as with 'hidden_size' given as text or as a
// boolean. Others are kept apart: an absent use_full_rank_gate is treated as false and refused as
// unsupported, not as a malformed configuration.
const TinyK3RefusalCase tinyK3RefusalCases[] = {
    {"NoLinearAttentionBlock", [](json& t) { t.erase("linear_attn_config"); },
     tinyK3Configuration("no 'text_config.linear_attn_config' block")},
    {"HiddenSizeText", [](json& t) { t["hidden_size"] = "64"; },
     tinyK3Configuration("'hidden_size' is missing or not an integer")},
    {"HiddenSizeBoolean", [](json& t) { t["hidden_size"] = true; },
     tinyK3Configuration("'hidden_size' is missing or not an integer")},
    {"EpsilonText", [](json& t) { t["rms_norm_eps"] = "small"; },
     tinyK3Configuration("'rms_norm_eps' is missing or not a number")},
    {"HiddenActMissing", [](json& t) { t.erase("hidden_act"); }, tinyK3Configuration("'hidden_act' is missing")},
    {"HiddenActSilu", [](json& t) { t["hidden_act"] = "silu"; },
     tinyK3Unsupported("hidden_act 'silu'; only 'situ' is implemented")},
    {"LayerListMissing", [](json& t) { t["linear_attn_config"].erase("full_attn_layers"); },
     tinyK3Configuration("linear_attn_config layer lists are missing")},
    {"LayerListOfText", [](json& t) { t["linear_attn_config"]["kda_layers"] = {"1"}; },
     tinyK3Configuration("linear_attn_config layer lists are missing")},
    {"FractionalHeads", [](json& t) { t["linear_attn_config"]["num_heads"] = 2.5; },
     tinyK3Configuration("'num_heads' is missing or not an integer")},
    {"GateBoundText", [](json& t) { t["linear_attn_config"]["gate_lower_bound"] = "low"; },
     tinyK3Configuration("linear_attn_config.gate_lower_bound is present but not a number (low)")},
    {"FullRankGateAbsent", [](json& t) { t["linear_attn_config"].erase("use_full_rank_gate"); },
     tinyK3Unsupported(
         "use_full_rank_gate is false; the low-rank g_a_proj/g_b_proj output gate is not exercised by any "
         "fixture and is not implemented")},
    {"GateBoundReadBeforeTheGateRule",
     [](json& t) {
         // Both fields are bad here. The expected error names the bound, so the bound is read
         // before the gate flag is judged; swapping those checks in the loader would fail this
         // case.
         t["linear_attn_config"]["use_full_rank_gate"] = false;
         // The braces build a one-element array, which the message prints as [1].
         t["linear_attn_config"]["gate_lower_bound"] = {1};
     },
     tinyK3Configuration("linear_attn_config.gate_lower_bound is present but not a number ([1])")},
    {"NoNope", [](json& t) { t["mla_use_nope"] = false; },
     tinyK3Unsupported("mla_use_nope is false; this model has no rotary embedding and none is implemented")},
    {"RenormalizeMissing", [](json& t) { t.erase("moe_renormalize"); },
     tinyK3Configuration("'moe_renormalize' is missing or not a boolean")},
    {"PositionsZero", [](json& t) { t["max_position_embeddings"] = 0; },
     tinyK3Configuration("'max_position_embeddings' is present but not a positive integer (0)")},
    {"PositionsNegative", [](json& t) { t["max_position_embeddings"] = -4; },
     tinyK3Configuration("'max_position_embeddings' is present but not a positive integer (-4)")},
    {"SoftmaxRouting", [](json& t) { t["moe_router_activation_func"] = "softmax"; },
     tinyK3Unsupported("moe_router_activation_func must be 'sigmoid'; softmax routing is not implemented")},
    {"GroupsCanDrop",
     [](json& t) {
         // Eight groups with four kept means some could be dropped, which is refused. Equal
         // numbers drop nothing and load, as the test of lenient values shows.
         t["num_expert_group"] = 8;
         t["topk_group"] = 4;
     },
     tinyK3Unsupported(
         "grouped top-k routing (num_expert_group 8 > topk_group 4) is unreachable for this config and is "
         "not transcribed")},
    {"NegativeLayerCount", [](json& t) { t["num_hidden_layers"] = -1; },
     tinyK3Configuration("'num_hidden_layers' must not be negative, got -1")},
    {"ResidualBlockOfZero", [](json& t) { t["attn_res_block_size"] = 0; },
     tinyK3Configuration("'attn_res_block_size' must be positive, got 0")},
    {"HeadDimensionsOverflow",
     [](json& t) {
         // INT64_MAX + 1 does not fit in 64 bits, and signed overflow is undefined in C++, so the
         // loader has to notice this without simply adding the two.
         t["qk_nope_head_dim"] = INT64_MAX;
         t["qk_rope_head_dim"] = 1;
     },
     tinyK3Configuration("'qk_nope_head_dim' + 'qk_rope_head_dim' exceeds the 64-bit range")},
};

// Names each generated test after its case, so a single rule can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Rules, TinyK3Refusals, ::testing::ValuesIn(tinyK3RefusalCases),
                         [](const auto& info) { return info.param.name; });

TEST(TinyK3Config, TopLevelRefusals) {
    expectThrowsEqual(tinyK3Configuration("top level is not a JSON object"), [] { TinyK3Config::load("[1]"); });
    // A text_config that is present but not an object gets the same error as an absent one.
    expectThrowsEqual(tinyK3Configuration("no 'text_config' block"),
                      [] { TinyK3Config::load(R"({"text_config": 3})"); });
    // Text that is not valid JSON keeps the parser's own error type, so callers of load have two
    // types to handle.
    EXPECT_THROW(TinyK3Config::load("{"), StrictReadError);
}

TEST(TinyK3Config, LenientValues) {
    json document = minimalK3Document();
    // A reference into the document, so the edits below are part of what is loaded.
    json& text = document["text_config"];
    text["rms_norm_eps"] = 1;
    // An unusable value here counts as absent. The gate bound is stricter: text is refused there,
    // and only null or absence leaves it empty.
    text["activation_situ_linear_beta"] = "not a number";
    text["linear_attn_config"]["gate_lower_bound"] = nullptr;
    // Null means no limit was given, whereas 0 or a negative number is refused.
    text["max_position_embeddings"] = nullptr;
    text["num_expert_group"] = 8;
    text["topk_group"] = 8;
    const TinyK3Config c = loadK3(document);
    EXPECT_EQ(c.rmsNormEps, 1.0f);
    EXPECT_EQ(c.situLinearBeta, std::nullopt);
    EXPECT_EQ(c.kdaGateLowerBound, std::nullopt);
    EXPECT_EQ(c.maximumPositionCount, std::nullopt);
}

TEST(TinyK3Config, FromDirectory) {
    TemporaryFolder folder;
    // Must come before the config file is written: the folder is still empty, and the failed read
    // surfaces as a FileError, not as a configuration error.
    EXPECT_THROW(TinyK3Config::fromDirectory(folder.path()), FileError);
    writeTextFile(folder.file("config.json"), minimalK3Document().dump());
    EXPECT_EQ(TinyK3Config::fromDirectory(folder.path()).vocabSize, 128);
}

TEST(TinyK3Error, Sentences) {
    EXPECT_STREQ(TinyK3Error::missingTensor("w").what(), "checkpoint has no tensor named 'w'");
    EXPECT_STREQ(TinyK3Error::unsupportedDType("w", "I8").what(),
                 "tensor 'w' has dtype I8, which this reader does not decode");
    // The expected shape is the first argument and the actual one the second, but the sentence
    // gives the actual one first. Swapping them would still compile, so the two differ here.
    EXPECT_STREQ(TinyK3Error::shapeMismatch("w", {2, 3}, {3}).what(), "tensor 'w' has shape [3], expected [2, 3]");
    EXPECT_STREQ(TinyK3Error::tokenizer("x").what(), "tokenizer: x");
    EXPECT_STREQ(TinyK3Error::unsupportedArchitecture("x").what(), "this adapter does not implement: x");
    EXPECT_STREQ(TinyK3Error::malformedSafetensors("x").what(), "safetensors file is malformed: x");
    EXPECT_STREQ(TinyK3Error::configuration("x").what(), "config.json cannot be used as a tiny-K3 configuration: x");
    // Negative dimensions are printed as they are, so -1 can appear in an expected shape.
    EXPECT_STREQ(TinyK3Error::shapeMismatch("w", {-1, -1}, {4, 7}).what(),
                 "tensor 'w' has shape [4, 7], expected [-1, -1]");
}

}  // namespace
}  // namespace corvane
