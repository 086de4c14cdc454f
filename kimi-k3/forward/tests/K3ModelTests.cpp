/*
 * Checks the K3 forward pass against a float64 reference and against itself, then checks its
 * calls, failures, captures and token choice. Most tests follow one path: make a four-layer
 * config, seed a model from it, build a K3Model over the seeded source and backend, run a prompt,
 * and compare logits, state sizes or the source's call log. The config has to be changed before
 * seeding, because the weights drawn depend on it. The K3Model works on the seeded source and
 * backend themselves, so a test can inject failures or remove weights there and read the log
 * afterwards.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "experts/testing/ArrayValues.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/testing/K3ActivationCapture.hpp"
#include "kimi-k3/forward/testing/K3GreedyGeneration.hpp"
#include "kimi-k3/forward/tests/K3ModelFixture.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

using testing::hostValues;

// Four layers: KDA, MLA, KDA, MLA; the first dense, the rest MoE; blocks of two.
TinyK3Config fourLayerConfig() {
    TinyK3Config config = testing::smallK3Config();
    // These lists number layers from one, while the model, the source and the error messages count
    // from zero: entry 2 of the full-attention list is layer 1 in the tests below.
    config.kdaLayers = {1, 3};
    config.fullAttentionLayers = {2, 4};
    return config;
}

const std::vector<std::int64_t> prompt{3, 17, 42, 8, 61};

// Each float converts to double exactly, so widening adds no error and even an exact comparison of
// widened values is sound.
std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// A named change to the base config. The lambdas capture nothing, which is what lets them convert
// to the plain function pointer.
struct VariantCase {
    const char* name;
    void (*apply)(TinyK3Config&);
    friend std::ostream& operator<<(std::ostream& out, const VariantCase& c) { return out << c.name; }
};

class ModelAgainstReference : public ::testing::TestWithParam<VariantCase> {};

// Asking for 8 steps gives 9 captures, the prompt's own and one per decoded token. The reference
// keeps its own state across the loop, so it too sees the prompt once and then single tokens.
// Logits and routing margins may differ by 1e-4, but the greedy token and the routed expert ids
// must match exactly.
TEST_P(ModelAgainstReference, PromptAndDecodeStepsMatchTheFloat64Model) {
    TinyK3Config config = fourLayerConfig();
    GetParam().apply(config);
    testing::SeededK3Model seeded = testing::seededK3Model(config, 7);
    K3Model model(config, seeded.source, seeded.backend);
    const auto [captures, greedy] = generateGreedy(model, prompt, 8);
    ASSERT_EQ(captures.size(), 9u);
    ASSERT_EQ(greedy.size(), 9u);

    k3reference::ModelState state;
    std::vector<std::int64_t> ids = prompt;
    for (std::size_t step = 0; step < captures.size(); ++step) {
        const auto expected = k3reference::forward(ids, seeded.reference, seeded.settings, state);
        const std::string what = "step " + std::to_string(step);
        testing::expectClose(widened(captures[step].logits), expected.logits, 1e-4, what);
        EXPECT_EQ(greedy[step], expected.greedyTokenId) << what;
        EXPECT_EQ(captures[step].routerTopKIds, expected.routedIds) << what;
        EXPECT_NEAR(captures[step].minimumRelativeRoutingMargin, expected.minimumRoutingMargin, 1e-4) << what;
        // Feeds the token the model chose, not the reference's, so both sides continue the same
        // sequence even after a mismatch has been reported.
        ids = {greedy[step]};
    }
}

// The variants cover both ends of two settings. A block size of 0 gives the plain residual and 1
// the shortest blocks. With firstKDenseReplace at 0 all four layers are MoE, and at 4 none is. The
// other changes switch off optional steps or set a gate bound.
INSTANTIATE_TEST_SUITE_P(Variants, ModelAgainstReference,
                         ::testing::Values(VariantCase{"blocksOfTwo", [](TinyK3Config&) {}},
                                           VariantCase{"plainResidual",
                                                       [](TinyK3Config& c) { c.attnResBlockSize = 0; }},
                                           VariantCase{"everyLayerMoEWithoutNormOrRenormalisation",
                                                       [](TinyK3Config& c) {
                                                           c.firstKDenseReplace = 0;
                                                           c.latentMoEUseNorm = false;
                                                           c.moeRenormalize = false;
                                                       }},
                                           VariantCase{"gateLowerBoundNoOutputGateNoLinearBeta",
                                                       [](TinyK3Config& c) {
                                                           c.kdaGateLowerBound = -5.0f;
                                                           c.mlaUseOutputGate = false;
                                                           c.situLinearBeta.reset();
                                                       }},
                                           VariantCase{"blocksOfOneAndNoMoE",
                                                       [](TinyK3Config& c) {
                                                           c.attnResBlockSize = 1;
                                                           c.firstKDenseReplace = 4;
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each step reruns the whole sequence so far from an empty state and must give the logits that the
// cached state gave: 5 tokens at step 0, 6 at step 1 and so on. A fault in the carried state would
// show here even if the reference shared it.
TEST(ModelInvariants, PrefillAndDecodeEqualRerunningTheWholeSequence) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 11);
    K3Model model(config, seeded.source, seeded.backend);
    const auto [captures, greedy] = generateGreedy(model, prompt, 4);
    std::vector<std::int64_t> sequence = prompt;
    for (std::size_t step = 0; step < captures.size(); ++step) {
        TinyK3State fresh;
        const TinyK3Capture whole = model.forward(sequence, fresh);
        testing::expectClose(widened(whole.logits), widened(captures[step].logits), 1e-4,
                             "step " + std::to_string(step));
        EXPECT_EQ(whole.greedyTokenId, greedy[step]);
        sequence.push_back(greedy[step]);
    }
}

// Runs the same model twice with only the flag changed in between, so the weights and the prompt
// are equal and a difference can come only from the MLA path. The bound of 1e-5 is tighter than
// the one against the reference.
TEST(ModelInvariants, ExpandedMLAEqualsAbsorbed) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 13);
    K3Model model(config, seeded.source, seeded.backend);
    const auto absorbed = generateGreedy(model, prompt, 3);
    model.useExpandedMLAReferenceForTesting = true;
    const auto expanded = generateGreedy(model, prompt, 3);
    EXPECT_EQ(absorbed.second, expanded.second);
    for (std::size_t step = 0; step < absorbed.first.size(); ++step) {
        testing::expectClose(widened(expanded.first[step].logits), widened(absorbed.first[step].logits), 1e-5,
                             "step " + std::to_string(step));
    }
}

// With a vocabulary of 64, the four sizes cut the head into 64, 10, 8 and 1 chunks. The comparison
// with the single chunk is exact, with no tolerance, so a change that makes a logit depend on its
// chunk's size fails here.
TEST(ModelInvariants, TheLogitChunkSizeLeavesTheLogitsUnchanged) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 17);
    K3Model model(config, seeded.source, seeded.backend);
    std::vector<std::vector<float>> results;
    for (const std::int64_t rows : {1, 7, 8, 16384}) {
        model.logitChunkRows = rows;
        TinyK3State state;
        results.push_back(model.forward(prompt, state).logits);
        ASSERT_EQ(results.back().size(), static_cast<std::size_t>(config.vocabSize));
    }
    EXPECT_EQ(results[0], results[3]);
    EXPECT_EQ(results[1], results[3]);
    EXPECT_EQ(results[2], results[3]);
    // Clears what the forwards logged, so that the list holds only the head reads of the direct
    // call below. Nine chunks of 7 rows cover rows 0 to 62, and the last is cut to the one row
    // left.
    seeded.source.calls.clear();
    model.logitChunkRows = 7;
    EXPECT_EQ(
        model.logits(tensor::array(std::vector<float>(32, 0.5f).data(), tensor::Shape{1, 32}, tensor::float32)).size(),
        64u);
    const std::vector<std::string> chunks{"lmHeadRows 0 7",  "lmHeadRows 7 7",  "lmHeadRows 14 7", "lmHeadRows 21 7",
                                          "lmHeadRows 28 7", "lmHeadRows 35 7", "lmHeadRows 42 7", "lmHeadRows 49 7",
                                          "lmHeadRows 56 7", "lmHeadRows 63 1"};
    EXPECT_EQ(seeded.source.calls, chunks);
}

TEST(ModelBlocks, BlocksCloseAtLayersZeroAndTwo) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 19);
    K3Model model(config, seeded.source, seeded.backend);
    TinyK3State state;
    const TinyK3Capture capture = model.forward(prompt, state);
    // Layer 0: no mix before attention, the embedding closes; then the feed-forward mix sees it.
    const std::vector<int> candidates{2, 2, 2, 2, 3, 3, 3, 3};
    // The eight mixes are one in layer 0, two in each of layers 1 to 3, and one at the output. A
    // mix sees the closed blocks plus the running sum. After layer 0 closes the embedding that
    // makes 2, which holds up to the mix before layer 2's attention. Layer 2 then closes a second
    // block, so its feed-forward mix, both of layer 3's and the output's see 3. The 5 is the
    // number of prompt tokens.
    ASSERT_EQ(capture.attnResProbabilities.size(), candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(capture.attnResProbabilities[i].shape(), (tensor::Shape{5, candidates[i]})) << i;
    }
    EXPECT_EQ(capture.layerOutputs.size(), 4u);
    EXPECT_EQ(capture.routerRelativeMargins.size(), 3u);
    EXPECT_EQ(state.kda.size(), 2u);
    EXPECT_EQ(state.mla.size(), 2u);
    EXPECT_EQ(model.lastLayerSeconds.size(), 4u);
    EXPECT_EQ(model.lastLayerReclaimSeconds.size(), 4u);
    EXPECT_EQ(model.lastLayerAttentionBarrierSeconds.size(), 4u);
}

TEST(ModelDiagnostics, WithoutDiagnosticsOnlyTheMarginsAreKept) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 23);
    K3Model model(config, seeded.source, seeded.backend);
    model.captureDiagnosticTensors = false;
    TinyK3State state;
    const TinyK3Capture capture = model.forward(prompt, state);
    EXPECT_TRUE(capture.layerOutputs.empty());
    EXPECT_TRUE(capture.attnResProbabilities.empty());
    EXPECT_TRUE(capture.routerLogits.empty());
    EXPECT_TRUE(capture.routerTopKIds.empty());
    // The margins stay available with the diagnostics off: one for each of the three MoE layers,
    // and their minimum.
    EXPECT_EQ(capture.routerRelativeMargins.size(), 3u);
    EXPECT_GT(capture.minimumRelativeRoutingMargin, 0.0);
}

TEST(ModelDiagnostics, AModelWithoutMoELayersReportsNoMargin) {
    TinyK3Config config = fourLayerConfig();
    config.firstKDenseReplace = 4;
    testing::SeededK3Model seeded = testing::seededK3Model(config, 29);
    K3Model model(config, seeded.source, seeded.backend);
    TinyK3State state;
    const TinyK3Capture capture = model.forward(prompt, state);
    // With no routing there is nothing to take a minimum of, and the capture then reports 0 and
    // not infinity or NaN.
    EXPECT_EQ(capture.minimumRelativeRoutingMargin, 0.0);
    EXPECT_TRUE(capture.routerRelativeMargins.empty());
}

// Attention weights must be released before the feed-forward weights are asked for, so that only
// one half of a layer is held at a time. The expected list also shows that layerWeights, which
// hands out a whole layer, is not used. The output score and final norm are absent because the
// source does not log those reads. The reclaimer and the completion callback each run once per
// layer.
TEST(ModelCalls, TheSourceIsAskedHalfALayerAtATime) {
    TinyK3Config config = fourLayerConfig();
    config.numHiddenLayers = 2;
    config.kdaLayers = {1};
    config.fullAttentionLayers = {2};
    testing::SeededK3Model seeded = testing::seededK3Model(config, 31);
    K3Model model(config, seeded.source, seeded.backend);
    int reclaims = 0;
    std::vector<std::int64_t> completed;
    model.layerBoundaryMemoryReclaimer = [&] { ++reclaims; };
    model.onLayerCompleted = [&](std::int64_t layer, double) { completed.push_back(layer); };
    TinyK3State state;
    model.forward({1, 2}, state);
    const std::vector<std::string> expected{
        "embeddingRows",      "attentionWeights 0", "releaseAttention 0",   "feedForwardWeights 0", "releaseLayer 0",
        "attentionWeights 1", "releaseAttention 1", "feedForwardWeights 1", "releaseLayer 1",       "lmHeadRows 0 64"};
    EXPECT_EQ(seeded.source.calls, expected);
    EXPECT_EQ(reclaims, 2);
    EXPECT_EQ(completed, (std::vector<std::int64_t>{0, 1}));
}

struct FailureCase {
    const char* name;
    bool failFeedForwardWeights;  // else the backend fails
    friend std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }
};

class ModelFailures : public ::testing::TestWithParam<FailureCase> {};

// Layer 1 fails in its feed-forward half, either when the weights are read or later, when the
// backend is asked for expert tiles. Both cases must leave the same log: layer 1 is still
// released, and neither layer 2 nor the head is reached. The reclaimer runs twice, for layer 0 and
// for the failed layer, but only layer 0 gets an entry in lastLayerSeconds.
TEST_P(ModelFailures, AFeedForwardFailureReleasesTheLayerAndStillReclaims) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 37);
    if (GetParam().failFeedForwardWeights) {
        seeded.source.failFeedForwardOf = 1;
    } else {
        seeded.backend.failOnLayer = 1;
    }
    K3Model model(config, seeded.source, seeded.backend);
    int reclaims = 0;
    model.layerBoundaryMemoryReclaimer = [&] { ++reclaims; };
    TinyK3State state;
    EXPECT_THROW(model.forward(prompt, state), std::runtime_error);
    const std::vector<std::string> expected{"embeddingRows",        "attentionWeights 0",   "releaseAttention 0",
                                            "feedForwardWeights 0", "releaseLayer 0",       "attentionWeights 1",
                                            "releaseAttention 1",   "feedForwardWeights 1", "releaseLayer 1"};
    EXPECT_EQ(seeded.source.calls, expected);
    EXPECT_EQ(reclaims, 2);
    EXPECT_EQ(model.lastLayerSeconds.size(), 1u);
    // The layers whose attention half ran keep their new state.
    EXPECT_EQ(state.kda.size(), 1u);
    // Layer 1 is the MLA layer. Its attention ran before the feed-forward failed, so its state is
    // there although the layer never completed.
    EXPECT_EQ(state.mla.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, ModelFailures,
                         ::testing::Values(FailureCase{"feedForwardWeights", true},
                                           FailureCase{"routedExperts", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An exception from the callback passes out of forward and stops it. Layers 0, 1 and 2 have their
// times, since a layer's time is stored before its callback runs; layer 3 has none because it
// never ran.
TEST(ModelFailures, ALayerCallbackErrorEndsTheForward) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 41);
    K3Model model(config, seeded.source, seeded.backend);
    model.onLayerCompleted = [](std::int64_t layer, double) {
        if (layer == 2) throw std::runtime_error("stop");
    };
    TinyK3State state;
    EXPECT_THROW(model.forward(prompt, state), std::runtime_error);
    EXPECT_EQ(model.lastLayerSeconds.size(), 3u);
}

// Removes the weights of one half after seeding, so the config still promises a layer that the
// source cannot supply. FAIL() returns from the test, so a forward that does not throw ends it
// there. An exception of another type is not caught here and also fails the test.
TEST(ModelFailures, AHalfWithoutWeightsIsRefused) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 43);
    seeded.source.layers[1].attention.mla.reset();
    seeded.source.layers[2].feedForward.moe.reset();
    K3Model model(config, seeded.source, seeded.backend);
    TinyK3State state;
    try {
        model.forward(prompt, state);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_STREQ(error.what(),
                     "config.json cannot be used as a tiny-K3 configuration: layer 1 has neither KDA nor MLA weights");
    }
    // Repairs layer 1 so that the second run gets past it and reaches layer 2. Layer 3 can stand
    // in because it is of the same kind, MLA with MoE, and its arrays have the same shapes.
    seeded.source.layers[1] = seeded.source.layers[3];
    try {
        model.forward(prompt, state);
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_STREQ(
            error.what(),
            "config.json cannot be used as a tiny-K3 configuration: layer 2 has neither an MLP nor a MoE block");
    }
}

// The model holds only a pointer to the sink, so the capture must live until the forward is done.
// The folder is declared before the capture and is therefore destroyed after it.
TEST(ModelCapture, TheSinkReceivesTheNamedTensorsOfItsLayersInOrder) {
    const TinyK3Config config = fourLayerConfig();
    testing::SeededK3Model seeded = testing::seededK3Model(config, 47);
    K3Model model(config, seeded.source, seeded.backend);
    TemporaryFolder folder;
    K3ActivationCapture capture(folder.path(), {0, 1});
    model.activationSink = &capture;
    TinyK3State state;
    const TinyK3Capture result = model.forward(prompt, state);

    std::vector<std::string> names;
    for (const auto& entry : capture.entries()) names.push_back(std::to_string(entry.layer) + " " + entry.name);
    auto from = [](std::int64_t layer, std::vector<std::string> list) {
        for (auto& name : list) name = std::to_string(layer) + " " + name;
        return list;
    };
    // Layer 0 has block_residual_out but no block_residual_in and no attn_res_pre entries: it
    // closes a block, and there is none to mix before its attention. Layer 1 is the reverse. It
    // reads the closed block and closes none, as blocks are two layers long.
    std::vector<std::string> expected = from(0, {"layer_output",
                                                 "input_hidden",
                                                 "block_residual_out",
                                                 "input_layernorm",
                                                 "kda.q_proj",
                                                 "kda.k_proj",
                                                 "kda.v_proj",
                                                 "kda.q_conv",
                                                 "kda.k_conv",
                                                 "kda.v_conv",
                                                 "kda.gate_raw",
                                                 "kda.beta_raw",
                                                 "kda.q_l2norm",
                                                 "kda.k_l2norm",
                                                 "kda.beta_sigmoid",
                                                 "kda.gate_log_decay",
                                                 "kda.recurrent_state_final",
                                                 "kda.recurrence_output",
                                                 "kda.output_gate_raw",
                                                 "kda.o_norm",
                                                 "kda.output",
                                                 "attention_output",
                                                 "prefix_sum_after_attention",
                                                 "attn_res_mlp.output",
                                                 "attn_res_mlp.probs",
                                                 "post_attention_layernorm",
                                                 "feed_output"});
    const auto layerOne = from(1, {"layer_output",
                                   "input_hidden",
                                   "block_residual_in",
                                   "attn_res_pre.output",
                                   "attn_res_pre.probs",
                                   "input_layernorm",
                                   "mla.q_lora",
                                   "mla.q_lora_norm",
                                   "mla.q_states",
                                   "mla.kv_lora_with_rope",
                                   "mla.kv_lora_norm",
                                   "mla.kv_states",
                                   "mla.query_states",
                                   "mla.key_states",
                                   "mla.value_states",
                                   "mla.attention_scores",
                                   "mla.attention_probs",
                                   "mla.attention_output",
                                   "mla.output_gate_sigmoid",
                                   "mla.output",
                                   "attention_output",
                                   "prefix_sum_after_attention",
                                   "attn_res_mlp.output",
                                   "attn_res_mlp.probs",
                                   "post_attention_layernorm",
                                   "moe.router_logits",
                                   "moe.scores_for_choice",
                                   "moe.routing_weights",
                                   "moe.routed_down_latent",
                                   "moe.expert_gate",
                                   "moe.expert_up",
                                   "moe.expert_activation",
                                   "moe.expert_outputs",
                                   "moe.routed_weighted_sum",
                                   "moe.routed_norm",
                                   "moe.routed_up",
                                   "moe.shared_expert_output",
                                   "moe.output",
                                   "feed_output"});
    expected.insert(expected.end(), layerOne.begin(), layerOne.end());
    EXPECT_EQ(names, expected);
    ASSERT_EQ(capture.identifiers().count("layer01.moe.selected_expert_ids"), 1u);
    // The index is 0 although the layer is 1: routerTopKIds has entries for MoE layers only, and
    // layer 0 is dense.
    EXPECT_EQ(capture.identifiers().at("layer01.moe.selected_expert_ids"), result.routerTopKIds.at(0));

    // The layer output file holds the float32 values of the hidden block after layer 0.
    const std::string bytes = readWholeFile(folder.path() + "/layer00.layer_output.npy", testFileCap);
    const std::vector<double> hidden = hostValues(result.layerOutputs.at(0));
    // The file is a 128-byte header followed by 4 bytes per value. Five tokens at hidden size 32
    // make 160 values, so 768 bytes in all. The values are copied out with memcpy because a char
    // buffer need not be aligned for float.
    ASSERT_EQ(bytes.size(), 128 + 4 * hidden.size());
    std::vector<float> stored(hidden.size());
    std::memcpy(stored.data(), bytes.data() + 128, 4 * stored.size());
    EXPECT_EQ(widened(stored), hidden);
}

struct GreedyCase {
    const char* name;
    std::vector<float> logits;
    std::int64_t expected;  // -1: refused
    friend std::ostream& operator<<(std::ostream& out, const GreedyCase& c) { return out << c.name; }
};

class GreedyChoice : public ::testing::TestWithParam<GreedyCase> {};

// Covers both outcomes in one body: an expected id below zero means that the choice must throw
// with this exact message. FAIL() sits inside the try because reaching it means that no exception
// came.
TEST_P(GreedyChoice, TakesTheFirstLargestFiniteOrRefuses) {
    const auto& c = GetParam();
    if (c.expected < 0) {
        try {
            K3Model::greedyChoice(c.logits);
            FAIL();
        } catch (const TinyK3Error& error) {
            EXPECT_STREQ(error.what(),
                         "config.json cannot be used as a tiny-K3 configuration: the output head produced no finite "
                         "logit");
        }
    } else {
        EXPECT_EQ(K3Model::greedyChoice(c.logits), c.expected);
    }
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Ties go to the smaller id, so {1, 3, 3} gives 1. NaN compares false with everything, so a search
// that started from the first element could never leave a leading NaN; {NaN, 1, NaN, 0.5} must
// still give 1. Plus infinity counts as the largest value, while NaN and minus infinity cannot
// win, and a list with nothing else, or an empty one, is refused.
INSTANTIATE_TEST_SUITE_P(Cases, GreedyChoice,
                         ::testing::Values(GreedyCase{"plain", {0.5f, 2.0f, -1.0f}, 1},
                                           GreedyCase{"equalLargestTakesTheSmallerId", {1.0f, 3.0f, 3.0f}, 1},
                                           GreedyCase{"nanNeverWins", {nan, 1.0f, nan, 0.5f}, 1},
                                           GreedyCase{"infinityWins", {1.0f, inf, 2.0f}, 1},
                                           GreedyCase{"everyLogitNaN", {nan, nan, nan}, -1},
                                           GreedyCase{"nanAndMinusInfinity", {nan, -inf}, -1},
                                           GreedyCase{"empty", {}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
