/*
 * Runs the DeepSeek V4.1 configuration loader on pairs of JSON documents and checks what it
 * returns or the exact error it throws. Most tests go through loadV41, which takes edits instead
 * of documents: it edits the smallest accepted inference document, derives an agreeing config from
 * the result, then edits that config. One table lists broken pairs with their errors, a second
 * lists borderline pairs that must load, and single tests cover queries by block, reading from a
 * folder and the order of the size checks. Since errors are compared whole, the tables also fix
 * message texts.
 */
#include "model-config/deepseek/DeepSeekV41Config.hpp"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/testing/ConfigDocuments.hpp"
#include "model-config/tests/ConfigTestSupport.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using nlohmann::json;

using configtesting::minimalInference;

using configtesting::agreeingConfig;

using DeepSeekV41Change = std::function<void(json&)>;
// The tables copy this object during static initialisation, which follows the order of definition
// within a source file, so it must stay above them.
const DeepSeekV41Change unchanged = [](json&) {};

// Loads the inference document after `inference`, and the agreeing config after `config`.
DeepSeekV41Config loadV41(const DeepSeekV41Change& inference, const DeepSeekV41Change& config = unchanged) {
    json i = minimalInference();
    inference(i);
    // The config is derived after the inference edit, so both files carry the edited value and the
    // load reaches the rule under test instead of stopping at a disagreement. Some cases erase
    // keys, so agreeingConfig has to cope with a document that lacks "dim".
    json c = agreeingConfig(i);
    // Edits made here are what makes the two files differ: text_config.vocab_size set to 9 leaves
    // the inference file at 256.
    config(c);
    return DeepSeekV41Config::load(i.dump(), c.dump());
}

// Besides the values, this pins that unknown keys are ignored, at the top level of one file and
// inside text_config of the other.
TEST(DeepSeekV41Config, MinimalDocumentsLoad) {
    const DeepSeekV41Config c = loadV41([](json& i) { i["an_unknown_key"] = 1; },
                                        [](json& c) { c["text_config"]["another_unknown_key"] = "x"; });
    EXPECT_EQ(c.modelType, "deepseek_v41");
    EXPECT_EQ(c.architecture, "DeepseekV41ForCausalLM");
    EXPECT_EQ(c.textModelType, "deepseek_v41_text");
    EXPECT_EQ(c.visionModelType, "deepseek_v41_vision");
    EXPECT_EQ(c.hiddenSize, 64);
    EXPECT_EQ(c.numberOfDraftLayers, 1);
    EXPECT_EQ(c.numberOfKeyValueHeads, 1);
    EXPECT_EQ(c.sharedExpertCount, 1);
    EXPECT_TRUE(c.normalizedTopK);
    EXPECT_FALSE(c.tiesWordEmbeddings);
    EXPECT_EQ(c.maximumPositionCount, 4096);
    EXPECT_EQ(c.topKMethod, "noaux_tc");
    EXPECT_EQ(c.ropeTheta, 10000.0f);
    EXPECT_EQ(c.engramRowCounts, (std::vector<std::uint64_t>{100, 300}));
    EXPECT_EQ(c.visionMaximumWidthHeightRatio, 1.5f);
    EXPECT_EQ(c.denseDType, "fp8");
    EXPECT_EQ(c.quantizedWeightBlock, (std::vector<std::int64_t>{32, 32}));
    EXPECT_EQ(c.bosTokenID, 1);
    EXPECT_EQ(c.eosTokenID, 2);
    EXPECT_EQ(c.padTokenID, 0);
    EXPECT_EQ(c.hiddenActivation, "silu");
    // The ratios are [0, 2, 1, 1, 0], and the first 1 stands at index 2.
    EXPECT_EQ(c.firstDecoderBlock, 2);
    EXPECT_EQ(c.nonRopeHeadDimension(), 24);
    EXPECT_EQ(c.engramHashHeadCount(), 4);
    EXPECT_EQ(c.engramScaleGroupsPerRow(), 2);
    // Four backbone blocks and one draft block; the draft block follows the backbone, as block 4.
    EXPECT_EQ(c.blockCount(), 5);
    EXPECT_EQ(c, loadV41(unchanged));
}

// One broken pair of documents and the error it must give. The name becomes part of the test's
// name, where GoogleTest accepts only letters, digits and underscores and refuses duplicates.
struct DeepSeekV41RefusalCase {
    std::string name;
    DeepSeekV41Change inference;
    DeepSeekV41Change config;
    // Compared by its case as well as its text, so the right words under the wrong kind of error
    // still fail.
    DeepSeekV41Error expected;
};
// GoogleTest prints the parameter of a failing test; without this operator it would print the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const DeepSeekV41RefusalCase& c) { return out << c.name; }

