/*
 * Checks which config documents the loader accepts, which it refuses, and with which exact error.
 * The tests build on one small valid document, edit a JSON copy and send it through loadV4, so an
 * outcome can be traced to that edit. Rules with many variants sit in tables of named cases that
 * feed parameterized tests; the remaining tests cover layer queries, file reading and error texts.
 * Expected errors are compared by kind and by text, so rewording a message or reordering the
 * loader's checks makes cases here fail.
 */
#include "model-config/deepseek/DeepSeekV4Config.hpp"

#include <functional>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/testing/ConfigDocuments.hpp"
#include "model-config/tests/ConfigTestSupport.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using nlohmann::json;

using configtesting::minimalV4Document;

// Serializes the edited document first, so the loader gets JSON text and its parser is exercised
// along with its rules. Edits therefore have to survive dump(): -0.0 keeps its sign and 64.0 stays
// a float in the text.
DeepSeekV4Config loadV4(const json& document) { return DeepSeekV4Config::load(document.dump()); }

TEST(DeepSeekV4Config, MinimalDocumentLoadsEveryField) {
    json document = minimalV4Document();
    // The nested braces build an object holding one pair. The key is unknown to the loader and
    // must be ignored, not refused.
    document["an_unknown_key"] = {{"anything", true}};
    const DeepSeekV4Config c = loadV4(document);
    EXPECT_EQ(c.modelType, "deepseek_v4");
    EXPECT_EQ(c.architecture, "DeepseekV4ForCausalLM");
    EXPECT_EQ(c.hiddenSize, 64);
    EXPECT_EQ(c.numberOfLayers, 3);
    EXPECT_EQ(c.numberOfKeyValueHeads, 1);
    EXPECT_EQ(c.indexHeadCount, 8);
    EXPECT_EQ(c.sharedExpertCount, 1);
    EXPECT_EQ(c.compressionRatios, (std::vector<std::int64_t>{0, 4, 128}));
    // The f suffix matters for values with no exact binary form: 1e-6 as a double differs from the
    // same number narrowed to float, so an unsuffixed literal would not compare equal.
    EXPECT_EQ(c.compressionRopeTheta, 160000.0f);
    EXPECT_EQ(c.hyperConnectionEpsilon, 1e-6f);
    EXPECT_EQ(c.ropeFactor, 16.0f);
    EXPECT_EQ(c.ropeOriginalLength, 1024);
    EXPECT_EQ(c.ropeBetaFast, 32);
    EXPECT_EQ(c.ropeBetaSlow, 1);
    EXPECT_FALSE(c.tiesWordEmbeddings);
    EXPECT_EQ(c.quantizedWeightFormat, "e4m3");
    EXPECT_EQ(c.quantizedScaleFormat, "ue8m0");
    EXPECT_EQ(c.quantizedWeightBlock, (std::vector<std::int64_t>{128, 128}));
    EXPECT_EQ(c.nonRotaryHeadDimension(), 24);
    // Loads the document again without the unknown key. Equality shows that the extra key left no
    // trace in the config.
    EXPECT_EQ(c, loadV4(minimalV4Document()));
}

// One refusal: an edit applied to a valid document and the error it must cause. The name becomes
// part of the test's name, so it has to be unique within its table and use only characters that
// GoogleTest allows there.
struct DeepSeekV4RefusalCase {
    std::string name;
    std::function<void(json&)> change;
    DeepSeekV4Error expected;
};
// GoogleTest finds this through the type's namespace and prints the case name on failure; without
// it the parameter would be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const DeepSeekV4RefusalCase& c) { return out << c.name; }

// These two helpers fix the error kind, so a table row shows whether a document counts as
// malformed (configuration) or as well formed but not implemented (unsupported).
DeepSeekV4Error deepSeekV4Configuration(std::string message) {
    return DeepSeekV4Error::configuration(std::move(message));
}
DeepSeekV4Error deepSeekV4Unsupported(std::string message) {
    return DeepSeekV4Error::unsupportedArchitecture(std::move(message));
}

class DeepSeekV4Refusals : public ::testing::TestWithParam<DeepSeekV4RefusalCase> {};

