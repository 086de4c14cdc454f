// Whole passes of the model against the float64 reference on tiny containers of every variant:
// routed ids and sparse-attention selections exact, logits, greedy tokens and every layer's output
// rows within tolerance, for a prefill past the first sparse position and the decode steps after it.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"
#include "qwen4/reference/Qwen4ModelReference.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {
namespace {

using qwen4testing::ModelVariant;

const qwenreference::Qwen4ModelReference& referenceOf(const ModelVariant& variant) {
    static std::map<std::string, std::unique_ptr<qwenreference::Qwen4ModelReference>> references;
    auto& slot = references[variant.name];
    if (!slot)
        slot = std::make_unique<qwenreference::Qwen4ModelReference>(qwen4testing::modelContainer(variant).string());
    return *slot;
}

// |a - b| <= absolute + relative x the largest magnitude of b, element by element.
void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double relative,
                 const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    double largest = 0;
    for (const double v : expected) largest = std::max(largest, std::abs(v));
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double d = std::abs(actual[i] - expected[i]);
        if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, relative * std::max(1.0, largest))
        << what << ": worst at " << at << " " << actual[at] << " vs " << expected[at];
}

void expectSelections(const std::vector<Qwen4SparseAttention::Row>& rows,
                      const std::vector<qwenreference::SparseAttentionRow>& expected, std::size_t firstExpected,
                      const std::string& what) {
    ASSERT_LE(firstExpected + rows.size(), expected.size()) << what;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& reference = expected[firstExpected + r];
        EXPECT_EQ(rows[r].position, reference.position) << what;
        EXPECT_EQ(rows[r].selectedGroups, reference.selectedGroups) << what << " position " << rows[r].position;
    }
}

// A prompt of 72 ids, past the first sparse position (67) of the tiny geometry.
std::vector<std::int64_t> longPrompt(std::int64_t vocabulary) {
    std::vector<std::int64_t> prompt;
    std::uint64_t x = 0x5eed;
    for (int i = 0; i < 72; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        prompt.push_back(static_cast<std::int64_t>((x >> 33) % static_cast<std::uint64_t>(vocabulary)));
    }
    return prompt;
}

class Qwen4ModelMatchesReference : public ::testing::TestWithParam<ModelVariant> {};

TEST_P(Qwen4ModelMatchesReference, PrefillAndDecodeFollowTheReference) {
    const ModelVariant& variant = GetParam();
    const auto& reference = referenceOf(variant);
    Qwen4Model model(Qwen4Container::load(qwen4testing::modelContainer(variant).string()),
                     qwen4testing::float32Options());
    std::map<std::int64_t, std::vector<double>> layerRows;
    model.setLayerObserver([&layerRows](std::int64_t layer, const tensor::array& streams) {
        layerRows[layer] = qwen4testing::hostDoubles(streams);
    });
    Qwen4ModelState state = model.makeState();

    std::vector<std::int64_t> sequence = longPrompt(reference.vocabulary());
    const Qwen4Step prefill = model.prefill(sequence, state);
    auto expected = reference.forward(sequence);
    EXPECT_EQ(prefill.routing, expected.routing);
    ASSERT_EQ(prefill.attentionRows.size(), expected.attentionRows.size());
    std::int64_t sparseRows = 0;
    for (const auto& [layer, rows] : prefill.attentionRows) {
        for (const auto& row : rows) sparseRows += row.selectedGroups ? 1 : 0;
    }
    EXPECT_EQ(sparseRows, 72 - 67);  // the positions from the first sparse one on select groups
    for (const auto& [layer, rows] : prefill.attentionRows) {
        expectSelections(rows, expected.attentionRows.at(layer), 0, "prefill layer " + std::to_string(layer));
    }
    for (std::int64_t layer = 0; layer < reference.layers(); ++layer) {
        expectClose(layerRows.at(layer), expected.layerOutputs.at(static_cast<std::size_t>(layer)), 2e-3,
                    "prefill layer " + std::to_string(layer) + " rows");
    }
    expectClose(std::vector<double>(prefill.logits.begin(), prefill.logits.end()), expected.logits, 2e-3,
                "prefill logits");
    EXPECT_EQ(prefill.greedyTokenID, expected.greedy);

    std::int64_t next = prefill.greedyTokenID;
    for (int stepIndex = 0; stepIndex < 2; ++stepIndex) {
        sequence.push_back(next);
        const Qwen4Step step = model.decode(next, state);
        expected = reference.forward(sequence);
        const std::string what = "decode " + std::to_string(stepIndex);
        for (std::size_t layer = 0; layer < expected.routing.size(); ++layer) {
            ASSERT_EQ(step.routing.at(layer).size(), 1u);
            EXPECT_EQ(step.routing[layer][0], expected.routing[layer].back()) << what;
        }
        for (const auto& [layer, rows] : step.attentionRows) {
            expectSelections(rows, expected.attentionRows.at(layer), sequence.size() - 1, what);
        }
        for (std::int64_t layer = 0; layer < reference.layers(); ++layer) {
            const auto& all = expected.layerOutputs.at(static_cast<std::size_t>(layer));
            expectClose(layerRows.at(layer), std::vector<double>(all.end() - reference.streamWidth(), all.end()), 2e-3,
                        what + " layer " + std::to_string(layer) + " row");
        }
        expectClose(std::vector<double>(step.logits.begin(), step.logits.end()), expected.logits, 2e-3, what);
        EXPECT_EQ(step.greedyTokenID, expected.greedy) << what;
        next = step.greedyTokenID;
    }
}

// The model in bfloat16 against the reference with bfloat16 activations, which rounds where the model
// rounds: the logits part only where a float32 sum and the float64 one round to neighbouring
// bfloat16 values, about a step of a bfloat16 logit (at most 2^-7 of the largest); two steps, 2^-6,
// are allowed. The float64 reference is no such check of a bfloat16 run: it stands several steps away.
// A step whose new position is routed or selected by a near tie is left out, as the chat check does.
TEST_P(Qwen4ModelMatchesReference, BFloat16PassesFollowTheBFloat16Reference) {
    const ModelVariant& variant = GetParam();
    const qwenreference::Qwen4ModelReference reference(qwen4testing::modelContainer(variant).string(),
                                                       qwenreference::Qwen4ReferenceFault::none,
                                                       qwenreference::Qwen4ReferenceActivations::bfloat16);
    Qwen4ModelOptions options;
    options.activationDType = tensor::bfloat16;
    options.rowDequantization = Qwen4RowDequantization::scaleDType;
    Qwen4Model model(Qwen4Container::load(qwen4testing::modelContainer(variant).string()), options);
    Qwen4ModelState state = model.makeState();

    std::vector<std::int64_t> sequence = longPrompt(reference.vocabulary());
    Qwen4Step step = model.prefill(sequence, state);
    int compared = 0;
    for (int stepIndex = 0; stepIndex < 3; ++stepIndex) {
        const auto expected = reference.forward(sequence);
        bool nearTie = false;
        for (const auto& gap : expected.routerBoundarySteps) nearTie = nearTie || (gap && *gap <= 2);
        if (!nearTie) {
            ++compared;
            expectClose(std::vector<double>(step.logits.begin(), step.logits.end()), expected.logits, 1.0 / 64,
                        "bfloat16 step " + std::to_string(stepIndex));
        }
        sequence.push_back(step.greedyTokenID);
        step = model.decode(step.greedyTokenID, state);
    }
    EXPECT_GE(compared, 2);
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen4ModelMatchesReference, ::testing::ValuesIn(qwen4testing::modelVariants()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