class DeepSeekV41Refusals : public ::testing::TestWithParam<DeepSeekV41RefusalCase> {};

TEST_P(DeepSeekV41Refusals, FirstFailingRuleIsReportedWithItsText) {
    // The error type is taken from the expected value, so only a DeepSeekV41Error is caught and
    // compared. An exception of an unrelated type leaves the helper and fails the test as an
    // uncaught one.
    expectThrowsEqual(GetParam().expected, [&] { loadV41(GetParam().inference, GetParam().config); });
}

// These wrappers keep the table rows short. They take the message without the prefix that what()
// puts before it, as the test of descriptions further down shows.
DeepSeekV41Error deepSeekV41Configuration(std::string m) { return DeepSeekV41Error::configuration(std::move(m)); }
DeepSeekV41Error deepSeekV41Unsupported(std::string m) {
    return DeepSeekV41Error::unsupportedArchitecture(std::move(m));
}
DeepSeekV41Error disagreement(std::string m) { return DeepSeekV41Error::disagreement(std::move(m)); }
DeepSeekV41Error engram(std::string m) { return DeepSeekV41Error::engram(std::move(m)); }

// Both arguments are captured by value because the returned function outlives this call. A braced
// list such as {4} arrives as the JSON array [4], but empty braces would give null, which is why
// the tables write json::array() for an empty list.
DeepSeekV41Change set(std::string key, json value) {
    return [key, value](json& d) { d[key] = value; };
}
DeepSeekV41Change setText(std::string key, json value) {
    return [key, value](json& d) { d["text_config"][key] = value; };
}
// The first edit runs before the second, so the second wins if both write the same key. Some rows
// use this to break two rules and show which is reported: vocab_size -2 with n_heads 0 must name
// vocab_size. Others need two values to break one rule, such as beta_fast 1 with beta_slow 2.
DeepSeekV41Change both(DeepSeekV41Change a, DeepSeekV41Change b) {
    return [a, b](json& d) {
        a(d);
        b(d);
    };
}

// Shared by several rows because one message covers the whole group. swiglu_limit 1e39 is a finite
// double but exceeds the largest float, about 3.4e38; a real infinity could not be used, since
// dump writes it as null. Zero is refused for norm_eps but accepted for swiglu_limit, as the table
// of borderline values shows.
const char* const scalarsText =
    "normalization, hyper-connection, routing, SwiGLU and rope scalars must be finite and positive";