// Each run takes a new document, so edits cannot leak between cases. An edit that breaks several
// rules at once pins which of them is reported first.
TEST_P(DeepSeekV4Refusals, FirstFailingRuleIsReportedWithItsText) {
    json document = minimalV4Document();
    GetParam().change(document);
    expectThrowsEqual(GetParam().expected, [&] { loadV4(document); });
}

// Has to stand above the instantiation below, which reads it during static initialization in
// source order. Some values sit just past a limit: index_topk 4097 and original positions 4097 are
// one too many, and num_experts_per_tok 9 exceeds the routed experts. Token id 100 fails because
// ids run from 0 to 99 in a vocabulary of 100. 1e39 is finite as a double but beyond the float
// maximum of about 3.4e38. The "must be finite" refusal also answers swiglu_limit -1 and
// rms_norm_eps 0.
const DeepSeekV4RefusalCase deepSeekV4RefusalCases[] = {
    {"NotJSON", [](json& d) { d = "not an object"; },
     deepSeekV4Configuration("config.json could not be decoded: $: expected object")},
    {"MissingKeyEvenIfIrrelevant", [](json& d) { d.erase("attention_dropout"); },
     deepSeekV4Configuration("config.json could not be decoded: $.attention_dropout: missing")},
    {"NullInARequiredKey", [](json& d) { d["hidden_size"] = nullptr; },
     deepSeekV4Configuration("config.json could not be decoded: $.hidden_size: expected integer")},
    {"FractionalInteger", [](json& d) { d["vocab_size"] = 10.5; },
     deepSeekV4Configuration("config.json could not be decoded: $.vocab_size: expected integer")},
    {"MissingNestedKey", [](json& d) { d["rope_scaling"].erase("type"); },
     deepSeekV4Configuration("config.json could not be decoded: $.rope_scaling.type: missing")},
    {"AnotherToolsFormat",
     [](json& d) {
         // Two required keys go missing here, yet the expected error names torch_dtype, so that
         // key must be decoded before quantization_config. The added dtype and rope_parameters do
         // not stand in for the expected names.
         d.erase("torch_dtype");
         d.erase("quantization_config");
         d["dtype"] = "bfloat16";
         d["rope_parameters"] = d["rope_scaling"];
     },
     deepSeekV4Configuration("config.json could not be decoded: $.torch_dtype: missing")},
    {"ModelType", [](json& d) { d["model_type"] = "deepseek_v3"; },
     deepSeekV4Unsupported("model_type 'deepseek_v3' is not 'deepseek_v4'")},
    {"ArchitectureTwice",
     [](json& d) {
         // Naming the right architecture twice is still refused: the list must hold exactly one
         // entry, so searching it for the name would not be enough.
         d["architectures"] = {"DeepseekV4ForCausalLM", "DeepseekV4ForCausalLM"};
     },
     deepSeekV4Unsupported(
         R"(architectures ["DeepseekV4ForCausalLM", "DeepseekV4ForCausalLM"] do not name DeepseekV4ForCausalLM)")},
    {"ArchitecturesEmpty", [](json& d) { d["architectures"] = json::array(); },
     deepSeekV4Unsupported("architectures [] do not name DeepseekV4ForCausalLM")},
    {"ArchitectureWithQuote", [](json& d) { d["architectures"] = {"A\"B"}; },
     deepSeekV4Unsupported(R"(architectures ["A\"B"] do not name DeepseekV4ForCausalLM)")},
    {"HiddenAct", [](json& d) { d["hidden_act"] = "gelu"; }, deepSeekV4Unsupported("hidden_act 'gelu' is not silu")},
    {"AttentionBias", [](json& d) { d["attention_bias"] = true; },
     deepSeekV4Unsupported("attention bias or nonzero attention dropout is not implemented")},
    {"AttentionDropout", [](json& d) { d["attention_dropout"] = 0.1; },
     deepSeekV4Unsupported("attention bias or nonzero attention dropout is not implemented")},
    {"TorchDType", [](json& d) { d["torch_dtype"] = "float16"; },
     deepSeekV4Unsupported("torch_dtype 'float16' is not bfloat16")},
    {"UseCache", [](json& d) { d["use_cache"] = false; },
     deepSeekV4Unsupported("use_cache is false; the product decoder requires incremental cache semantics")},
    {"TiedEmbeddings", [](json& d) { d["tie_word_embeddings"] = true; },
     deepSeekV4Unsupported("tie_word_embeddings is true; the artifact carries a distinct output head")},
    {"ScoringFunction", [](json& d) { d["scoring_func"] = "sigmoid"; },
     deepSeekV4Unsupported("routing requires scoring_func sqrtsoftplus and topk_method noaux_tc")},
    {"TopKMethod", [](json& d) { d["topk_method"] = "greedy"; },
     deepSeekV4Unsupported("routing requires scoring_func sqrtsoftplus and topk_method noaux_tc")},
    {"ExpertDType", [](json& d) { d["expert_dtype"] = "fp8"; }, deepSeekV4Unsupported("expert_dtype 'fp8' is not fp4")},
    {"QuantizationBlock",
     [](json& d) {
         // The first two entries are right and the third is surplus, so a comparison of the
         // leading pair alone would wrongly let this through.
         d["quantization_config"]["weight_block_size"] = {128, 128, 1};
     },
     deepSeekV4Unsupported("the non-expert quantization is not dynamic e4m3/ue8m0 block-FP8 [128, 128]")},
    {"QuantizationFormat", [](json& d) { d["quantization_config"]["fmt"] = "e5m2"; },
     deepSeekV4Unsupported("the non-expert quantization is not dynamic e4m3/ue8m0 block-FP8 [128, 128]")},
    {"RopeType", [](json& d) { d["rope_scaling"]["type"] = "Linear"; },
     deepSeekV4Unsupported("rope_scaling.type 'Linear' is not yarn")},
    {"HiddenSizeZero", [](json& d) { d["hidden_size"] = 0; },
     deepSeekV4Configuration("hidden_size must be positive, got 0")},
    {"KeyValueHeadsZero", [](json& d) { d["num_key_value_heads"] = 0; },
     deepSeekV4Configuration("num_key_value_heads must be positive, got 0")},
    {"BetaSlowNegative", [](json& d) { d["rope_scaling"]["beta_slow"] = -1; },
     deepSeekV4Configuration("rope_scaling.beta_slow must be positive, got -1")},
    {"PositionsLastInOrder",
     [](json& d) {
         // With both position counts at zero, the error names the original count. This pins that
         // max_position_embeddings is checked after it.
         d["max_position_embeddings"] = 0;
         d["rope_scaling"]["original_max_position_embeddings"] = 0;
     },
     deepSeekV4Configuration("rope_scaling.original_max_position_embeddings must be positive, got 0")},
    {"HashLayersAboveLayers", [](json& d) { d["num_hash_layers"] = 4; },
     deepSeekV4Configuration("num_hash_layers 4 is outside 0...3")},
    {"HashLayersNegative", [](json& d) { d["num_hash_layers"] = -1; },
     deepSeekV4Configuration("num_hash_layers -1 is outside 0...3")},
    {"MTPNegative", [](json& d) { d["num_nextn_predict_layers"] = -1; },
     deepSeekV4Configuration("num_nextn_predict_layers cannot be negative")},
    {"TooFewRatios",
     [](json& d) {
         // Both ratios are valid, so the length is what fails: 2 entries for 3 layers.
         d["compress_ratios"] = {0, 4};
     },
     deepSeekV4Configuration("compress_ratios has 2 entries; num_hidden_layers requires at least 3")},
    {"StrayRatioPastTheLayers",
     [](json& d) {
         // The fourth entry belongs to no layer, since the model has 3, but its value is still
         // checked. Surplus entries are allowed only when they are 0, 4 or 128.
         d["compress_ratios"] = {0, 4, 128, 2};
     },
     deepSeekV4Unsupported("compress_ratios contains a value other than 0, 4, or 128")},
    {"RopeNotSmaller", [](json& d) { d["qk_rope_head_dim"] = 32; },
     deepSeekV4Configuration("qk_rope_head_dim must be smaller than head_dim")},
    {"GroupsAboveHeads", [](json& d) { d["o_groups"] = 16; },
     deepSeekV4Configuration("num_attention_heads is not divisible by o_groups")},
    {"GroupsNotDividing", [](json& d) { d["o_groups"] = 3; },
     deepSeekV4Configuration("num_attention_heads is not divisible by o_groups")},
    {"IndexHeads", [](json& d) { d["index_n_heads"] = 4; },
     deepSeekV4Unsupported("index_n_heads must equal num_attention_heads")},
    {"IndexTopK", [](json& d) { d["index_topk"] = 4097; },
     deepSeekV4Configuration("index_topk exceeds max_position_embeddings")},
    {"ExpertsPerToken", [](json& d) { d["num_experts_per_tok"] = 9; },
     deepSeekV4Configuration("num_experts_per_tok exceeds n_routed_experts")},
    {"SharedExperts", [](json& d) { d["n_shared_experts"] = 2; },
     deepSeekV4Unsupported("n_shared_experts 2; this adapter implements exactly one")},
    {"KeyValueHeads", [](json& d) { d["num_key_value_heads"] = 2; },
     deepSeekV4Unsupported("num_key_value_heads 2; compressed MQA requires one")},
    {"SwiGLUNegative", [](json& d) { d["swiglu_limit"] = -1; },
     deepSeekV4Configuration("normalization, hyper-connection, routing, SwiGLU, and rope scalars must be finite")},
    {"NormEpsZero", [](json& d) { d["rms_norm_eps"] = 0; },
     deepSeekV4Configuration("normalization, hyper-connection, routing, SwiGLU, and rope scalars must be finite")},
    {"RopeFactorBeyondFloat", [](json& d) { d["rope_scaling"]["factor"] = 1e39; },
     deepSeekV4Configuration("normalization, hyper-connection, routing, SwiGLU, and rope scalars must be finite")},
    {"BetaOrder", [](json& d) { d["rope_scaling"]["beta_fast"] = 0.0; },
     deepSeekV4Configuration("rope_scaling.beta_fast must be positive, got 0")},
    {"BetaFastBelowSlow", [](json& d) { d["rope_scaling"]["beta_slow"] = 33; },
     deepSeekV4Configuration("rope_scaling.beta_fast must not be smaller than beta_slow")},
    {"OriginalPositions", [](json& d) { d["rope_scaling"]["original_max_position_embeddings"] = 4097; },
     deepSeekV4Configuration("rope_scaling.original_max_position_embeddings exceeds max_position_embeddings")},
    {"SameBosAndEos", [](json& d) { d["eos_token_id"] = 0; },
     deepSeekV4Configuration("bos_token_id and eos_token_id must be distinct ids inside the vocabulary")},
    {"EosAtVocabularySize", [](json& d) { d["eos_token_id"] = 100; },
     deepSeekV4Configuration("bos_token_id and eos_token_id must be distinct ids inside the vocabulary")},
};

