// A tight check of the model's logits: a first pass (planned for a one-id prompt, the ordinary
// forward for nine ids) and the first decode pass after nine ids (planned), against the float64
// reference run over the artifact's own stored weights and globals, within 1e-5 of the largest
// logit. Clean passes of these presets agree to about 1e-7 of it (see the recorded "clean"
// property). Small faults planted on the reference side in one block must fail the check: one
// routed expert's w2 times 1.02, the block's branch norms' epsilon times 10^4, and a routed and an
// unrouted expert trading weights. (Epsilon times 10, or 1000 on the chat preset's one-id prompt,
// moves the normed values by less than the bfloat16 rounding after the norm absorbs: that
// reference stands as close as the clean one.) Where the reference's top-1 margin clears twice the bound, the greedy id is the
// reference's. The chat preset's first decode pass after nine ids holds a rounding flip (a float32
// sum on the other side of a bfloat16 boundary, 6.6e-3 of the largest logit), so it is not one of
// the passes compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/reference/V41NetworkReference.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;
using v41reference::V41PlantedFault;

constexpr double tightBound = 1e-5;
// The planted block (a middle one: the fault passes through the later blocks' mixing).
constexpr std::int64_t plantedBlock = 2;

// max |model - reference| over the largest reference magnitude.
double relativeDifference(const std::vector<float>& model, const std::vector<double>& reference) {
    double worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(model.at(i)) - reference[i]));
    return worst / largestMagnitude(reference);
}

std::string scientific(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2e", value);
    return text;
}

struct TightCase {
    const char* name;
    const char* preset;
    std::int64_t promptTokens;
    bool decodePass;  // compare the first decode pass rather than the prompt's
};

class V41TightLogits : public ::testing::TestWithParam<TightCase> {};

// The reference fed as the model is: the prompt, then (for a decode pass) the reference's greedy id.
v41reference::V41NetworkState referenceRun(const std::filesystem::path& folder, const std::vector<std::int64_t>& prompt,
                                           std::optional<std::int64_t> decoded, V41PlantedFault planted = {}) {
    v41reference::V41NetworkOptions options;
    options.planted = planted;
    const v41reference::V41NetworkReference reference(folder, options);
    v41reference::V41NetworkState state = reference.start();
    reference.extend(state, prompt);
    if (decoded) reference.extend(state, {*decoded});
    return state;
}

TEST_P(V41TightLogits, ThePassIsWithinTheBoundAndPlantedFaultsAreNot) {
    const TightCase c = GetParam();
    const std::filesystem::path folder = std::string(c.preset) == "unit" ? goodArtifact() : chatArtifact();
    const OpenedModel opened = openFolder(folder);
    const std::vector<std::int64_t> prompt = promptIDs(c.promptTokens, opened.config.vocabularySize);

    const v41reference::V41NetworkState first = referenceRun(folder, prompt, std::nullopt);
    std::optional<std::int64_t> decoded;
    if (c.decodePass) decoded = v41reference::greedyChoice(first.logits);
    const v41reference::V41NetworkState clean = c.decodePass ? referenceRun(folder, prompt, decoded) : first;

    const auto model = modelOver(opened);
    auto [step, state] = model->prefill(prompt, 96, std::nullopt);
    if (decoded) step = model->decode(*decoded, state);
    // The pass compared ran on the one-token step exactly when it was a one-id pass.
    const bool planned = c.promptTokens == 1 || c.decodePass;
    EXPECT_EQ(model->plannedPassCounts().size(), planned ? 1u : 0u);

    const double cleanDifference = relativeDifference(step.logits, clean.logits);
    RecordProperty("clean", scientific(cleanDifference));
    EXPECT_LE(cleanDifference, tightBound);
    const double largest = largestMagnitude(clean.logits);
    if (topGap(clean.logits) > 2 * tightBound * largest) {
        EXPECT_EQ(step.greedyTokenID, v41reference::greedyChoice(clean.logits));
    }

    // The planted faults, in the block's experts the compared position routed.
    const std::vector<std::int64_t>& routed = clean.lastChoices.at(plantedBlock);
    ASSERT_FALSE(routed.empty());
    std::int64_t unrouted = 0;
    while (std::find(routed.begin(), routed.end(), unrouted) != routed.end()) ++unrouted;
    struct Planted {
        const char* name;
        V41PlantedFault fault;
    };
    using Kind = V41PlantedFault::Kind;
    for (const Planted& planted :
         {Planted{"one routed expert's w2 times 1.02", {Kind::scaledExpert, plantedBlock, routed.front(), 0}},
          Planted{"the branch norms' epsilon times 10^4", {Kind::normEpsilon, plantedBlock, 0, 0, 1e4}},
          Planted{"a routed and an unrouted expert swapped",
                  {Kind::swappedPair, plantedBlock, routed.front(), unrouted}}}) {
        const v41reference::V41NetworkState faulted = referenceRun(folder, prompt, decoded, planted.fault);
        const double difference = relativeDifference(step.logits, faulted.logits);
        RecordProperty(planted.name, scientific(difference));
        EXPECT_GT(difference, tightBound) << planted.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, V41TightLogits,
                         ::testing::Values(TightCase{"UnitOneIdPrompt", "unit", 1, false},
                                           TightCase{"UnitNineIdPrompt", "unit", 9, false},
                                           TightCase{"UnitDecodeAfterNine", "unit", 9, true},
                                           TightCase{"ChatOneIdPrompt", "chat", 1, false},
                                           TightCase{"ChatNineIdPrompt", "chat", 9, false}),
                         [](const ::testing::TestParamInfo<TightCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