// Many values sit one step past a limit: with 256 tokens id 256 is refused, index_topk 4097
// exceeds 4096 positions, and 301 rows exceed a hash space of 300. Rows that break two rules pin
// which comes first: InferenceDecodedFirst spoils both files and must name the inference key, and
// PadBeforeAnyPair must name the pad id though the vocabulary sizes differ too. A new row has to
// keep the rules checked before its own intact, as NegativeRatio does by still giving five ratios.
const DeepSeekV41RefusalCase deepSeekV41RefusalCases[] = {
    // Decoding.
    {"InferenceKeyMissing", [](json& i) { i.erase("dim"); }, unchanged,
     deepSeekV41Configuration("inference/config.json could not be decoded: $.dim: missing")},
    {"InferenceDecodedFirst", [](json& i) { i.erase("dim"); }, [](json& c) { c.erase("dtype"); },
     deepSeekV41Configuration("inference/config.json could not be decoded: $.dim: missing")},
    {"NegativeRowCount", set("engram_num_embeddings", {-1, 300}), unchanged,
     deepSeekV41Configuration(
         "inference/config.json could not be decoded: $.engram_num_embeddings[0]: expected unsigned integer")},
    {"RopeScalingMissing", unchanged, [](json& c) { c["text_config"].erase("rope_scaling"); },
     deepSeekV41Configuration("config.json could not be decoded: $.text_config.rope_scaling: missing")},
    {"AnotherToolsFormat", unchanged,
     [](json& c) {
         // rope_scaling stays beside its copy, so the one thing missing is quantization_config,
         // and the error must name it rather than the added rope_parameters.
         c.erase("quantization_config");
         c["text_config"]["rope_parameters"] = c["text_config"]["rope_scaling"];
     },
     deepSeekV41Configuration("config.json could not be decoded: $.quantization_config: missing")},
    // Supported model.
    {"ModelType", unchanged, set("model_type", "deepseek_v4"),
     deepSeekV41Unsupported("model_type 'deepseek_v4' is not 'deepseek_v41'")},
    {"TwoArchitectures", unchanged, set("architectures", {"DeepseekV41ForCausalLM", "Other"}),
     deepSeekV41Unsupported(R"(architectures ["DeepseekV41ForCausalLM", "Other"] do not name DeepseekV41ForCausalLM)")},
    {"NoArchitecture", unchanged, set("architectures", json::array()),
     deepSeekV41Unsupported("architectures [] do not name DeepseekV41ForCausalLM")},
    {"TextModelType", unchanged, setText("model_type", "x"),
     deepSeekV41Unsupported("text_config.model_type 'x' is not 'deepseek_v41_text'")},
    {"VisionModelType", unchanged, [](json& c) { c["vision_config"]["model_type"] = "y"; },
     deepSeekV41Unsupported("vision_config.model_type 'y' is not 'deepseek_v41_vision'")},
    {"HiddenAct", unchanged, setText("hidden_act", "gelu"), deepSeekV41Unsupported("hidden_act 'gelu' is not silu")},
    {"TensorDType", unchanged, set("dtype", "float32"), deepSeekV41Unsupported("dtype 'float32' is not bfloat16")},
    {"AttentionDropout", unchanged, setText("attention_dropout", 0.5),
     deepSeekV41Unsupported("attention bias or nonzero attention dropout is not implemented")},
    {"UseCache", unchanged, setText("use_cache", false),
     deepSeekV41Unsupported("use_cache is false; the product decoder requires incremental cache semantics")},
    {"TiedEmbeddings", unchanged, setText("tie_word_embeddings", true),
     deepSeekV41Unsupported("tie_word_embeddings is true; the artifact carries a distinct output head")},
    {"NormTopK", unchanged, setText("norm_topk_prob", false),
     deepSeekV41Unsupported("routing requires score_func sqrtsoftplus, topk_method noaux_tc and norm_topk_prob true")},
    {"DenseDType", set("dtype", "bf16"), unchanged,
     deepSeekV41Unsupported("dtype 'bf16' is not fp8; the dense path is block-FP8")},
    {"ExpertDType", set("expert_dtype", "fp8"), unchanged, deepSeekV41Unsupported("expert_dtype 'fp8' is not fp4")},
    {"QuantizationBlock", unchanged, [](json& c) { c["quantization_config"]["weight_block_size"] = {32}; },
     deepSeekV41Unsupported("the non-expert quantization is not dynamic ue8m0 block-FP8 [32, 32]")},
    {"RopeType", unchanged, [](json& c) { c["text_config"]["rope_scaling"]["rope_type"] = "Linear"; },
     deepSeekV41Unsupported("rope_scaling.rope_type 'Linear' is not yarn")},
    // Positive sizes, in order.
    {"DimZero", set("dim", 0), unchanged, deepSeekV41Configuration("dim must be positive, got 0")},
    {"VocabularyCheckedAfterDim", both(set("vocab_size", -2), set("n_heads", 0)), unchanged,
     deepSeekV41Configuration("vocab_size must be positive, got -2")},
    {"VisionPixels", set("vision_min_pixels", 0), unchanged,
     deepSeekV41Configuration("vision_min_pixels must be positive, got 0")},
    {"MaxPositionsLast", set("vision_min_pixels", 0), setText("max_position_embeddings", 0),
     deepSeekV41Configuration("vision_min_pixels must be positive, got 0")},
    {"MaxPositions", unchanged, setText("max_position_embeddings", 0),
     deepSeekV41Configuration("max_position_embeddings must be positive, got 0")},
    // Shapes and relations.
    {"SharedExperts", set("n_shared_experts", 2), unchanged,
     deepSeekV41Unsupported("n_shared_experts 2; this adapter implements exactly one")},
    {"KeyValueHeads", unchanged, setText("num_key_value_heads", 2),
     deepSeekV41Unsupported("num_key_value_heads 2; compressed MQA requires one")},
    {"RopeHeadDim", set("rope_head_dim", 32), unchanged,
     deepSeekV41Configuration("rope_head_dim must be smaller than head_dim")},
    {"GroupsAboveHeads", set("o_groups", 16), unchanged,
     deepSeekV41Configuration("n_heads is not divisible by o_groups")},
    {"ActivatedExperts", set("n_activated_experts", 9), unchanged,
     deepSeekV41Configuration("n_activated_experts exceeds n_routed_experts")},
    {"DraftActivatedZero", set("dspark_n_activated_experts", 0), unchanged,
     deepSeekV41Configuration("dspark_n_activated_experts exceeds dspark_n_routed_experts")},
    {"DraftRoutedZero", set("dspark_n_routed_experts", 0), unchanged,
     deepSeekV41Configuration("dspark_n_activated_experts exceeds dspark_n_routed_experts")},
    {"IndexTopK", set("index_topk", 4097), unchanged,
     deepSeekV41Configuration("index_topk exceeds max_position_embeddings")},
    {"DraftLayersNegative", set("n_mtp_layers", -1), unchanged,
     deepSeekV41Configuration("n_mtp_layers cannot be negative")},
    {"DraftTargetsCount", set("dspark_target_layer_ids", {3, 3}), unchanged,
     deepSeekV41Configuration("dspark_target_layer_ids [3, 3] does not name 1 backbone layers")},
    {"DraftTargetOutside", set("dspark_target_layer_ids", {4}), unchanged,
     deepSeekV41Configuration("dspark_target_layer_ids [4] does not name 1 backbone layers")},
    {"NoiseToken", set("dspark_noise_token_id", 256), unchanged,
     deepSeekV41Configuration("dspark_noise_token_id and image_token_id must be inside the vocabulary")},
    // Compression ratios and layout.
    {"RatioCount", set("compress_ratios", {0, 2, 1, 1}), unchanged,
     deepSeekV41Configuration("compress_ratios has 4 entries; n_layers + n_mtp_layers is 5")},
    {"NegativeRatio", set("compress_ratios", {0, 2, 1, 1, -1}), unchanged,
     deepSeekV41Unsupported("compress_ratios contains a value other than 0, 1, or 2")},
    {"DraftWithGlobalAttention", set("compress_ratios", {0, 2, 1, 1, 2}), unchanged,
     deepSeekV41Unsupported("a DSpark block with global attention is not implemented")},
    {"NoDecoderBlock", set("compress_ratios", {0, 0, 0, 0, 0}), unchanged,
     deepSeekV41Unsupported("compress_ratios names no decoder block (ratio 1)")},
    {"DecoderRunBroken", set("compress_ratios", {1, 1, 0, 0, 0}), unchanged,
     deepSeekV41Unsupported("compress_ratios is not one encoder run followed by one decoder run")},
    // Sources.
    {"KeyValueSourcesNotAscending", set("kv_source_layers", {2, 1}), unchanged,
     deepSeekV41Configuration("kv_source_layers [2, 1] is not a strictly ascending set of backbone blocks")},
    {"KeyValueSourcesEmpty", set("kv_source_layers", json::array()), unchanged,
     deepSeekV41Configuration("kv_source_layers [] is not a strictly ascending set of backbone blocks")},
    {"IndexSourceRepeated", set("index_source_layers", {1, 1, 2}), unchanged,
     deepSeekV41Configuration("index_source_layers [1, 1, 2] is not a strictly ascending set of backbone blocks")},
    {"IndexSourceIsADraftBlock", set("index_source_layers", {1, 2, 4}), unchanged,
     deepSeekV41Configuration("index_source_layers [1, 2, 4] is not a strictly ascending set of backbone blocks")},
    {"KeyValueNotIndexed", set("index_source_layers", {1, 3}), unchanged,
     deepSeekV41Configuration(
         "kv_source_layers is not a subset of index_source_layers; a block that owns main KV must own an indexer")},
    {"IndexSourceWithoutKV", set("index_source_layers", {0, 1, 2}), unchanged,
     deepSeekV41Configuration("an index or KV source block has compress_ratio 0, so it has no main KV to index")},
    {"GlobalBeforeFirstSource", both(set("kv_source_layers", {2}), set("index_source_layers", {2, 3})), unchanged,
     deepSeekV41Configuration("a block with global attention precedes the first kv_source_layer")},
    {"CandidateNotASource", set("candidate_source_layer", 3), unchanged,
     deepSeekV41Configuration("candidate_source_layer 3 is not a kv_source_layer")},
    {"CandidateNotADecoder", set("candidate_source_layer", 1), unchanged,
     deepSeekV41Configuration("candidate_source_layer 1 is not a decoder block")},
    // Engram.
    {"EngramLayersOutside", set("engram_layer_ids", {1, 4}), unchanged,
     engram("engram_layer_ids [1, 4] is not a strictly ascending set of backbone blocks")},
    {"EngramRowsCount", set("engram_num_embeddings", {100}), unchanged,
     engram("engram_num_embeddings does not give one positive row count per engram layer")},
    {"EngramRowsZero", set("engram_num_embeddings", {0, 100}), unchanged,
     engram("engram_num_embeddings does not give one positive row count per engram layer")},
    {"NGramOne", set("engram_max_ngram_size", 1), unchanged,
     engram("engram_max_ngram_size 1 leaves no n-gram order to hash")},
    {"EngramPad", set("engram_pad_id", 256), unchanged, engram("engram_pad_id 256 is outside the vocabulary")},
    {"CompressedVocabulary", set("engram_compressed_vocab_size", 257), unchanged,
     engram("engram_compressed_vocab_size exceeds vocab_size")},
    {"EngramHeadDim", set("engram_head_dim", 48), unchanged,
     engram("engram_head_dim 48 is not a whole number of 32-element scale groups")},
    {"EngramRowsBeyondHashSpace", set("engram_num_embeddings", {100, 301}), unchanged,
     engram("an engram table declares more rows than its hash space can address")},
    // Scalars and token ids.
    {"SwiGLUNegative", set("swiglu_limit", -0.5), unchanged, deepSeekV41Configuration(scalarsText)},
    {"SwiGLUInfinite", set("swiglu_limit", 1e39), unchanged, deepSeekV41Configuration(scalarsText)},
    {"NormEpsZero", set("norm_eps", 0), unchanged, deepSeekV41Configuration(scalarsText)},
    {"VisionRopeTheta", set("vision_rope_theta", -1), unchanged, deepSeekV41Configuration(scalarsText)},
    {"WidthHeightRatio", set("vision_max_wh_ratio", 0), unchanged,
     deepSeekV41Configuration("vision_max_wh_ratio must be null or a positive finite number")},
    {"Betas", both(set("beta_fast", 1), set("beta_slow", 2)), unchanged,
     deepSeekV41Configuration("beta_fast must not be smaller than beta_slow")},
    {"OriginalLength", set("original_seq_len", 4097), unchanged,
     deepSeekV41Configuration("original_seq_len exceeds max_position_embeddings")},
    {"SameBosAndEos", unchanged, set("eos_token_id", 1),
     deepSeekV41Configuration(
         "bos_token_id and eos_token_id must be distinct ids inside the vocabulary, and pad_token_id inside it")},
    {"PadOutside", unchanged, set("pad_token_id", 256),
     deepSeekV41Configuration(
         "bos_token_id and eos_token_id must be distinct ids inside the vocabulary, and pad_token_id inside it")},
    {"PadBeforeAnyPair", unchanged, both(set("pad_token_id", 1), setText("vocab_size", 9)),
     disagreement("pad_token_id 1 is not engram_pad_id 0; Engram pads its n-gram history with the tokenizer's pad id")},
    // Agreement.
    {"VocabularyFirst", unchanged, both(setText("vocab_size", 9), setText("hidden_size", 9)),
     disagreement("inference/config.json vocab_size is 256, config.json text_config.vocab_size is 9")},
    {"RatioLists", unchanged, setText("compress_ratios", {0, 2, 1, 1}),
     disagreement("inference/config.json compress_ratios is [0, 2, 1, 1, 0], config.json text_config.compress_ratios "
                  "is [0, 2, 1, 1]")},
    {"RealWholeNumber", unchanged, setText("rope_theta", 10001),
     disagreement("inference/config.json rope_theta is 10000.0, config.json text_config.rope_theta is 10001.0")},
    {"RealSmall", unchanged, setText("rms_norm_eps", 2e-6),
     disagreement("inference/config.json norm_eps is 1e-06, config.json text_config.rms_norm_eps is 2e-06")},
    {"RopeFactor", unchanged, [](json& c) { c["text_config"]["rope_scaling"]["factor"] = 8; },
     disagreement("inference/config.json rope_factor is 16.0, config.json text_config.rope_scaling.factor is 8.0")},
    {"ScoringFunction", unchanged, setText("scoring_func", "softmax"),
     disagreement("inference/config.json score_func is sqrtsoftplus, config.json text_config.scoring_func is softmax")},
    {"UnsignedRows", unchanged, setText("engram_num_embeddings", {100, 299}),
     disagreement("inference/config.json engram_num_embeddings is [100, 300], config.json "
                  "text_config.engram_num_embeddings is [100, 299]")},
    {"DraftExperts", unchanged, setText("dspark_num_experts_per_tok", 3),
     disagreement("inference/config.json dspark_n_activated_experts is 2, config.json "
                  "text_config.dspark_num_experts_per_tok is 3")},
    {"ExpertDTypeOfQuantization", unchanged, [](json& c) { c["quantization_config"]["expert_dtype"] = "fp8"; },
     disagreement("inference/config.json expert_dtype is fp4, config.json quantization_config.expert_dtype is fp8")},
    {"ImageToken", unchanged, set("image_token_id", 8),
     disagreement("inference/config.json image_token_id is 7, config.json image_token_id is 8")},
    {"RatioOnOneSideOnly", unchanged, [](json& c) { c["vision_config"]["max_wh_ratio"] = nullptr; },
     disagreement(
         "inference/config.json vision_max_wh_ratio is Optional(1.5), config.json vision_config.max_wh_ratio is nil")},
    {"RatioValuesDiffer", unchanged, [](json& c) { c["vision_config"]["max_wh_ratio"] = 2; },
     disagreement("inference/config.json vision_max_wh_ratio is Optional(1.5), config.json vision_config.max_wh_ratio "
                  "is Optional(2.0)")},
    {"VisionRopeLast", unchanged, [](json& c) { c["vision_config"]["rope_theta"] = 5e-7; },
     disagreement("inference/config.json vision_rope_theta is 10000.0, config.json vision_config.rope_theta is 5e-07")},
};