// The lambda turns the case name into the test suffix, giving
// Rules/DeepSeekV4Refusals.FirstFailingRuleIsReportedWithItsText/NotJSON in place of a bare index.
// Adding a row to the table is enough to add a test.
INSTANTIATE_TEST_SUITE_P(Rules, DeepSeekV4Refusals, ::testing::ValuesIn(deepSeekV4RefusalCases),
                         [](const auto& info) { return info.param.name; });

// Counterpart of the refusal case for edits that must still load, hence no expected error.
struct DeepSeekV4AcceptedCase {
    std::string name;
    std::function<void(json&)> change;
};
std::ostream& operator<<(std::ostream& out, const DeepSeekV4AcceptedCase& c) { return out << c.name; }

class DeepSeekV4Accepted : public ::testing::TestWithParam<DeepSeekV4AcceptedCase> {};

// Checks only that loading does not throw; the resulting field values are not compared.
TEST_P(DeepSeekV4Accepted, BorderlineValuesPass) {
    json document = minimalV4Document();
    GetParam().change(document);
    EXPECT_NO_THROW(loadV4(document));
}

// Values at the edge of a rule. Negative zero equals zero, so it is neither a nonzero dropout nor
// a negative limit. 1e-45 narrows to the smallest positive float, not to zero, so it still counts
// as positive. The float 64.0 is whole and passes as an integer, unlike 10.5 in the refusals.
// Hashing 3 of 3 layers shows that the upper bound is inclusive, and YARN shows that the rope type
// is matched without regard to case.
const DeepSeekV4AcceptedCase deepSeekV4AcceptedCases[] = {
    {"NegativeZeroDropout", [](json& d) { d["attention_dropout"] = -0.0; }},
    {"YarnInCapitals", [](json& d) { d["rope_scaling"]["type"] = "YARN"; }},
    {"EveryLayerHashed", [](json& d) { d["num_hash_layers"] = 3; }},
    {"ExtraValidRatios",
     [](json& d) {
         // Five entries for 3 layers: a longer list is fine as long as the surplus values are
         // valid ratios too.
         d["compress_ratios"] = {0, 4, 128, 4, 0};
     }},
    {"SwiGLUZero", [](json& d) { d["swiglu_limit"] = 0; }},
    {"SwiGLUNegativeZero", [](json& d) { d["swiglu_limit"] = -0.0; }},
    {"SubnormalEpsilon", [](json& d) { d["rms_norm_eps"] = 1e-45; }},
    {"WholeFloatInteger", [](json& d) { d["hidden_size"] = 64.0; }},
    {"NormTopKFalse", [](json& d) { d["norm_topk_prob"] = false; }},
};

