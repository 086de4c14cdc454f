// The model driver against the float64 reference on the unit and chat artifacts.
//
// The model rounds to bfloat16 exactly where the reference does: the stream, the branch inputs and
// outputs, every projection, norm and rotation inside attention (their results keep the bfloat16
// input's type) and every expert product. So a first pass gives the reference's logits to float32
// precision: the only differences are float32 sums that land on the other side of a bfloat16
// boundary than the float64 ones. Each such flip moves one value by a bfloat16 step, and the FP8
// activation round trips downstream can turn it into a step of an eighth, so over longer generations
// the two drift apart by up to about 2e-2 of the largest logit; whole generations are compared with
// the reference at every choice clear of that drift, and with one another between pass sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "deepseek-v41/reference/testing/CachedGreedyRun.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;

constexpr std::int64_t generatedTokens = 32;

// The pass sizes tried for an n-id prompt: one pass, single ids, and sizes that leave a remainder.
std::vector<std::int64_t> passSizes(std::int64_t n) {
    std::vector<std::int64_t> sizes{n};
    for (const std::int64_t p : {std::int64_t{1}, std::int64_t{4}, std::int64_t{7}, std::int64_t{16}})
        if (p < n && std::find(sizes.begin(), sizes.end(), p) == sizes.end()) sizes.push_back(p);
    return sizes;
}

std::filesystem::path presetFolder(const std::string& preset) {
    return preset == "unit" ? goodArtifact() : chatArtifact();
}

// A first pass of one or nine ids matches the reference to float32 precision, whatever the pass
// size; the reference's choice is asserted clear of the tolerance first.
constexpr double firstPassTolerance = 1e-5;

class V41EndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(V41EndToEnd, AFirstPassGivesTheReferenceLogitsAndChoice) {
    const std::string preset = GetParam();
    const std::filesystem::path folder = presetFolder(preset);
    const OpenedModel opened = openFolder(folder);
    const auto model = modelOver(opened);
    for (const std::int64_t n : {1, 9}) {
        SCOPED_TRACE(preset + ", prompt of " + std::to_string(n));
        const std::vector<std::int64_t> prompt = promptIDs(n, opened.config.vocabularySize);
        // The first step of the greedy run the generation tests compare against (computed once).
        const v41reference::V41GreedyRun expected = v41reference::cachedGreedyRun(folder, prompt, generatedTokens - 1);
        const std::vector<double>& want = expected.logits.front();
        const double bound = firstPassTolerance * largestMagnitude(want);
        ASSERT_GT(topGap(want), 2 * bound) << "the generated weights make the first choice a near-tie";
        for (const std::int64_t passTokens : passSizes(n)) {
            SCOPED_TRACE("passes of " + std::to_string(passTokens));
            const auto [step, state] = model->prefill(prompt, 96, passTokens);
            ASSERT_EQ(step.logits.size(), want.size());
            double worst = 0;
            for (std::size_t i = 0; i < want.size(); ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(step.logits[i]) - want[i]));
            EXPECT_LE(worst, bound);
            EXPECT_EQ(step.greedyTokenID, expected.ids.front());
        }
    }
}

// The unit artifact with an indexing block after the candidate source (block 4 re-indexes within the
// source's candidate mask, which keeps two blocks of 4 compressed rows, and selects 4 rows).
const std::filesystem::path& candidateArtifact() {
    static const std::filesystem::path folder = testing_support::cachedTestArtifact(
        {"v41-candidates",
         "v41-tiny-generate unit seed " + std::to_string(artifactSeed) + " pairs; indexes after the candidate source"},
        [](const std::filesystem::path& into) {
            v41generator::V41TinyOptions options{v41generator::V41TinyPreset::unit, artifactSeed};
            options.indexesAfterCandidateSource = true;
            (void)v41generator::writeV41TinyArtifact(v41generator::planV41TinyArtifact(options), into);
        });
    return folder;
}

double largestDifference(const std::vector<float>& logits, const std::vector<double>& reference) {
    double worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(logits.at(i)) - reference[i]));
    return worst;
}