// Each row runs as its own test named after the row, for example
// Rules/DeepSeekV41Refusals.FirstFailingRuleIsReportedWithItsText/DimZero, so one row can be
// filtered and run alone.
INSTANTIATE_TEST_SUITE_P(Rules, DeepSeekV41Refusals, ::testing::ValuesIn(deepSeekV41RefusalCases),
                         [](const auto& info) { return info.param.name; });

struct DeepSeekV41AcceptedCase {
    std::string name;
    DeepSeekV41Change inference;
    DeepSeekV41Change config;
};
std::ostream& operator<<(std::ostream& out, const DeepSeekV41AcceptedCase& c) { return out << c.name; }

class DeepSeekV41Accepted : public ::testing::TestWithParam<DeepSeekV41AcceptedCase> {};

TEST_P(DeepSeekV41Accepted, BorderlineValuesPass) { EXPECT_NO_THROW(loadV41(GetParam().inference, GetParam().config)); }

// Several rows are the accepted side of a refusal above. 300 rows fill the hash space that 301
// overflows. 1e-45 rounds to the smallest positive float, about 1.4e-45, and so still counts as
// positive where 0 does not. Negative zero compares equal to zero, both as a dropout and between
// the files. "YaRN" shows that capitals are allowed in the rope type, and route_scale 2 that a
// real may be written without a fraction. A missing ratio and a null one both load.
const DeepSeekV41AcceptedCase deepSeekV41AcceptedCases[] = {
    {"RopeTypeInCapitals", unchanged, [](json& c) { c["text_config"]["rope_scaling"]["rope_type"] = "YaRN"; }},
    {"SwiGLUZero", set("swiglu_limit", 0), unchanged},
    {"SwiGLUNegativeZeroAgreesWithZero", set("swiglu_limit", -0.0), setText("swiglu_limit", 0.0)},
    {"SubnormalEpsilon", set("norm_eps", 1e-45), unchanged},
    {"NegativeZeroDropout", unchanged, setText("attention_dropout", -0.0)},
    {"RealWrittenAsInteger", set("route_scale", 2), unchanged},
    {"RowCountAtTheHashSpace", set("engram_num_embeddings", {300, 300}), unchanged},
    {"NoWidthHeightRatioAnywhere", [](json& i) { i.erase("vision_max_wh_ratio"); }, unchanged},
    {"NullWidthHeightRatioOnBothSides", set("vision_max_wh_ratio", nullptr), unchanged},
};

