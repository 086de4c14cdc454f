/*
 * Runs the model over a weight source next to a float64 reference built from the same stored
 * values, and compares them for four forward steps. The stored tensors are widened into reference
 * matrices layer by layer, while routed expert weights are generated from a seed and handed to
 * both sides, as matrices to the reference and as tiles to the model. Each side keeps its own
 * state between steps. The comparison runs once without read-ahead and once at depth one, and must
 * hold for both.
 */
#include <gtest/gtest.h>

#include <random>

#include "kimi-k3/reference/K3ReferenceModel.hpp"
#include "kimi-k3/source/tests/SourceFixture.hpp"

namespace corvane {
namespace {

using testing::ArtifactFolder;

k3reference::Matrix matrix(const testing::WrittenTensor& tensor) {
    // Widening float to double is exact, so the reference starts from the stored values with no
    // added error.
    k3reference::Matrix result{tensor.rows, tensor.cols, {}};
    result.values.assign(tensor.values.begin(), tensor.values.end());
    return result;
}

std::vector<double> vector(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// Multiplies in float and widens afterwards, so any rounding in the product is float32 rounding,
// as in the score the source binds. Multiplying in double could give the reference slightly
// different weights. The loop runs over a, so b must be at least as long.
std::vector<double> product(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<double> result;
    for (std::size_t i = 0; i < a.size(); ++i) result.push_back(static_cast<double>(a[i] * b[i]));
    return result;
}

// Owns what one comparison needs. The model is given experts from here, so this object has to
// outlive the model.
struct Conformance {
    k3reference::ModelWeights weights;
    k3reference::ModelSettings settings;
    testing::MatrixExpertTiles experts;
};

// The float64 reference over the artifact's stored values, with seeded routed experts (values
// MXFP4 holds) shared by the reference and the model's tiles.
Conformance conformance(const testing::TranslatedArtifact& artifact) {
    const TinyK3Config& c = artifact.config();
    Conformance result;
    k3reference::ModelWeights& w = result.weights;
    const auto table = [&](const std::vector<float>& values) {
        return k3reference::Matrix{c.vocabSize, c.hiddenSize, {values.begin(), values.end()}};
    };
    w.embedding = table(artifact.embedding());
    w.lmHead = table(artifact.lmHead());
    w.finalNorm = vector(artifact.finalVector(0));
    w.outputAttnResScore = product(artifact.finalVector(1), artifact.finalVector(2));
    // One generator runs through all layers, so the values drawn for an expert depend on how many
    // draws came before it. The fixed seed makes the run repeatable; agreement does not depend on
    // its value, because both sides receive the same draws.
    testing::SeededWeights make(11);
    for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) {
        const std::string p = "language_model.model.layers." + std::to_string(i);
        const std::string a = p + ".self_attn";
        const auto t = [&](const std::string& name) { return matrix(artifact.tensor(name)); };
        const auto v = [&](const std::string& name) { return vector(artifact.tensor(name).values); };
        k3reference::LayerWeights layer;
        layer.inputLayerNorm = v(p + ".input_layernorm.weight");
        layer.selfAttentionResScore = product(artifact.tensor(p + ".self_attention_res_norm.weight").values,
                                              artifact.tensor(p + ".self_attention_res_proj.weight").values);
        layer.postAttentionLayerNorm = v(p + ".post_attention_layernorm.weight");
        layer.mlpResScore = product(artifact.tensor(p + ".mlp_res_norm.weight").values,
                                    artifact.tensor(p + ".mlp_res_proj.weight").values);
        if (c.isKDALayer(i)) {
            // Filled by position, so the tensors must stay in the order of the struct's members;
            // two swapped matrices of equal shape would still compile and show up only as wrong
            // logits. A layer gets either kda or mla, chosen by the config.
            layer.kda =
                k3reference::KDAWeights{t(a + ".q_proj.weight"),   t(a + ".k_proj.weight"),   t(a + ".v_proj.weight"),
                                        t(a + ".q_conv1d.weight"), t(a + ".k_conv1d.weight"), t(a + ".v_conv1d.weight"),
                                        t(a + ".f_a_proj.weight"), t(a + ".f_b_proj.weight"), t(a + ".b_proj.weight"),
                                        t(a + ".g_proj.weight"),   v(a + ".A_log"),           v(a + ".dt_bias"),
                                        v(a + ".o_norm.weight"),   t(a + ".o_proj.weight")};
        } else {
            layer.mla = k3reference::MLAWeights{t(a + ".q_a_proj.weight"),       v(a + ".q_a_layernorm.weight"),
                                                t(a + ".q_b_proj.weight"),       t(a + ".kv_a_proj_with_mqa.weight"),
                                                v(a + ".kv_a_layernorm.weight"), t(a + ".kv_b_proj.weight"),
                                                t(a + ".g_proj.weight"),         t(a + ".o_proj.weight")};
        }
        if (c.isDenseLayer(i)) {
            layer.dense = k3reference::DenseMLPWeights{t(p + ".mlp.gate_proj.weight"), t(p + ".mlp.up_proj.weight"),
                                                       t(p + ".mlp.down_proj.weight")};
        } else {
            const std::string m = p + ".block_sparse_moe";
            // Also filled by position. The four trailing empty members start without values, and
            // w1, w2 and w3 receive one matrix per expert in the loop below.
            k3reference::LatentMoEWeights moe{
                t(m + ".gate.weight"),
                v(m + ".gate.e_score_correction_bias"),
                t(m + ".routed_expert_down_proj.weight"),
                t(m + ".routed_expert_up_proj.weight"),
                v(m + ".routed_expert_norm.weight"),
                {t(m + ".shared_experts.gate_proj.weight"), t(m + ".shared_experts.up_proj.weight"),
                 t(m + ".shared_experts.down_proj.weight")},
                {},
                {},
                {},
                {}};
            std::vector<testing::PairedWeight> w1s, w2s, w3s;
            const int inner = static_cast<int>(c.moeIntermediateSize);
            const int latent = static_cast<int>(c.routedExpertHiddenSize);
            for (std::int64_t e = 0; e < c.numExperts; ++e) {
                // The three declarators are evaluated left to right, which fixes the draw order as
                // w1, w2, w3 for each expert. w2 has the transposed shape of the other two, latent
                // by inner instead of inner by latent.
                const testing::PairedWeight w1 = make.mxfp4Uniform(inner, latent, 0.3),
                                            w2 = make.mxfp4Uniform(latent, inner, 0.3),
                                            w3 = make.mxfp4Uniform(inner, latent, 0.3);
                moe.w1.push_back(w1.matrix);
                moe.w2.push_back(w2.matrix);
                moe.w3.push_back(w3.matrix);
                w1s.push_back(w1);
                w2s.push_back(w2);
                w3s.push_back(w3);
            }
            // Tiles are set once the layer's lists are complete, under the model's layer index i,
            // so dense layers simply have no entry from this loop.
            testing::setExpertTiles(result.experts, i, w1s, w2s, w3s);
            layer.moe = std::move(moe);
        }
        w.layers.push_back(std::move(layer));
    }
    result.settings = testing::referenceSettings(c);
    return result;
}

std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

class ReferenceConformance : public ::testing::TestWithParam<std::int64_t> {};

// The model over the source agrees with the float64 reference over the same stored values, step
// by step: logits within the model tests' tolerance, the same greedy ids and routed experts.
TEST_P(ReferenceConformance, LogitsGreedyAndRoutedIdsMatchTheFloat64Reference) {
    ArtifactFolder folder;
    Conformance reference = conformance(folder.artifact);
    ArtifactWeightSource::Configuration configuration;
    configuration.deterministicReadAhead = GetParam();
    configuration.budgetBytes = std::uint64_t{1} << 30;
    const auto source = folder.open(configuration);
    K3Model model(folder.artifact.config(), *source, reference.experts);
    // Both states start empty and advance together. The first step feeds four ids and the next
    // three feed one each, so seven positions pass through both states, and later steps also test
    // what was carried over.
    TinyK3State state;
    k3reference::ModelState referenceState;
    std::vector<std::int64_t> ids{3, 17, 42, 7};
    for (int step = 0; step < 4; ++step) {
        const TinyK3Capture capture = model.forward(ids, state);
        const k3reference::ForwardResult expected =
            k3reference::forward(ids, reference.weights, reference.settings, referenceState);
        const std::string what = "step " + std::to_string(step);
        // The model's logits are float, so they are compared within 1e-4 and not bit for bit;
        // token ids and routed ids below must match exactly.
        testing::expectClose(widened(capture.logits), expected.logits, 1e-4, what);
        EXPECT_EQ(capture.greedyTokenId, expected.greedyTokenId) << what;
        ASSERT_EQ(capture.routerTopKIds.size(), expected.routedIds.size()) << what;
        for (std::size_t moeLayer = 0; moeLayer < expected.routedIds.size(); ++moeLayer) {
            EXPECT_EQ(capture.routerTopKIds[moeLayer], expected.routedIds[moeLayer])
                << what << ", MoE layer " << moeLayer;
        }
        // The model's own choice feeds both sides. If the greedy ids ever differ, the check above
        // records it and the following steps still compare equal inputs.
        ids = {capture.greedyTokenId};
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, ReferenceConformance, ::testing::Values(0, 1),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

}  // namespace
}  // namespace corvane