INSTANTIATE_TEST_SUITE_P(Borderlines, DeepSeekV4Accepted, ::testing::ValuesIn(deepSeekV4AcceptedCases),
                         [](const auto& info) { return info.param.name; });

// Takes the keys from the document itself, so a key added to the minimal document is covered here
// without further work and must be required by the loader.
TEST(DeepSeekV4Config, EveryKeyIsRequired) {
    const json document = minimalV4Document();
    for (const auto& [key, value] : document.items()) {
        // Erasing from a copy keeps the iteration over the original valid and leaves exactly one
        // key missing, so the result does not depend on the decoding order.
        json missing = document;
        missing.erase(key);
        expectThrowsEqual(deepSeekV4Configuration("config.json could not be decoded: $." + key + ": missing"),
                          [&] { loadV4(missing); });
        // Only objects have keys of their own to remove. Arrays such as compress_ratios are done
        // once the outer key has been tested.
        if (!value.is_object()) continue;
        for (const auto& [nestedKey, nestedValue] : value.items()) {
            // Starts from the full document, not from the copy above, which has already lost the
            // outer key. The expected path then names both levels, as in $.rope_scaling.type.
            json nestedMissing = document;
            nestedMissing[key].erase(nestedKey);
            expectThrowsEqual(
                deepSeekV4Configuration("config.json could not be decoded: $." + key + "." + nestedKey + ": missing"),
                [&] { loadV4(nestedMissing); });
        }
    }
}