INSTANTIATE_TEST_SUITE_P(Borderlines, DeepSeekV41Accepted, ::testing::ValuesIn(deepSeekV41AcceptedCases),
                         [](const auto& info) { return info.param.name; });

TEST(DeepSeekV41Config, EncoderRunWithBothRatiosFindsTheFirstDecoderBlock) {
    const DeepSeekV41Config c = loadV41([](json& i) {
        i["n_layers"] = 6;
        // Three encoder blocks (0, 2, 0), three decoder blocks (1, 1, 1) and a 0 for the draft
        // block: six layers plus the one draft layer of the minimal document need seven entries.
        // The 0 at block 2 checks that a window-only block may follow a global one inside the
        // encoder run.
        i["compress_ratios"] = {0, 2, 0, 1, 1, 1, 0};
        i["kv_source_layers"] = {1, 3};
        i["index_source_layers"] = {1, 3, 4};
        // The candidate source has to be a key-value source and a decoder block; block 3 is the
        // only one here that is both.
        i["candidate_source_layer"] = 3;
        i["dspark_target_layer_ids"] = {5};
    });
    EXPECT_EQ(c.firstDecoderBlock, 3);
    EXPECT_EQ(c.attentionMode(2), DeepSeekV41AttentionMode::windowOnly);
    // Block 2 has ratio 0, so it has no key-value source even though block 1 before it is one.
    EXPECT_EQ(c.keyValueSourceBlock(2), std::nullopt);
    // Block 4 is in index_source_layers but not in kv_source_layers, so it reindexes; block 5 is
    // in neither, and so reuses.
    EXPECT_EQ(c.attentionMode(4), DeepSeekV41AttentionMode::reindex);
    EXPECT_EQ(c.attentionMode(5), DeepSeekV41AttentionMode::reuse);
    // The nearest source at or before the block counts: 3, not 1. A source block names itself.
    EXPECT_EQ(c.keyValueSourceBlock(5), 3);
    EXPECT_EQ(c.keyValueSourceBlock(3), 3);
}