// A block after the candidate source selects within the mask the source published, in one pass
// and in passes of one and seven ids (each pass publishing its own mask): the first pass gives the
// reference's logits to float32 precision. On a 9-id prompt the last query reaches 9 rows of the
// ratio-1 source: its mask keeps the block of row 8 and the better of the blocks of rows 0-3 and 4-7,
// and block 4 takes 4 of those 5; the ratio-2 blocks reach at most 4 rows and take them all. The
// reference without the mask stands 6.4e-2 from the model against a bound of 3e-5, so the comparison
// sees whether the mask was applied. (On longer prompts the bfloat16 index scores of the ratio-2
// blocks come to choose too, and near ties there part the model's float32 sums from the reference's
// by pass size, as any index choice would; they are not this case.)
TEST(V41CandidateMask, ABlockAfterTheSourceSelectsWithinTheMaskAsTheReferenceDoes) {
    const std::filesystem::path& folder = candidateArtifact();
    const OpenedModel opened = openFolder(folder);
    ASSERT_EQ(opened.config.candidateSourceLayer, 3);
    const auto model = modelOver(opened);
    const std::vector<std::int64_t> prompt = promptIDs(9, opened.config.vocabularySize);
    const std::vector<double> masked = v41reference::cachedGreedyRun(folder, prompt, 0).logits.front();
    v41reference::V41NetworkOptions withoutMask;
    withoutMask.candidateMask = false;
    const std::vector<double> unmasked = v41reference::cachedGreedyRun(folder, prompt, 0, withoutMask).logits.front();
    const double bound = firstPassTolerance * largestMagnitude(masked);
    for (const std::int64_t passTokens : {std::int64_t{9}, std::int64_t{1}, std::int64_t{7}}) {
        SCOPED_TRACE("passes of " + std::to_string(passTokens));
        const auto [step, state] = model->prefill(prompt, 96, passTokens);
        EXPECT_LE(largestDifference(step.logits, masked), bound);
        EXPECT_GT(largestDifference(step.logits, unmasked), 100 * bound);
    }
}

// Whole generations: every pass size continues one another's 32 tokens with the
// same ids and logits within float32 summation noise. (A 40-id prompt cut into other passes sums in
// other orders often enough to flip a bfloat16 rounding, so it is left to the driver's own tests.)
TEST_P(V41EndToEnd, EveryPassSizeGeneratesTheSameTokens) {
    const std::string preset = GetParam();
    const OpenedModel opened = openFolder(presetFolder(preset));
    const auto model = modelOver(opened);
    const auto generate = [&](DeepSeekV41Model& model, const std::vector<std::int64_t>& prompt,
                              std::int64_t passTokens) {
        std::vector<std::vector<float>> logits;
        auto [step, state] = model.prefill(prompt, 96, passTokens);
        logits.push_back(step.logits);
        for (std::int64_t s = 1; s < generatedTokens; ++s) {
            step = model.decode(step.greedyTokenID, state);
            logits.push_back(step.logits);
        }
        return logits;
    };
    for (const std::int64_t n : {1, 9}) {
        SCOPED_TRACE(preset + ", prompt of " + std::to_string(n));
        const std::vector<std::int64_t> prompt = promptIDs(n, opened.config.vocabularySize);
        const auto whole = generate(*model, prompt, n);
        for (const std::int64_t passTokens : passSizes(n)) {
            if (passTokens == n) continue;
            SCOPED_TRACE("passes of " + std::to_string(passTokens));
            const auto cut = generate(*model, prompt, passTokens);
            for (std::size_t s = 0; s < whole.size(); ++s) {
                std::vector<double> reference(whole[s].begin(), whole[s].end());
                ASSERT_EQ(DeepSeekV41Model::chooseGreedy(cut[s]), DeepSeekV41Model::chooseGreedy(whole[s]))
                    << "token " << s;
                double worst = 0;
                for (std::size_t i = 0; i < reference.size(); ++i)
                    worst = std::max(worst, std::fabs(static_cast<double>(cut[s][i]) - reference[i]));
                EXPECT_LE(worst, firstPassTolerance * largestMagnitude(reference)) << "token " << s;
            }
        }
    }
}

// Greedy ids against the reference over 32 tokens, for prompts of 1, 9 and 40 ids, every pass
// size and prompts whose later ids arrive as later blocks.
//
// The model's logits drift from the reference's by rounding alone: a float32 sum that lands on the
// other side of a bfloat16 boundary than the float64 one moves a stream value by one bfloat16 step
// (2^-8 of it), and the FP8 round trips downstream can turn that into an eighth of an activation.
// Over these presets and prompts the drift stays below 2e-2 of the largest logit; `driftBound`
// (2^-5) leaves room above that. (One step jumped further, by about 0.11 of the largest logit on
// the unit preset's 9-id prompt, most likely an expert chosen the other way where the reference's
// router scores nearly tie; its choice was clear by 0.25 and still agreed. So the ids are what is
// compared, not the logits.) A step whose reference top-1 minus top-2 margin is below twice the
// bound is a near tie that rounding may decide either way, so it is not compared. The model is fed
// the reference's ids rather than its own: a near tie then costs one step, not the rest of the
// generation, and every clear step before and after it is still compared. Each case must leave at
// least `minimumComparedSteps` of its 32 steps clear, so the comparison cannot quietly thin out.
constexpr double driftBound = 1.0 / 32;
constexpr std::int64_t minimumComparedSteps = 16;