TEST(DeepSeekV4Config, LayerQueriesAreBoundedByTheLayerCount) {
    json document = minimalV4Document();
    // The list has a fourth ratio while the model has 3 layers. Layer 3 must be refused although
    // an entry exists for it, so the bound is the layer count and not the list length.
    document["compress_ratios"] = {0, 4, 128, 4};
    const DeepSeekV4Config c = loadV4(document);
    EXPECT_EQ(c.compressionRatio(0), 0);
    EXPECT_EQ(c.compressionRatio(2), 128);
    expectThrowsEqual(deepSeekV4Configuration("layer 3 is outside 0..<3"), [&] { c.compressionRatio(3); });
    expectThrowsEqual(deepSeekV4Configuration("layer -1 is outside 0..<3"), [&] { c.compressionRatio(-1); });
    EXPECT_TRUE(c.isHashLayer(0));
    EXPECT_FALSE(c.isHashLayer(1));
    // A negative layer is answered with false here, whereas compressionRatio throws for the same
    // index.
    EXPECT_FALSE(c.isHashLayer(-1));
}

// An absent file has to surface as FileError, so callers can tell an unreadable file from a
// document that was read and refused.
TEST(DeepSeekV4Config, FromFileReadsTheDocumentOrPassesTheFileErrorOn) {
    TemporaryFolder folder;
    writeTextFile(folder.file("config.json"), minimalV4Document().dump());
    EXPECT_EQ(DeepSeekV4Config::fromFile(folder.file("config.json")).vocabularySize, 100);
    EXPECT_THROW(DeepSeekV4Config::fromFile(folder.file("absent.json")), FileError);
}