TEST(DeepSeekV41Config, BlockQueries) {
    const DeepSeekV41Config c = loadV41(unchanged);
    EXPECT_EQ(c.attentionMode(0), DeepSeekV41AttentionMode::windowOnly);
    EXPECT_EQ(c.attentionMode(1), DeepSeekV41AttentionMode::full);
    EXPECT_EQ(c.attentionMode(3), DeepSeekV41AttentionMode::reindex);
    EXPECT_EQ(c.attentionMode(4), DeepSeekV41AttentionMode::windowOnly);
    EXPECT_EQ(c.keyValueSourceBlock(1), 1);
    EXPECT_EQ(c.keyValueSourceBlock(3), 2);
    EXPECT_EQ(c.keyValueSourceBlock(4), std::nullopt);
    // Backbone blocks take n_routed_experts and the draft block dspark_n_routed_experts, so 8 and
    // 4 tell the two apart.
    EXPECT_EQ(c.blockRoutedExpertCount(3), 8);
    EXPECT_EQ(c.blockRoutedExpertCount(4), 4);
    EXPECT_EQ(c.blockExpertsPerToken(0), 2);
    EXPECT_EQ(c.blockExpertsPerToken(4), 2);
    EXPECT_TRUE(c.isEngramBlock(3));
    EXPECT_FALSE(c.isEngramBlock(2));
    // This query answers false for a block outside the range instead of throwing, unlike the
    // queries at the end of this test.
    EXPECT_FALSE(c.isEngramBlock(-7));
    EXPECT_EQ(c.engramRowCount(3), 300u);
    EXPECT_EQ(c.engramRowCount(0), std::nullopt);
    // 0..<5 is a half-open range, so block 4 is the last valid one. Both ends are tested: -1 just
    // below and 5 just above.
    expectThrowsEqual(deepSeekV41Configuration("block -1 is outside 0..<5"), [&] { c.compressionRatio(-1); });
    expectThrowsEqual(deepSeekV41Configuration("block 5 is outside 0..<5"), [&] { c.attentionMode(5); });
    expectThrowsEqual(deepSeekV41Configuration("block 5 is outside 0..<5"), [&] { c.keyValueSourceBlock(5); });
    expectThrowsEqual(deepSeekV41Configuration("block 5 is outside 0..<5"), [&] { c.blockExpertsPerToken(5); });
}

