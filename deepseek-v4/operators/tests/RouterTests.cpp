/*
 * Checks how a router picks k experts per token and weights them, for learned routing with a bias
 * and for routing by a token table. In learned routing a score is sqrt(softplus(logit)); the bias
 * affects which experts are chosen but not their weights. Expert ids must match v4reference
 * exactly and in order, while weights and margins get a tolerance. Hand-made inputs cover ties,
 * vanishing scores and each refusal, and the last test checks that the selection is booked when
 * routing throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace Router = DeepSeekV4Router;

// Returns the refusal text so prefix and detail are compared together. "no error" comes back when
// nothing is thrown, so a missing refusal shows up as a readable mismatch.
std::string routingRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

TEST(DeepSeekV4RouterTest, LearnedRoutingMatchesTheReference) {
    // The seeds fix the inputs. The bias spans -0.5 to 0.5, comparable to the scores themselves,
    // so it can change which experts win.
    const auto logits = v4test::seeded(91, {6, 8}, -3, 3);
    const auto bias = v4test::seeded(92, {8}, -0.5, 0.5);
    for (const bool normalize : {false, true}) {
        SCOPED_TRACE(normalize ? "normalized" : "plain");
        const auto s = Router::route(logits.array, Router::Learned{bias.array}, 8, 3, normalize, nullptr, 2.5f);
        const auto ref = v4reference::route(logits.matrix, bias.matrix.values, {}, 3, normalize, 2.5);
        // The nested lists are compared as they stand, so the order of experts within a token
        // counts as well as the set; the weights follow the same order.
        EXPECT_EQ(s.ids, ref.ids);
        EXPECT_LE(v4test::relativeDifference(s.weights, ref.weights), 1e-5);
        ASSERT_TRUE(s.relativeMargins.has_value());
        // The loop runs over the reference margins, one per token, and the optional was asserted
        // just before because reading an empty one would be undefined.
        for (std::size_t t = 0; t < ref.margins.size(); ++t) EXPECT_NEAR((*s.relativeMargins)[t], ref.margins[t], 1e-5);
        EXPECT_TRUE(s.scoresForChoice.has_value());
    }
}

// Constructed ties, which no generated model produces: the runner and the reference choose alike,
// equal biased scores going to the lower expert.
struct V4TieCase {
    // Becomes part of the generated test name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    std::vector<float> logits;  // one token
    std::int64_t k;
    std::vector<std::vector<std::int64_t>> expected;
};

class DeepSeekV4RouterTies : public ::testing::TestWithParam<V4TieCase> {};

TEST_P(DeepSeekV4RouterTies, ChooseAsTheReferenceDoes) {
    const V4TieCase& c = GetParam();
    const auto E = static_cast<std::int64_t>(c.logits.size());
    const tensor::array logits(c.logits.data(), {1, static_cast<int>(E)}, tensor::float32);
    // A zero bias leaves the raw scores to decide, so equal logits stay exactly equal after
    // scoring.
    const auto s =
        Router::route(logits, Router::Learned{tensor::zeros({static_cast<int>(E)})}, E, c.k, true, nullptr, 1.0f);
    const v4reference::Matrix matrix{1, E, std::vector<double>(c.logits.begin(), c.logits.end())};
    const auto ref =
        v4reference::route(matrix, std::vector<double>(static_cast<std::size_t>(E), 0.0), {}, c.k, true, 1.0);
    // Both sides are compared with the written-out answer, not just with each other; otherwise a
    // tie rule broken the same way in both would pass.
    EXPECT_EQ(s.ids, c.expected);
    EXPECT_EQ(ref.ids, c.expected);
}

// In the first case experts 1 and 3 tie for the last place and 1 gets it. In the second the tied
// experts 0 and 2 are both chosen, so only their order is at stake. In the third all four are
// equal and expert 3 is left out.
INSTANTIATE_TEST_SUITE_P(Constructed, DeepSeekV4RouterTies,
                         ::testing::Values(V4TieCase{"AtTheBoundary", {-1.0f, 0.5f, 2.0f, 0.5f}, 2, {{2, 1}}},
                                           V4TieCase{"InsideTheChosen", {2.0f, -1.0f, 2.0f, 0.5f}, 2, {{0, 2}}},
                                           V4TieCase{"EveryExpert", {0.25f, 0.25f, 0.25f, 0.25f}, 3, {{0, 1, 2}}}),
                         [](const ::testing::TestParamInfo<V4TieCase>& info) { return std::string(info.param.name); });

TEST(DeepSeekV4RouterTest, EdgeCases) {
    // Equal biased scores: the lower expert first. A bias lifting a low expert chooses it, but its
    // weight is its raw score.
    const std::vector<float> logits{0.0f, 0.0f, -2.0f, 0.0f};
    // Expert 2 has the lowest raw score, sqrt(softplus(-2)) ≈ 0.356, but the bias of 5 lifts it to
    // 5.356, above the 0.833 of the others. Among those three equal ones expert 0 takes the second
    // place, giving 2, 0.
    const std::vector<float> bias{0.0f, 0.0f, 5.0f, 0.0f};
    const tensor::array l(logits.data(), {1, 4}, tensor::float32);
    const auto s =
        Router::route(l, Router::Learned{tensor::array(bias.data(), {4}, tensor::float32)}, 4, 2, false, nullptr, 1.0f);
    EXPECT_EQ(s.ids, (std::vector<std::vector<std::int64_t>>{{2, 0}}));
    EXPECT_NEAR(v4test::hostDoubles(s.weights)[0], std::sqrt(std::log1p(std::exp(-2.0))), 1e-6);
    // Logits of −∞: softplus 0, so the chosen scores sum to 0.
    const tensor::array dead = tensor::full({1, 4}, tensor::array(-INFINITY));
    // Normalizing would divide 0 by 0, so it is refused with the token named instead of returning
    // NaN weights.
    EXPECT_EQ(
        routingRefusal([&] { Router::route(dead, Router::Learned{tensor::zeros({4})}, 4, 2, true, nullptr, 1.0f); }),
        "invalid DeepSeek V4 routing input: selected router scores for token 0 cannot be normalized");
    // Without normalization the same logits are accepted: the weights are plain zeros, and the
    // relative margin is defined as 0 instead of 0/0.
    const auto zero = Router::route(dead, Router::Learned{tensor::zeros({4})}, 4, 2, false, nullptr, 1.0f);
    EXPECT_EQ(v4test::hostDoubles(zero.weights), (std::vector<double>{0, 0}));
    EXPECT_EQ((*zero.relativeMargins)[0], 0.0);
    // k = E − 1 accepted.
    EXPECT_NO_THROW(Router::route(l, Router::Learned{tensor::zeros({4})}, 4, 3, false, nullptr, 1.0f));
}

TEST(DeepSeekV4RouterTest, HashRoutingAndTheTokenMap) {
    // The table is flat, two entries per token for three tokens. Token 2 reads entries 4 and 5,
    // which are 3 and 0; token 0 reads 0 and 1.
    const auto map = DeepSeekV4TokenExpertMap::make({0, 1, 2, 3, 3, 0}, 3, 2, 4);
    EXPECT_EQ(map.check({2, 0}), (std::vector<std::vector<std::int64_t>>{{3, 0}, {0, 1}}));
    EXPECT_TRUE(map.check({}).empty());
    const auto logits = v4test::seeded(93, {2, 4});
    // The ids keep the order of the table, not of the scores; the logits serve for the weights
    // only. No experts compete here, so there is no margin to report.
    const auto s = Router::route(logits.array, Router::TokenHash{{2, 0}, map}, 4, 2, true, nullptr, 1.0f);
    const auto ref = v4reference::route(logits.matrix, {}, {{3, 0}, {0, 1}}, 2, true, 1.0);
    EXPECT_EQ(s.ids, ref.ids);
    EXPECT_LE(v4test::relativeDifference(s.weights, ref.weights), 1e-6);
    EXPECT_FALSE(s.relativeMargins.has_value());
}

TEST(DeepSeekV4RouterTest, Refusals) {
    const std::string prefix = "invalid DeepSeek V4 routing input: ";
    // Two tokens with two experts each out of four. The calls below capture this map and the
    // logits by reference, so both must stay in scope until the loop has run.
    const auto map = DeepSeekV4TokenExpertMap::make({0, 1, 2, 3}, 2, 2, 4);
    const tensor::array l = tensor::zeros({4, 4});
    struct Case {
        const char* name;
        // Stored instead of called at once, so that the exception is raised inside routingRefusal
        // under the trace of its own case.
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"logits shape",
         [&] {
             Router::route(tensor::zeros({4, 5}), Router::Learned{tensor::zeros({4})}, 4, 2, false, nullptr, 1);
         },
         "router logits must be [tokens, 4], got [4, 5]"},
        {"no tokens",
         [&] {
             Router::route(tensor::zeros({0, 4}), Router::Learned{tensor::zeros({4})}, 4, 2, false, nullptr, 1);
         },
         "router logits must contain at least one token"},
        {"k equals E", [&] { Router::route(l, Router::Learned{tensor::zeros({4})}, 4, 4, false, nullptr, 1); },
         "expertsPerToken must be in 1..<expertCount"},
        {"scale", [&] { Router::route(l, Router::Learned{tensor::zeros({4})}, 4, 2, false, nullptr, 0); },
         "routing scale must be finite and positive"},
        {"bias shape", [&] { Router::route(l, Router::Learned{tensor::zeros({3})}, 4, 2, false, nullptr, 1); },
         "correction bias must be [4], got [3]"},
        {"nan logits",
         [&] {
             Router::route(tensor::full({1, 4}, tensor::array(NAN)), Router::Learned{tensor::zeros({4})}, 4, 2, false,
                           nullptr, 1);
         },
         "sqrt-softplus produced a non-finite score"},
        {"nan bias",
         [&] { Router::route(l, Router::Learned{tensor::full({4}, tensor::array(NAN))}, 4, 2, false, nullptr, 1); },
         "biased selection score is non-finite"},
        {"3 ids for 4 rows",
         [&] {
             // The ids themselves are valid for the map; only their number differs from the four
             // logit rows.
             Router::route(l, Router::TokenHash{{0, 1, 0}, map}, 4, 2, false, nullptr, 1);
         },
         "hash routing has 3 token ids for 4 rows"},
        {"map geometry",
         [&] {
             // The logits are five wide to match the expert count of 5, so the shape check passes
             // and the map, built for four experts, is what gets refused.
             Router::route(tensor::zeros({1, 5}), Router::TokenHash{{0}, map}, 5, 2, false, nullptr, 1);
         },
         "token-to-expert table geometry does not match this router"},
        {"token id at vocabulary size", [&] { map.check({2}); }, "token id 2 is outside 0..<2"},
        {"row [5, 5]",
         [&] {
             DeepSeekV4TokenExpertMap::make({5, 5}, 1, 2, 8);
         },
         "token 0 names expert 5 more than once"},
        {"entry −1",
         [&] {
             DeepSeekV4TokenExpertMap::make({-1, 5}, 1, 2, 8);
         },
         "token 0 slot 0 names expert -1, outside 0..<8"},
        {"entry equal to count",
         [&] {
             // Experts run from 0 to 7, so 8 is the first value outside, and the message names the
             // slot that holds it.
             DeepSeekV4TokenExpertMap::make({1, 8}, 1, 2, 8);
         },
         "token 0 slot 1 names expert 8, outside 0..<8"},
        {"entry count",
         [&] {
             // Two tokens with two experts each need 2 · 2 = 4 entries.
             DeepSeekV4TokenExpertMap::make({1, 2, 3}, 2, 2, 8);
         },
         "token-to-expert table has 3 entries; expected 4"},
        {"zero sizes", [&] { DeepSeekV4TokenExpertMap::make({}, 0, 2, 8); },
         "vocabulary size, experts per token, and expert count must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(routingRefusal(c.call), prefix + c.message);
    }
}

// Finding the NaN scores takes an evaluation, and that cost must be recorded although no selection
// is returned. Each count is exactly 1, so both a lost booking and a double one would fail.
TEST(DeepSeekV4RouterTest, ChargesRoutingSelectAlsoWhenRefusing) {
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    EXPECT_THROW(Router::route(tensor::full({1, 4}, tensor::array(NAN)), Router::Learned{tensor::zeros({4})}, 4, 2,
                               false, accounting.get(), 1),
                 DeepSeekV4Error);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::routingSelect).count, 1);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count, 1);
    EXPECT_EQ(accounting->evalCensus()->snapshot()->blockingCount(DeepSeekV4EvalSite::routingSelect), 1);
}

}  // namespace
}  // namespace corvane