// The same payload "x" is used throughout, so the texts differ only by the prefix that each case
// adds.
TEST(DeepSeekV4Error, DescriptionsArePrefixedByCase) {
    EXPECT_STREQ(DeepSeekV4Error(DeepSeekV4Error::Routing{"x"}).what(), "invalid DeepSeek V4 routing input: x");
    EXPECT_STREQ(DeepSeekV4Error(DeepSeekV4Error::HyperConnection{"x"}).what(),
                 "invalid DeepSeek V4 hyper-connection input: x");
    EXPECT_STREQ(DeepSeekV4Error(DeepSeekV4Error::Indexing{"x"}).what(), "invalid DeepSeek V4 index input: x");
    EXPECT_STREQ(DeepSeekV4Error(DeepSeekV4Error::Experts{"x"}).what(), "invalid DeepSeek V4 expert artifact: x");
    // Equality looks at kind and text together: the same text under another kind is unequal. The
    // refusal tables depend on this to tell the two kinds apart.
    EXPECT_EQ(DeepSeekV4Error::configuration("a"), DeepSeekV4Error::configuration("a"));
    EXPECT_FALSE(DeepSeekV4Error::configuration("a") == DeepSeekV4Error::unsupportedArchitecture("a"));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Setting every size from the i-th on to zero reports the i-th: the checks run in this order.
TEST(DeepSeekV4Config, PositiveSizesAreCheckedInOrder) {
    // The order of this list is the order of the loader's checks, so a new size belongs at the
    // position where it is checked. A dot marks a key inside a nested object.
    const std::vector<std::string> keys = {"hidden_size",
                                           "vocab_size",
                                           "num_hidden_layers",
                                           "num_attention_heads",
                                           "num_key_value_heads",
                                           "head_dim",
                                           "q_lora_rank",
                                           "qk_rope_head_dim",
                                           "o_groups",
                                           "o_lora_rank",
                                           "sliding_window",
                                           "index_n_heads",
                                           "index_head_dim",
                                           "index_topk",
                                           "n_routed_experts",
                                           "num_experts_per_tok",
                                           "n_shared_experts",
                                           "moe_intermediate_size",
                                           "hc_mult",
                                           "hc_sinkhorn_iters",
                                           "rope_scaling.original_max_position_embeddings",
                                           "rope_scaling.beta_fast",
                                           "rope_scaling.beta_slow",
                                           "max_position_embeddings"};
    // With first = 1, hidden_size stays valid, vocab_size becomes -3 and every later size 0, so
    // the error must name vocab_size with -3. The last round also shows that these checks precede
    // the rules comparing sizes: max_position_embeddings -3 is reported as not positive, not as
    // smaller than index_topk.
    for (std::size_t first = 0; first < keys.size(); ++first) {
        json document = minimalV4Document();
        for (std::size_t i = first; i < keys.size(); ++i) {
            const auto dot = keys[i].find('.');
            // Must be a reference, or the assignment below would change a copy.
            // "rope_scaling.beta_fast" is split at the dot into the outer and the inner key.
            // Indexing inserts a key that does not exist, so a misspelt name shows up as a failed
            // expectation, not as a lookup error.
            json& slot = dot == std::string::npos ? document[keys[i]]
                                                  : document[keys[i].substr(0, dot)][keys[i].substr(dot + 1)];
            // The distinct value -3 marks the size that should be reported; a later size checked
            // too early would give "got 0".
            slot = i == first ? -3 : 0;
        }
        expectThrowsEqual(DeepSeekV4Error::configuration(keys[first] + " must be positive, got -3"),
                          [&] { loadV4(document); });
    }
}

}  // namespace
}  // namespace corvane