TEST(DeepSeekV41Config, WithoutDraftBlocksTheBlockAfterTheBackboneIsOutside) {
    const DeepSeekV41Config c = loadV41([](json& i) {
        // The three edits belong together: the target list needs one entry for each draft layer
        // and the ratio list one for each block, so with no draft layers the targets are empty and
        // four ratios remain. Zero draft layers is valid; -1 is not.
        i["n_mtp_layers"] = 0;
        i["dspark_target_layer_ids"] = json::array();
        i["compress_ratios"] = {0, 2, 1, 1};
    });
    EXPECT_EQ(c.blockCount(), 4);
    // Block 4 is the draft block of the minimal document. With no draft layers it must be refused
    // rather than answered with the draft expert counts.
    expectThrowsEqual(deepSeekV41Configuration("block 4 is outside 0..<4"), [&] { c.blockRoutedExpertCount(4); });
    expectThrowsEqual(deepSeekV41Configuration("block 4 is outside 0..<4"), [&] { c.blockExpertsPerToken(4); });
    expectThrowsEqual(deepSeekV41Configuration("block 4 is outside 0..<4"), [&] { c.compressionRatio(4); });
}

TEST(DeepSeekV41Config, FilesAreReadInferenceFirst) {
    TemporaryFolder folder;
    // The folder is empty, so both files are missing and the error shows which is opened first. It
    // is a FileError, passed on without being wrapped in a DeepSeekV41Error.
    expectThrowsEqual(FileError::fromErrno("open", folder.file("inference-config.json"), ENOENT),
                      [&] { DeepSeekV41Config::fromDirectory(folder.path()); });
    // A valid document is written, so the test holds whether the first file is decoded before or
    // after the second is opened.
    writeTextFile(folder.file("inference-config.json"), minimalInference().dump());
    expectThrowsEqual(FileError::fromErrno("open", folder.file("config.json"), ENOENT),
                      [&] { DeepSeekV41Config::fromDirectory(folder.path()); });
    writeTextFile(folder.file("config.json"), agreeingConfig(minimalInference()).dump());
    EXPECT_EQ(DeepSeekV41Config::fromDirectory(folder.path()), loadV41(unchanged));
}