// How the model takes the prompt: one first block in passes of `passTokens`, or a first block of
// `firstBlock` ids followed by later blocks of the given sizes, each in passes of `passTokens`.
struct Feeding {
    std::string name;
    std::int64_t passTokens;
    std::int64_t firstBlock;
    std::vector<std::int64_t> laterBlocks;
};

std::vector<Feeding> feedings(std::int64_t n) {
    std::vector<Feeding> all;
    for (const std::int64_t p : passSizes(n)) all.push_back({"passes of " + std::to_string(p), p, n, {}});
    if (n == 9) all.push_back({"first block of 4, a later block of 5 in passes of 2", 2, 4, {5}});
    if (n == 40) {
        all.push_back({"first block of 24, a later block of 16 in passes of 7", 7, 24, {16}});
        all.push_back({"first block of 16, later blocks of 12 and 12 in passes of 5", 5, 16, {12, 12}});
    }
    return all;
}

struct GreedyCase {
    const char* preset;
    std::int64_t promptTokens;
};

class V41GreedyAgainstReference : public ::testing::TestWithParam<GreedyCase> {};

TEST_P(V41GreedyAgainstReference, ClearChoicesMatchTheReferenceForEveryFeeding) {
    const GreedyCase c = GetParam();
    const std::filesystem::path folder = presetFolder(c.preset);
    const OpenedModel opened = openFolder(folder);
    const std::vector<std::int64_t> prompt = promptIDs(c.promptTokens, opened.config.vocabularySize);
    const v41reference::V41GreedyRun expected = v41reference::cachedGreedyRun(folder, prompt, generatedTokens - 1);
    ASSERT_EQ(static_cast<std::int64_t>(expected.ids.size()), generatedTokens);

    // The reference margin first: which steps are clear, and that enough of them are.
    std::vector<bool> clear;
    for (const double margin : expected.topMargins) clear.push_back(margin >= 2 * driftBound);
    const auto compared = std::count(clear.begin(), clear.end(), true);
    ASSERT_GE(compared, minimumComparedSteps) << "the generated weights leave too few clear choices to compare";

    const auto model = modelOver(opened);
    for (const Feeding& feeding : feedings(c.promptTokens)) {
        SCOPED_TRACE(feeding.name);
        const std::vector<std::int64_t> first(prompt.begin(), prompt.begin() + feeding.firstBlock);
        auto [step, state] = model->prefill(first, 96, feeding.passTokens);
        std::int64_t at = feeding.firstBlock;
        for (const std::int64_t size : feeding.laterBlocks) {
            const std::vector<std::int64_t> block(prompt.begin() + at, prompt.begin() + at + size);
            step = model->extend(block, state, feeding.passTokens);
            at += size;
        }
        ASSERT_EQ(at, c.promptTokens);
        ASSERT_EQ(state.laterBlockSpans.size(), feeding.laterBlocks.size());
        for (std::int64_t s = 0; s < generatedTokens; ++s) {
            const auto i = static_cast<std::size_t>(s);
            if (clear[i]) {
                EXPECT_EQ(step.greedyTokenID, expected.ids[i])
                    << "token " << s << ", reference margin " << expected.topMargins[i];
            }
            if (s + 1 < generatedTokens) step = model->decode(expected.ids[i], state);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, V41EndToEnd, ::testing::Values("unit", "chat"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(PresetsAndPrompts, V41GreedyAgainstReference,
                         ::testing::Values(GreedyCase{"unit", 1}, GreedyCase{"unit", 9}, GreedyCase{"unit", 40},
                                           GreedyCase{"chat", 1}, GreedyCase{"chat", 9}, GreedyCase{"chat", 40}),
                         [](const ::testing::TestParamInfo<GreedyCase>& info) {
                             return std::string(info.param.preset) + "Prompt" + std::to_string(info.param.promptTokens);
                         });

}  // namespace
}  // namespace corvane
