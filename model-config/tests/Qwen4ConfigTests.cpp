/*
 * Turns Qwen4 configuration documents into Qwen4Config values and checks the derived numbers, the
 * layer plan and the exact error for a bad document. Document tests take a fresh copy of the
 * minimal document, edit its JSON and pass it through loadQwen4, so an edit in one test cannot
 * reach another. Refusals are table-driven: a case pairs one edit with the whole expected error,
 * which makes the message text and the order of the checks part of the contract. Smaller tests
 * cover parse failures and the quantization and raw-value helpers.
 */
#include "model-config/qwen4/Qwen4Config.hpp"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "model-config/testing/ConfigDocuments.hpp"
#include "model-config/tests/ConfigTestSupport.hpp"

namespace corvane {
namespace {

using nlohmann::json;

using configtesting::minimalQwen4Document;

// Goes through text on purpose: dump() keeps 64.0 a floating number and 64 an integer, so the
// loader sees the same number kinds a config.json would give it.
Qwen4Config loadQwen4(const json& document) { return Qwen4Config::load(document.dump()); }

TEST(Qwen4Config, MinimalDocumentLoads) {
    const Qwen4Config c = loadQwen4(minimalQwen4Document());
    EXPECT_EQ(c.architecture, "Qwen4MoeForConditionalGeneration");
    // With an interval of 2 the second layer of each pair is the attention layer, which gives
    // zero-based layers 1 and 3.
    EXPECT_EQ(c.layerKinds,
              (std::vector<Qwen4LayerKind>{Qwen4LayerKind::gatedDeltaNet, Qwen4LayerKind::sparseAttention,
                                           Qwen4LayerKind::gatedDeltaNet, Qwen4LayerKind::sparseAttention}));
    // Exact float equality holds because the document's value is narrowed to float, just as the
    // literal is.
    EXPECT_EQ(c.rmsNormEpsilon, 1e-6f);
    EXPECT_TRUE(c.normalizedTopK);
    EXPECT_EQ(c.ngramSeed, 1234);
    EXPECT_EQ(c.mtpLayerCount, 0);
    EXPECT_TRUE(c.mtpLayerKinds.empty());
    EXPECT_EQ(c.generationEOSTokenIDs, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(c.ropeTheta, 1e7);
    EXPECT_EQ(c.rotaryDimension(), 64);
    EXPECT_EQ(c.hyperConnectionWidth(), 128);
    EXPECT_EQ(c.ngramHashHeadCount(), 8);
    // The head dimension comes from sharing ple_embed_dim among the 8 hash heads, so it must
    // divide evenly. The PLEDimension case uses 60, and 60 / 8 = 7.5 is refused.
    EXPECT_EQ(c.ngramHeadDimension(), 8);
    // The accessor counts from zero although ple_layer_ids in the document counts from one.
    EXPECT_EQ(c.pleLayerIndex(), 0);
    // The layout follows from how the quantization overrides are named: without a language_model.
    // prefix it is mlx-lm.
    EXPECT_EQ(c.quantization.layout, Qwen4ModuleLayout::mlxLM);
    EXPECT_EQ(c.quantization.defaultQuantization, (Qwen4Quantization{4, 64}));
    // Layer 0 has its own 8-bit override. Layer 1 has none and falls back to the 4-bit default, so
    // a missing override is not an error here.
    EXPECT_EQ(c.layerModuleQuantization(0, "mlp.gate"), (Qwen4Quantization{8, 64}));
    EXPECT_EQ(c.layerModuleQuantization(1, "mlp.gate"), (Qwen4Quantization{4, 64}));
    EXPECT_EQ(c.headQuantization(), (Qwen4Quantization{4, 64}));
    EXPECT_EQ(c.layerKind(3), Qwen4LayerKind::sparseAttention);
    // Four layers make 3 the last valid index; asking for 4 throws instead of reading past the
    // list.
    expectThrowsEqual(Qwen4Error::configuration("layer 4 is outside 0..<4"), [&] { c.layerKind(4); });
    EXPECT_EQ(c, loadQwen4(minimalQwen4Document()));
}

TEST(Qwen4Config, LayerPlanAndTensorPrefixes) {
    json document = minimalQwen4Document();
    // Braces around one number build the JSON array [3], not the number 3. Id 3 counts from one,
    // so it means layer index 2 below.
    document["text_config"]["ple_layer_ids"] = {3};
    const Qwen4LayerPlan plan = loadQwen4(document).layerSpecs(true);
    ASSERT_EQ(plan.layers.size(), 4u);
    // The first flag marks the PLE layer and the second an MTP layer. Both are positional, so
    // swapping them would still compile.
    EXPECT_EQ(plan.layers[2], (Qwen4LayerSpec{2, Qwen4LayerKind::gatedDeltaNet, true, false}));
    EXPECT_EQ(Qwen4LayerPlan::pleLayerIndex(plan.layers), 2);
    EXPECT_EQ(Qwen4LayerPlan::gatedDeltaNetCount(plan.layers), 2);
    EXPECT_EQ(Qwen4LayerPlan::sparseAttentionCount(plan.layers), 2);
    EXPECT_TRUE(plan.mtpLayers.empty());
    // The same layer spec gives different tensor names per layout; only mlx-vlm puts
    // language_model. in front.
    EXPECT_EQ(tensorPrefix(Qwen4ModuleLayout::mlxVLM, plan.layers[1]), "language_model.model.layers.1.");
    EXPECT_EQ(tensorPrefix(Qwen4ModuleLayout::mlxLM, plan.layers[1]), "model.layers.1.");
    // An MTP spec has its own numbering from zero and its own stem, so MTP layer 0 does not
    // collide with main layer 0.
    EXPECT_EQ(tensorPrefix(Qwen4ModuleLayout::mlxLM, Qwen4LayerSpec{0, Qwen4LayerKind::sparseAttention, false, true}),
              "mtp.layers.0.");
}

// Adds one MTP layer and gives the main gate, the MTP gate and the default three different bit
// widths, so a lookup that falls into the wrong namespace shows up as a wrong number.
TEST(Qwen4Config, OneMTPLayerJoinsThePlanWhenQuantizationNamesIt) {
    json document = minimalQwen4Document();
    json& text = document["text_config"];
    // The count stands in two places, here and inside mtp, and the loader refuses the document
    // when they differ.
    text["mtp_num_hidden_layers"] = 1;
    // indexed_attention is accepted as another name for the full attention kind and decodes to
    // sparseAttention.
    text["mtp"] = {{"num_hidden_layers", 1}, {"layer_types", {"indexed_attention"}}};
    // Replaces the whole block, because the prefixes decide the layout. The language_model. key
    // makes it mlx-vlm, and in that layout an mtp. key is allowed beside it.
    document["quantization"] = {{"bits", 4},
                                {"group_size", 64},
                                {"language_model.model.layers.0.mlp.gate", {{"bits", 8}, {"group_size", 64}}},
                                {"mtp.layers.0.mlp.gate", {{"bits", 6}, {"group_size", 32}}}};
    const Qwen4Config c = loadQwen4(document);
    EXPECT_EQ(c.mtpLayerKinds, std::vector<Qwen4LayerKind>{Qwen4LayerKind::sparseAttention});
    EXPECT_TRUE(c.quantization.hasMTPOverrides());
    EXPECT_EQ(c.quantization.layout, Qwen4ModuleLayout::mlxVLM);
    const Qwen4LayerPlan plan = c.layerPlan();
    ASSERT_EQ(plan.mtpLayers.size(), 1u);
    EXPECT_EQ(plan.mtpLayers[0], (Qwen4LayerSpec{0, Qwen4LayerKind::sparseAttention, false, true}));
    EXPECT_EQ(c.mtpModuleQuantization(0, "mlp.gate"), (Qwen4Quantization{6, 32}));
    // Without a layer index the override of MTP layer 0 does not apply, so the default comes back
    // instead of 6-bit g32.
    EXPECT_EQ(c.mtpModuleQuantization(std::nullopt, "mlp.gate"), (Qwen4Quantization{4, 64}));
    // The same module name under main layer 0 still gives the main override, not the MTP one.
    EXPECT_EQ(c.layerModuleQuantization(0, "mlp.gate"), (Qwen4Quantization{8, 64}));
    EXPECT_TRUE(loadQwen4(minimalQwen4Document()).layerPlan().mtpLayers.empty());
}

using Qwen4Change = std::function<void(json& top, json& text)>;

// One row of the refusal table. The name becomes part of the test name, so it must be unique and
// use only letters, digits and underscores, or GoogleTest rejects it.
struct Qwen4RefusalCase {
    std::string name;
    // The second reference points inside the first. A change that replaces the root or erases
    // text_config leaves it dangling, so such a change must not touch it afterwards.
    Qwen4Change change;
    Qwen4Error expected;
};
// GoogleTest prints parameters through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Qwen4RefusalCase& c) { return out << c.name; }

class Qwen4Refusals : public ::testing::TestWithParam<Qwen4RefusalCase> {};

// Applies the edit to a fresh document and expects the load to throw exactly the listed error.
// When an edit breaks two rules, the expected message also fixes which rule is checked first.
TEST_P(Qwen4Refusals, FirstFailingRuleIsReported) {
    json document = minimalQwen4Document();
    // text_config is looked up before the change runs, so the reference is valid when the change
    // receives it.
    GetParam().change(document, document["text_config"]);
    expectThrowsEqual(GetParam().expected, [&] { loadQwen4(document); });
}

// The three helpers pick the error kind and keep the table short. The kind is part of the
// comparison, so the right message under the wrong kind still fails.
Qwen4Error qwen4Configuration(std::string m) { return Qwen4Error::configuration(std::move(m)); }
Qwen4Error qwen4Unsupported(std::string m) { return Qwen4Error::unsupportedArchitecture(std::move(m)); }
Qwen4Error quantization(std::string m) { return Qwen4Error::quantization(std::move(m)); }

// Some rows look alike but test different things. 1e-50 is positive as a double but becomes 0 as a
// float, so the epsilon check must follow the narrowing. 9e15 is a whole number and is still
// refused as an integer, while 64.0 loads. Text and booleans are not converted to numbers, nor
// numbers to booleans. The erased rope_type is reported with the word 'missing' in place of a
// value. A bad quantization default nests the inner error's full text after "the default: ".
const Qwen4RefusalCase qwen4RefusalCases[] = {
    {"NotAnObject", [](json& top, json&) { top = json::array(); },
     qwen4Configuration("config.json is not a JSON object")},
    {"NoTextConfig", [](json& top, json&) { top.erase("text_config"); },
     qwen4Configuration("text_config is missing or not an object")},
    {"ModelType", [](json& top, json&) { top["model_type"] = "qwen3"; },
     qwen4Unsupported("model_type 'qwen3' is not 'qwen4_moe'")},
    {"Architectures",
     [](json& top, json&) {
         // Two plain strings in braces build a JSON array. nlohmann::json makes an object only
         // when every element is itself a pair that starts with a string.
         top["architectures"] = {"A", "B"};
     },
     qwen4Unsupported(R"(architectures ["A", "B"] do not name Qwen4MoeForConditionalGeneration)")},
    {"TextModelType", [](json&, json& t) { t["model_type"] = "x"; },
     qwen4Unsupported("text_config.model_type 'x' is not 'qwen4_moe_text'")},
    {"AttentionBias", [](json&, json& t) { t["attention_bias"] = true; },
     qwen4Unsupported("attention_bias is true; QSA has no bias")},
    {"AttentionBiasAsNumber", [](json&, json& t) { t["attention_bias"] = 0; },
     qwen4Configuration("text_config.attention_bias is missing or not a boolean")},
    {"TopLevelTied", [](json& top, json&) { top["tie_word_embeddings"] = true; },
     qwen4Unsupported("tie_word_embeddings is true; both artifacts carry a distinct output head")},
    {"OutputGate", [](json&, json& t) { t["output_gate_type"] = "swish"; },
     qwen4Unsupported("output_gate_type 'swish' is not sigmoid (design section 3.1)")},
    {"HiddenSizeFraction", [](json&, json& t) { t["hidden_size"] = 4096.5; },
     qwen4Configuration("text_config.hidden_size is missing or not an integer")},
    {"HiddenSizeText", [](json&, json& t) { t["hidden_size"] = "4096"; },
     qwen4Configuration("text_config.hidden_size is missing or not an integer")},
    {"HiddenSizeBoolean", [](json&, json& t) { t["hidden_size"] = true; },
     qwen4Configuration("text_config.hidden_size is missing or not an integer")},
    {"HiddenSizeHuge", [](json&, json& t) { t["hidden_size"] = 9e15; },
     qwen4Configuration("text_config.hidden_size is missing or not an integer")},
    {"VocabularyZero", [](json&, json& t) { t["vocab_size"] = 0; },
     qwen4Configuration("text_config.vocab_size must be positive, got 0")},
    {"EpsilonUnderflows", [](json&, json& t) { t["rms_norm_eps"] = 1e-50; },
     qwen4Configuration("rms_norm_eps must be positive")},
    {"EpsilonNegative", [](json&, json& t) { t["rms_norm_eps"] = -1; },
     qwen4Configuration("rms_norm_eps must be positive")},
    {"NormTopKNumber", [](json&, json& t) { t["norm_topk_prob"] = 1; },
     qwen4Configuration("text_config.norm_topk_prob is missing or not a boolean")},
    {"NormTopKFalse", [](json&, json& t) { t["norm_topk_prob"] = false; },
     qwen4Unsupported("norm_topk_prob is false; the router renormalises its top k (design section 3.6)")},
    {"GenerationEOSWithText",
     [](json& top, json&) {
         // One bad element refuses the whole list, even when the text looks like a number.
         top["eos_token_id"] = {1, "2"};
     },
     qwen4Configuration("eos_token_id is missing or not a list of integers")},
    {"ExpertsPerToken", [](json&, json& t) { t["num_experts_per_tok"] = 9; },
     qwen4Configuration("num_experts_per_tok exceeds num_experts")},
    {"HeadsNotAMultiple", [](json&, json& t) { t["num_key_value_heads"] = 3; },
     qwen4Configuration("num_attention_heads 4 is not a multiple of num_key_value_heads 3")},
    {"LinearHeads", [](json&, json& t) { t["linear_num_value_heads"] = 3; },
     qwen4Configuration("linear_num_value_heads is not a multiple of linear_num_key_heads")},
    {"NGramOne", [](json&, json& t) { t["ngram_size"] = 1; }, qwen4Unsupported("ngram_size 1 has no context")},
    {"PLEDimension", [](json&, json& t) { t["ple_embed_dim"] = 60; },
     qwen4Configuration("ple_embed_dim 60 is not a whole number of values per hash head")},
    {"EOSOutside", [](json&, json& t) { t["eos_token_id"] = 100; },
     qwen4Configuration("eos_token_id 100 is outside the vocabulary")},
    {"RopeTypeMissing", [](json&, json& t) { t["rope_parameters"].erase("rope_type"); },
     qwen4Unsupported("rope_parameters type 'missing' is not default")},
    {"RopeTypeFromType",
     [](json&, json& t) {
         // A null rope_type counts as absent, so the loader goes on to the type key. The value
         // yarn in the message shows that the second key was really read.
         t["rope_parameters"]["rope_type"] = nullptr;
         t["rope_parameters"]["type"] = "yarn";
     },
     qwen4Unsupported("rope_parameters type 'yarn' is not default")},
    {"RopeThetaText", [](json&, json& t) { t["rope_parameters"]["rope_theta"] = "big"; },
     qwen4Configuration("text_config.rope_parameters.rope_theta is missing or not a number")},
    {"RotaryFactorsDiffer", [](json&, json& t) { t["partial_rotary_factor"] = 0.5; },
     qwen4Configuration("partial_rotary_factor differs between text_config and rope_parameters")},
    {"MRopeSection",
     [](json&, json& t) {
         // The sections add up to 24. Even counted as pairs of dimensions they reach only 48 of
         // the 64.
         t["rope_parameters"]["mrope_section"] = {16, 8};
     },
     qwen4Configuration("mrope_section [16, 8] does not cover the 64 rotated dimensions")},
    {"LayerTypesCount", [](json&, json& t) { t["layer_types"] = {"linear_attention"}; },
     qwen4Configuration("layer_types names 1 layers, num_hidden_layers is 4")},
    {"UnknownLayerType", [](json&, json& t) { t["layer_types"][2] = "mamba"; },
     qwen4Unsupported("layer type 'mamba' is neither linear_attention nor full_attention")},
    {"IndexedAttentionOutOfPlace", [](json&, json& t) { t["layer_types"][0] = "indexed_attention"; },
     qwen4Configuration("layer 0 is full_attention, full_attention_interval 2 makes it linear_attention")},
    {"TwoPLELayers",
     [](json&, json& t) {
         // Id 5 is also outside 1...4, but the number of ids is checked first, so the message
         // speaks of one PLE layer and not of the range.
         t["ple_layer_ids"] = {3, 5};
     },
     qwen4Unsupported("ple_layer_ids [3, 5]: this adapter runs exactly one PLE layer")},
    {"PLEFromZero", [](json&, json& t) { t["ple_layer_ids"] = {0}; },
     qwen4Configuration("ple_layer_ids [0] count from 1 and must name a layer of 1...4")},
    {"MTPWithoutObject", [](json&, json& t) { t["mtp_num_hidden_layers"] = 1; },
     qwen4Configuration("text_config.mtp is missing or not an object")},
    {"MTPCountsDiffer",
     [](json&, json& t) {
         // The list agrees with this count and not with the 2 inside mtp; the disagreement between
         // the two counts is what gets reported.
         t["mtp_num_hidden_layers"] = 1;
         t["mtp"] = {{"num_hidden_layers", 2}, {"layer_types", {"full_attention"}}};
     },
     qwen4Configuration("mtp.num_hidden_layers differs from mtp_num_hidden_layers")},
    {"MTPTwoLayers",
     [](json&, json& t) {
         // Here both counts and the list agree on two layers, so the loader gets as far as the
         // rule that allows a single attention layer.
         t["mtp_num_hidden_layers"] = 2;
         t["mtp"] = {{"num_hidden_layers", 2}, {"layer_types", {"full_attention", "linear_attention"}}};
     },
     qwen4Unsupported(R"(the MTP head must be one QSA layer, got ["full_attention", "linear_attention"])")},
    {"MTPDedicatedEmbeddings",
     [](json&, json& t) {
         // The MTP layer itself is valid, which leaves the embedding flag as the only reason to
         // refuse. With an MTP count of zero the same flag loads, as LenientValues shows.
         t["mtp_num_hidden_layers"] = 1;
         t["mtp_use_dedicated_embeddings"] = true;
         t["mtp"] = {{"num_hidden_layers", 1}, {"layer_types", {"full_attention"}}};
     },
     qwen4Unsupported("mtp_use_dedicated_embeddings is true; the MTP head shares the main embedding")},
    {"NoQuantization", [](json& top, json&) { top.erase("quantization"); },
     qwen4Configuration("quantization is missing or not an object")},
    {"QuantizationCopyDiffers",
     [](json& top, json&) {
         // Copy first, then change one value, so the blocks differ only in group_size. An
         // identical copy is accepted, while a null copy counts as a difference and not as an
         // absent key.
         top["quantization_config"] = top["quantization"];
         top["quantization_config"]["group_size"] = 32;
     },
     quantization("quantization and quantization_config differ; neither can be trusted")},
    {"QuantizationCopyNull", [](json& top, json&) { top["quantization_config"] = nullptr; },
     quantization("quantization and quantization_config differ; neither can be trusted")},
    {"DefaultBitsMissing", [](json& top, json&) { top["quantization"].erase("bits"); },
     quantization("the default: invalid Qwen4 configuration: quantization.bits is missing or not an integer")},
    {"BitsAsText", [](json& top, json&) { top["quantization"]["bits"] = "4"; },
     quantization("the default: invalid Qwen4 configuration: quantization.bits is missing or not an integer")},
    {"OneBit", [](json& top, json&) { top["quantization"]["bits"] = 1; },
     quantization("the default: unsupported Qwen4 quantisation: 1-bit affine has no MLX kernel; the kernels take 2, 3, "
                  "4, 5, 6, 8")},
    {"BitsBeforeGroup",
     [](json& top, json&) {
         // Both 7 bits and group size 16 have no kernel. The message names the bits, so they must
         // be checked before the group size.
         top["quantization"]["bits"] = 7;
         top["quantization"]["group_size"] = 16;
     },
     quantization("the default: unsupported Qwen4 quantisation: 7-bit affine has no MLX kernel; the kernels take 2, 3, "
                  "4, 5, 6, 8")},
    {"Group256", [](json& top, json&) { top["quantization"]["group_size"] = 256; },
     quantization("the default: unsupported Qwen4 quantisation: affine group size 256 has no MLX kernel; the kernels "
                  "take 32, 64, 128")},
    {"OverrideNotAnObject", [](json& top, json&) { top["quantization"]["model.norm"] = 4; },
     quantization("model.norm: an override must be an object of bits and group_size")},
    {"OverrideMode", [](json& top, json&) { top["quantization"]["model.layers.0.mlp.gate"]["mode"] = "mxfp4"; },
     quantization("model.layers.0.mlp.gate: mode 'mxfp4'; only affine is carried")},
    {"ModeNotAString", [](json& top, json&) { top["quantization"]["mode"] = 3; },
     qwen4Configuration("quantization.mode is missing or not a string")},
    {"HeadOfTheOtherLayout",
     [](json& top, json&) {
         // This prefixed key makes the layout mlx-vlm, where a bare lm_head does not belong. Both
         // entries use valid bits and group size, so only the names can cause the refusal.
         top["quantization"]["language_model.model.norm"] = {{"bits", 8}, {"group_size", 64}};
         top["quantization"]["lm_head"] = {{"bits", 8}, {"group_size", 64}};
     },
     quantization("lm_head is not a module of the mlx-vlm layout")},
    {"MTPInTheLanguageModelLayout",
     [](json& top, json&) {
         // No key carries the language_model. prefix, so the layout stays mlx-lm, which has no
         // place for mtp. modules.
         top["quantization"]["mtp.fc"] = {{"bits", 8}, {"group_size", 64}};
     },
     quantization("mtp.fc is not a module of the mlx-lm layout")},
};

// Uses the case name instead of an index, so a failing row can be found and filtered by name.
INSTANTIATE_TEST_SUITE_P(Rules, Qwen4Refusals, ::testing::ValuesIn(qwen4RefusalCases),
                         [](const auto& info) { return info.param.name; });

// The counterpart of the refusals: unusual values that must still load. Tightening a check in the
// loader is likely to show up here first.
TEST(Qwen4Config, LenientValues) {
    json document = minimalQwen4Document();
    json& text = document["text_config"];
    // A floating number without a fraction is taken as an integer; 4096.5 in the table is not.
    text["hidden_size"] = 64.0;
    text["norm_topk_prob"] = nullptr;
    // Null means absent, so the seed takes its default, seen below as 1234.
    text["seed"] = nullptr;
    text["rms_norm_eps"] = 1e39;  // beyond the float range: infinity passes
    // With no MTP layers the mtp object may be missing, and the embedding flag is stored without
    // being refused.
    text["mtp_num_hidden_layers"] = 0;
    text["mtp_use_dedicated_embeddings"] = true;
    // A lone integer is read as a list of one.
    document["eos_token_id"] = 2;
    // A null mode is treated as not given, whereas the number 3 is refused.
    document["quantization"]["mode"] = nullptr;
    document["quantization"]["bits"] = 4.0;
    // Must follow the edits to quantization: a copy taken earlier would differ and the document
    // would be refused.
    document["quantization_config"] = document["quantization"];
    const Qwen4Config c = loadQwen4(document);
    EXPECT_EQ(c.hiddenSize, 64);
    EXPECT_EQ(c.ngramSeed, 1234);
    EXPECT_TRUE(c.mtpUsesDedicatedEmbeddings);
    EXPECT_EQ(c.generationEOSTokenIDs, std::vector<std::int64_t>{2});
    EXPECT_EQ(c.quantization.defaultQuantization, (Qwen4Quantization{4, 64}));
}

// Only the start of the message is fixed, since the rest comes from the JSON parser. That is why
// this test catches the error itself instead of comparing it whole.
TEST(Qwen4Config, ParseFailuresAreWrapped) {
    try {
        Qwen4Config::load("{");
        FAIL() << "parsed";
    } catch (const Qwen4Error& error) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(error.message().rfind("config.json could not be decoded: ", 0), 0u) << error.what();
    }
}

TEST(Qwen4Quantization, DescriptionPackedWidthAndLayouts) {
    EXPECT_EQ((Qwen4Quantization{4, 64}).description(), "4-bit g64");
    // The width counts 32-bit words: 4096 values of 3 bits are 12288 bits, and 12288 / 32 = 384.
    EXPECT_EQ(Qwen4Quantization::packedWidth(4096, 3), 384);
    // -33 bits over 32 rounds toward zero and gives -1, not -2.
    EXPECT_EQ(Qwen4Quantization::packedWidth(-33, 1), -1);
    // The product with 8 does not fit 64 bits; it must throw and not wrap to a small width.
    EXPECT_THROW(Qwen4Quantization::packedWidth(INT64_MAX, 8), Qwen4Error);
    // Raw values are the hyphenated spellings. The enumerator's own name is not one and gives
    // nullopt.
    EXPECT_EQ(qwen4ModuleLayoutFromRawValue("mlx-vlm"), Qwen4ModuleLayout::mlxVLM);
    EXPECT_EQ(qwen4ModuleLayoutFromRawValue("mlxVLM"), std::nullopt);
    // The alias exists only for reading configuration files. As a raw value it is unknown, so the
    // two lookups must not be swapped.
    EXPECT_EQ(qwen4LayerKindFromRawValue("indexed_attention"), std::nullopt);
    EXPECT_EQ(qwen4LayerKindFromConfigName("indexed_attention"), Qwen4LayerKind::sparseAttention);
    // what() returns a C string, so the text has to be compared and not the pointers.
    EXPECT_STREQ(Qwen4Error(Qwen4Error::Artifact{"x"}).what(), "unusable Qwen4 container: x");
    EXPECT_STREQ(Qwen4Error(Qwen4Error::NGram{"x"}).what(), "invalid Qwen4 n-gram input: x");
}

}  // namespace
}  // namespace corvane