TEST(DeepSeekV41AttentionMode, RawValues) {
    EXPECT_EQ(attentionModeFromRawValue("window-only"), DeepSeekV41AttentionMode::windowOnly);
    EXPECT_EQ(attentionModeFromRawValue("reuse"), DeepSeekV41AttentionMode::reuse);
    // The C++ enumerator spelling is not a raw value, and matching is case-sensitive; an unknown
    // text gives no value instead of a fallback.
    EXPECT_EQ(attentionModeFromRawValue("windowOnly"), std::nullopt);
    EXPECT_EQ(attentionModeFromRawValue("Full"), std::nullopt);
    EXPECT_EQ(rawValue(DeepSeekV41AttentionMode::reindex), "reindex");
}

TEST(DeepSeekV41Error, DescriptionsArePrefixedByCase) {
    EXPECT_STREQ(disagreement("x").what(), "DeepSeek V4.1 configuration files disagree: x");
    EXPECT_STREQ(engram("x").what(), "invalid DeepSeek V4.1 engram artifact: x");
    EXPECT_STREQ(DeepSeekV41Error(DeepSeekV41Error::Artifact{"x"}).what(), "invalid DeepSeek V4.1 unit artifact: x");
    EXPECT_STREQ(DeepSeekV41Error(DeepSeekV41Error::Experts{"x"}).what(), "invalid DeepSeek V4.1 expert artifact: x");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Setting every size from the i-th on to zero reports the i-th: the checks run in this order.
TEST(DeepSeekV41Config, PositiveSizesAreCheckedInOrder) {
    // The order of this list is what the test checks: it must match the order of the loader's size
    // checks, so a new size goes in at the position where the loader checks it.
    // max_position_embeddings is left out because it is edited in config.json and is checked after
    // all of these.
    const std::vector<std::string> inferenceKeys = {
        "dim",
        "vocab_size",
        "n_layers",
        "n_heads",
        "head_dim",
        "rope_head_dim",
        "q_lora_rank",
        "o_groups",
        "o_lora_rank",
        "window_size",
        "index_n_heads",
        "index_head_dim",
        "index_topk",
        "candidate_topk_blocks",
        "candidate_block_size",
        "n_routed_experts",
        "n_activated_experts",
        "moe_inter_dim",
        "hc_mult",
        "hc_sinkhorn_iters",
        "original_seq_len",
        "beta_fast",
        "beta_slow",
        "engram_max_ngram_size",
        "engram_vocab_size",
        "engram_compressed_vocab_size",
        "engram_n_heads",
        "engram_head_dim",
        "dspark_block_size",
        "dspark_markov_rank",
        "vision_n_layers",
        "vision_dim",
        "vision_n_heads",
        "vision_inter_dim",
        "vision_patch_size",
        "vision_downsample_ratio",
        "vision_max_n_token",
        "vision_min_pixels",
    };
    // The bound is inclusive: in the last pass no inference key is changed, and
    // max_position_embeddings is the one size left to be reported.
    for (std::size_t first = 0; first <= inferenceKeys.size(); ++first) {
        const auto zeroFrom = [&](json& i) {
            // The first key gets -3 and the later ones 0, so the value in the message also shows
            // which key was read. For first = 1, dim stays valid, vocab_size is -3 and the keys
            // from n_layers on are 0, and the error must be "vocab_size must be positive, got -3".
            for (std::size_t k = first; k < inferenceKeys.size(); ++k) i[inferenceKeys[k]] = k == first ? -3 : 0;
        };
        // Set in every pass; being checked last, it stays unreported while an inference size is
        // wrong.
        const auto zeroPositions = [](json& c) { c["text_config"]["max_position_embeddings"] = 0; };
        const std::string key = first < inferenceKeys.size() ? inferenceKeys[first] : "max_position_embeddings";
        const std::string value = first < inferenceKeys.size() ? "-3" : "0";
        expectThrowsEqual(deepSeekV41Configuration(key + " must be positive, got " + value),
                          [&] { loadV41(zeroFrom, zeroPositions); });
    }
}

}  // namespace
}  // namespace corvane
