// The float64 reference of the whole V4.1 network over the generated unit artifact: its own Engram
// hashing agrees with the production hasher over the generator's constants, feeding a sequence in
// any split gives the same logits (the network is causal and pass-independent), greedy runs repeat
// exactly, and the greedy choice follows its tie and non-finite rules.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramHasher.hpp"
#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"

namespace corvane::v41reference {
namespace {

const V41NetworkReference& unitReference() {
    static const V41NetworkReference reference(v41testing::goodArtifact(), {});
    return reference;
}

std::vector<std::int64_t> promptOf(std::int64_t length, std::int64_t salt) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < length; ++i) ids.push_back((i * 71 + salt * 13 + 5) % 256);
    return ids;
}

TEST(V41NetworkReference, EngramRowsEqualTheHashersOverTheGeneratedConstants) {
    const v41testing::V41GeneratedEngram generated = v41testing::readGeneratedEngram(v41testing::goodArtifact());
    const V41ReferenceEngramHash reference = V41ReferenceEngramHash::read(v41testing::goodArtifact());
    // Every id twice, in an order that repeats classes at every distance.
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 512; ++i) ids.push_back((i * 37 + i / 256) % 256);
    DeepSeekV41EngramHasher hasher(generated.classes, generated.classCount, generated.constants);
    // The production hasher fed in uneven pieces; the reference hashes the whole sequence at once.
    DeepSeekV41EngramIndices production;
    for (std::size_t at = 0, piece = 1; at < ids.size(); at += piece, piece = piece % 7 + 1) {
        const std::size_t stop = std::min(ids.size(), at + piece);
        const auto rows = hasher.indices(std::span<const std::int64_t>(ids.data() + at, stop - at));
        production.insert(production.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(reference.rows(ids), production);
}

struct SplitCase {
    std::string name;
    std::vector<std::int64_t> pieces;
};

TEST(V41NetworkReference, FeedingInPiecesGivesTheLogitsOfOneFeed) {
    const std::vector<std::int64_t> ids = promptOf(12, 1);
    V41NetworkState whole = unitReference().start();
    unitReference().extend(whole, ids);
    const std::vector<SplitCase> cases{{"three blocks of four", {4, 4, 4}},
                                       {"one id per pass", std::vector<std::int64_t>(12, 1)},
                                       {"a block and three decodes", {9, 1, 1, 1}},
                                       {"five then seven", {5, 7}}};
    for (const SplitCase& c : cases) {
        V41NetworkState state = unitReference().start();
        std::size_t at = 0;
        for (const std::int64_t piece : c.pieces) {
            unitReference().extend(state,
                                   std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                                             ids.begin() + static_cast<std::ptrdiff_t>(at) + piece));
            at += static_cast<std::size_t>(piece);
        }
        EXPECT_EQ(state.ids, ids) << c.name;
        EXPECT_EQ(state.logits, whole.logits) << c.name;
        for (std::size_t b = 0; b < state.attentionInputs.size(); ++b)
            EXPECT_EQ(state.attentionInputs[b].values, whole.attentionInputs[b].values) << c.name << " block " << b;
    }
}

TEST(V41NetworkReference, GreedyRunsRepeatExactly) {
    const std::vector<std::int64_t> prompt = promptOf(9, 2);
    const V41GreedyRun first = runGreedy(unitReference(), prompt, 4);
    const V41GreedyRun second = runGreedy(unitReference(), prompt, 4);
    ASSERT_EQ(first.ids.size(), 5u);
    EXPECT_EQ(first.ids, second.ids);
    EXPECT_EQ(first.logits, second.logits);
    EXPECT_EQ(first.topMargins, second.topMargins);
    for (std::size_t i = 0; i < first.ids.size(); ++i) {
        ASSERT_EQ(first.logits[i].size(), 256u);
        for (const double v : first.logits[i]) ASSERT_TRUE(std::isfinite(v));
        EXPECT_EQ(first.ids[i], greedyChoice(first.logits[i]));
        EXPECT_GE(first.topMargins[i], 0.0);
    }
    // The run's steps are the network fed the prompt and then each chosen id.
    V41NetworkState state = unitReference().start();
    unitReference().extend(state, prompt);
    unitReference().extend(state, {first.ids[0], first.ids[1]});
    EXPECT_EQ(state.logits, first.logits[2]);
    // Exact activations are another network: the logits differ.
    const V41NetworkReference exact(v41testing::goodArtifact(), {false});
    V41NetworkState exactState = exact.start();
    exact.extend(exactState, prompt);
    EXPECT_NE(exactState.logits, first.logits[0]);
}

TEST(V41NetworkReference, GreedyChoiceTakesTheLowestOfEqualMaximaAndRefusesNonFinite) {
    EXPECT_EQ(greedyChoice({1, 3, 3}), 1);
    EXPECT_EQ(greedyChoice({2, 2, 2}), 0);
    const std::vector<std::pair<std::vector<double>, std::string>> refused{
        {{}, "cannot choose a token from no logits"},
        {{9, 1, NAN}, "logit 2 is not finite; refusing to choose a token"},
        {{1, INFINITY}, "logit 1 is not finite; refusing to choose a token"}};
    for (const auto& [logits, message] : refused) {
        try {
            (void)greedyChoice(logits);
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(V41NetworkReference, RefusesIdsOutsideTheVocabulary) {
    V41NetworkState state = unitReference().start();
    for (const std::int64_t id : {std::int64_t{-1}, std::int64_t{256}}) {
        try {
            unitReference().extend(state, {3, id});
            ADD_FAILURE() << id;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "token id " + std::to_string(id) + " is outside the vocabulary");
        }
    }
}

}  // namespace
}  // namespace corvane::v41reference
