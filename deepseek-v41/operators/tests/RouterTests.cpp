/*
 * Checks how router logits become a choice of experts and their weights. Logits turn into
 * sqrt-softplus scores, a per-expert bias is added for ranking, the top k are taken with ties
 * going to the lower id, and the unbiased scores of the chosen experts supply the weights.
 * `select` starts from hidden states and a gate matrix, while `route` starts from logits, so most
 * tests can place scores by hand through `logitFor`. Results are held to a double-precision
 * reference within a tolerance, or to float32 steps repeated on the host with exact equality. The
 * last tests cover refusals and evaluation accounting.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "deepseek-arithmetic/RoutingBoundary.hpp"
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "deepseek-v41/operators/tests/V41RefusalTestSupport.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"

namespace corvane {
namespace {

using namespace v41test;
namespace Router = DeepSeekV41Router;
using tensor::array;
using Ids = std::vector<std::vector<std::int64_t>>;

// The logit whose sqrt-softplus score is `score` (float32 arithmetic picks the nearest).
float logitFor(double score) { return static_cast<float>(std::log(std::expm1(score * score))); }

TEST(V41RouterTest, SelectionMatchesTheReferenceWhereTheMarginIsClear) {
    const std::int64_t T = 6, D = 16, E = 12, k = 4;
    const Seeded hidden = seeded(21, {T, D});
    const Seeded gate = seeded(22, {E, D});
    const Seeded bias = seeded(23, {E}, -0.1f, 0.1f);
    const Router::Selection s =
        Router::select(hidden.array, gate.array, bias.array, E, k, true, nullptr, 2.5f, Router::defaultTemperature);
    const std::vector<double> logits = v41reference::multiplyTransposed(hidden.matrix, gate.matrix).values;
    const v41reference::RouterChoice ref = v41reference::routeTokens(logits, T, E, bias.matrix.values, k, true, 2.5);
    std::vector<double> ours, theirs;
    for (std::int64_t t = 0; t < T; ++t) {
        const auto i = static_cast<std::size_t>(t);
        if (ref.relativeMargins[i] <= 1e-3) continue;  // too close to call against float32 arithmetic
        EXPECT_EQ(s.ids[i], ref.ids[i]) << "token " << t;
        for (std::int64_t j = 0; j < k; ++j) {
            // Weights are paired by place in the list, so this comparison also relies on both
            // sides listing the chosen experts in the same order, which the id check above
            // establishes.
            ours.push_back(s.weightValues[i][static_cast<std::size_t>(j)]);
            theirs.push_back(ref.weights[i][static_cast<std::size_t>(j)]);
        }
    }
    // If every token were skipped for a thin margin, the tolerance check would compare two empty
    // lists. This makes sure at least one token was really compared.
    EXPECT_FALSE(ours.empty());
    EXPECT_LE(relativeDifference(ours, theirs), 1e-5);
    // The weights array holds the host values row by row.
    std::vector<float> flat;
    for (const auto& row : s.weightValues) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_EQ(hostFloats(s.weights), flat);
    EXPECT_EQ(s.weights.shape(), (tensor::Shape{T, k}));
}

// Host arithmetic from the evaluated scores is exact: ids, gathered, denominators and weights
// follow from the host copies of `scores` and `ranked` by the stated float32 steps.
TEST(V41RouterTest, HostValuesFollowExactlyFromTheEvaluatedScores) {
    const std::int64_t T = 3, E = 8, k = 3;
    const Seeded logits = seeded(24, {T, E}, -4, 4);
    const Seeded bias = seeded(25, {E}, -0.5f, 0.5f);
    const Router::Selection s = Router::route(logits.array, bias.array, E, k, true, nullptr, 1.5f);
    const std::vector<float> scores = hostFloats(s.scores);
    const std::vector<float> ranked = hostFloats(s.ranked);
    for (std::int64_t t = 0; t < T; ++t) {
        const auto i = static_cast<std::size_t>(t);
        // The sum is kept in float and built in the order of `s.ids`. Float32 addition depends on
        // order, so summing by expert id or in double could differ in the last bit and break the
        // exact comparison below.
        float denominator = 0;
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int64_t id = s.ids[i][static_cast<std::size_t>(j)];
            // `scores` is flattened row by row, so expert `id` of token `t` sits at t * E + id:
            // with E = 8, expert 5 of token 2 is element 21.
            EXPECT_EQ(s.gathered[i][static_cast<std::size_t>(j)], scores[static_cast<std::size_t>(t * E + id)]);
            denominator += scores[static_cast<std::size_t>(t * E + id)];
        }
        EXPECT_EQ(s.denominators[i], denominator);
        // The order of operations matters for equality: divide first, then multiply by the route
        // scale 1.5. The 1e-20 disappears in a denominator of ordinary size, but when all chosen
        // scores are 0 it makes the quotient 0 / 1e-20 = 0 rather than NaN.
        for (std::int64_t j = 0; j < k; ++j)
            EXPECT_EQ(s.weightValues[i][static_cast<std::size_t>(j)],
                      1.5f * (s.gathered[i][static_cast<std::size_t>(j)] / (denominator + 1e-20f)));
        // Every chosen expert outranks every other.
        for (std::int64_t e = 0; e < E; ++e) {
            bool chosen = false;
            for (const std::int64_t id : s.ids[i]) chosen = chosen || id == e;
            if (!chosen) {
                // Ids are listed best first, so `back()` is the weakest chosen expert and
                // comparing against it covers the others. The comparison is on `ranked`, the
                // biased scores, and allows equality because a tie may straddle the boundary.
                EXPECT_GE(ranked[static_cast<std::size_t>(t * E + s.ids[i].back())],
                          ranked[static_cast<std::size_t>(t * E + e)]);
            }
        }
    }
}

// The boundary lies between the k-th and the next ranked score. With k = 2 the ranking is 2, 1, 1,
// 0.5, so both sides of the boundary hold score 1 and the gap and margin must be exactly zero.
TEST(V41RouterTest, BoundaryTieGoesToTheLowerIdWithZeroGapAndMargin) {
    // Experts 1 and 3 share the boundary with bit-identical biased scores.
    const float high = logitFor(2.0), tie = logitFor(1.0), low = logitFor(0.5);
    // `logitFor` inverts sqrt(ln(1 + e^x)): score 1 needs x = ln(e - 1), about 0.541, and score 2
    // needs about 3.98. Using the same float for both tied experts makes their scores identical
    // whatever rounding the score function applies.
    const array logits = floats({low, tie, high, tie}, {1, 4});
    const Router::Selection s = Router::route(logits, tensor::zeros({4}, tensor::float32), 4, 2, false, nullptr, 1.0f);
    EXPECT_EQ(s.ids, (Ids{{2, 1}}));
    EXPECT_EQ(s.boundaryGapULPs, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(s.relativeMargins, (std::vector<double>{0.0}));
}

// Constructed ties, which no generated model produces: the runner and the reference choose alike,
// equal scores going to the lower id.
struct V41TieCase {
    // Used as the test name's suffix, so it must be unique within the suite and limited to
    // characters GoogleTest accepts in names.
    const char* name;
    std::vector<double> scores;  // sqrt-softplus scores, one token
    // Must stay below the number of scores, since `route` refuses k equal to the expert count.
    // That is why the all-equal case picks 3 of 4.
    std::int64_t k;
    Ids expected;
};

class V41RouterTies : public ::testing::TestWithParam<V41TieCase> {};

// Both sides are compared with a hand-written expectation instead of with each other, so a tie
// rule that was wrong in the same way on both would still fail.
TEST_P(V41RouterTies, ChooseAsTheReferenceDoes) {
    const V41TieCase& c = GetParam();
    const auto E = static_cast<std::int64_t>(c.scores.size());
    const auto width = static_cast<int>(E);
    std::vector<float> logits;
    for (const double score : c.scores) logits.push_back(logitFor(score));
    const Router::Selection s =
        Router::route(floats(logits, {1, width}), tensor::zeros({width}, tensor::float32), E, c.k, true, nullptr, 1.0f);
    // The reference receives the float32 logits widened to double, not the scores they came from,
    // so both sides rank the same numbers and a tie on one is a tie on the other.
    const v41reference::RouterChoice ref =
        v41reference::routeTokens(std::vector<double>(logits.begin(), logits.end()), 1, E,
                                  std::vector<double>(static_cast<std::size_t>(E), 0.0), c.k, true, 1.0);
    EXPECT_EQ(s.ids, c.expected);
    EXPECT_EQ(ref.ids, c.expected);
}

// The first case decides who gets in: experts 1 and 3 tie for the last place. In the second, both
// tied experts are chosen and the rule settles just their order. In the third, all four are equal
// and expert 3 is left out.
INSTANTIATE_TEST_SUITE_P(Constructed, V41RouterTies,
                         ::testing::Values(V41TieCase{"AtTheBoundary", {0.5, 1.0, 2.0, 1.0}, 2, Ids{{2, 1}}},
                                           V41TieCase{"InsideTheChosen", {2.0, 0.5, 2.0, 1.0}, 2, Ids{{0, 2}}},
                                           V41TieCase{"EveryExpert", {1.0, 1.0, 1.0, 1.0}, 3, Ids{{0, 1, 2}}}),
                         [](const ::testing::TestParamInfo<V41TieCase>& info) { return std::string(info.param.name); });

TEST(V41RouterTest, BiasChoosesButTheUnbiasedScoreWeighs) {
    // Expert 0 has the smallest score; a bias of 10 lifts it into the top 2.
    const array logits = floats({logitFor(0.1), logitFor(1.0), logitFor(2.0), logitFor(0.5)}, {1, 4});
    const array bias = floats({10.0f, 0.0f, 0.0f, 0.0f}, {4});
    // Ranking sees roughly 10.1, 1, 2 and 0.5, hence ids 0 and 2. The weights come from 0.1 and
    // 2.0, about 0.048 and 0.952; had the bias leaked into them, expert 0 would have received
    // about 0.83.
    const Router::Selection s = Router::route(logits, bias, 4, 2, true, nullptr, 1.0f);
    EXPECT_EQ(s.ids, (Ids{{0, 2}}));
    const std::vector<float> scores = hostFloats(s.scores);
    const float denominator = scores[0] + scores[2];
    EXPECT_EQ(s.weightValues[0],
              (std::vector<float>{scores[0] / (denominator + 1e-20f), scores[2] / (denominator + 1e-20f)}));
}

// With k = 1, dividing the score by itself would turn each weight into the bare route scale.
// Normalisation is requested here, yet the expected weight is 2.0 * 0.8 = 1.6, and the last check
// rules out the normalised value 2.0.
TEST(V41RouterTest, SingleExpertKeepsItsRawScoreUnderNormalisation) {
    const array logits = floats({logitFor(0.3), logitFor(0.8), logitFor(0.1)}, {1, 3});
    const Router::Selection s = Router::route(logits, tensor::zeros({3}, tensor::float32), 3, 1, true, nullptr, 2.0f);
    EXPECT_EQ(s.ids, (Ids{{1}}));
    EXPECT_EQ(s.weightValues[0][0], 2.0f * hostFloats(s.scores)[1]);
    EXPECT_NE(s.weightValues[0][0], 2.0f);
}

TEST(V41RouterTest, SoftplusBranchesAtTwentyAndTemperatureDivides) {
    const float above = std::nextafter(20.0f, 30.0f);  // 20.000002
    const std::vector<float> scores = hostFloats(Router::sqrtSoftplusScores(floats({20.0f, above}, {1, 2})));
    EXPECT_EQ(scores[0], std::sqrt(std::log1p(std::exp(20.0f))));
    EXPECT_EQ(scores[1], std::sqrt(above));

    const Seeded hidden = seeded(26, {2, 4});
    const Seeded gate = seeded(27, {3, 4});
    // `validateInputs` returns the gate logits already divided by the temperature. Halving is
    // exact in float32 for values of this size, so the two runs can be compared without a
    // tolerance.
    const std::vector<float> one = hostFloats(Router::validateInputs(hidden.array, gate.array, 1.0f));
    const std::vector<float> two = hostFloats(Router::validateInputs(hidden.array, gate.array, 2.0f));
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(two[i], one[i] / 2.0f);
}

// The gap counts float32 steps between neighbours of the same sign. A pair made of a zero and a
// negative number reports the int64 maximum instead, even when the zero is -0.0 and both sign bits
// are set, while the two zeros count as equal.
TEST(V41RouterTest, BoundaryMeasuresAcrossZeroAndInUnitsInTheLastPlace) {
    EXPECT_EQ(routingBoundaryGapULPs(0.0f, -1e-30f), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(routingRelativeMargin(0.0f, -1e-30f), 1.0);
    EXPECT_EQ(routingBoundaryGapULPs(-0.0f, 0.0f), 0);
    EXPECT_EQ(routingBoundaryGapULPs(1.0f, std::nextafter(1.0f, 0.0f)), 1);
    EXPECT_EQ(routingBoundaryGapULPs(-1.0f, std::nextafter(-1.0f, -2.0f)), 1);
    EXPECT_EQ(routingBoundaryGapULPs(-0.0f, -1e-30f), std::numeric_limits<std::int64_t>::max());

    // Routed: scores of exactly 0 (exp(-200) underflows), so the biases alone rank: the k-th biased
    // score is +0 and the next −1e-30.
    const array logits = floats({-200.0f, -200.0f, -200.0f}, {1, 3});
    const Router::Selection selection =
        Router::route(logits, floats({1.0f, 0.0f, -1e-30f}, {3}), 3, 2, false, nullptr, 1.0f);
    // A fatal check, because the expectations after it mean something only if the biased scores
    // are exactly these. Had a score been even 1e-5, adding -1e-30 would have been lost in
    // rounding and the boundary would not cross zero.
    ASSERT_EQ(hostFloats(selection.ranked), (std::vector<float>{1.0f, 0.0f, -1e-30f}));
    EXPECT_EQ(selection.ids, (Ids{{0, 1}}));
    EXPECT_EQ(selection.boundaryGapULPs[0], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(selection.relativeMargins[0], 1.0);
}

TEST(V41RouterTest, RefusalsInTheirOrderWithTheExpertsCase) {
    // A well-formed set of inputs; the cases below swap in one bad argument or more. Where two
    // things are wrong, the expected message shows which check runs first: E = 9 mismatches both
    // logits and bias, and the logits are reported.
    const array hidden = tensor::zeros({2, 4}, tensor::float32);
    const array gate = tensor::zeros({3, 4}, tensor::float32);
    const array logits = tensor::zeros({2, 8}, tensor::float32);
    const array bias = tensor::zeros({8}, tensor::float32);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no tokens",
         [&] {
             Router::validateInputs(tensor::zeros({0, 7168}, tensor::float32), gate, 1.0f);
         },
         "router: hidden states must be [tokens, dim], got [0, 7168]"},
        {"gate columns",
         [&] {
             Router::validateInputs(hidden, tensor::zeros({3, 5}, tensor::float32), 1.0f);
         },
         "router: gate weight must be [experts, 4], got [3, 5]"},
        {"one expert",
         [&] {
             // The column count matches here, so it is the single row that is refused: routing
             // needs at least two experts. `route` has its own form of this limit, where E = 1
             // leaves the range 1..<1 empty and even k = 1 fails.
             Router::validateInputs(hidden, tensor::zeros({1, 4}, tensor::float32), 1.0f);
         },
         "router: gate weight must be [experts, 4], got [1, 4]"},
        {"zero temperature", [&] { Router::validateInputs(hidden, gate, 0.0f); },
         "router: gate temperature must be finite and positive"},
        {"logit columns", [&] { Router::route(logits, bias, 9, 2, true, nullptr, 1.0f); },
         "router: logits must be [tokens, 9], got [2, 8]"},
        {"k equals E", [&] { Router::route(logits, bias, 8, 8, true, nullptr, 1.0f); },
         "router: experts per token must be in 1..<8, got 8"},
        {"one expert in all",
         [&] {
             Router::route(tensor::zeros({2, 1}, tensor::float32), tensor::zeros({1}, tensor::float32), 1, 1, true,
                           nullptr, 1.0f);
         },
         "router: experts per token must be in 1..<1, got 1"},
        {"bias", [&] { Router::route(logits, tensor::zeros({7}, tensor::float32), 8, 2, true, nullptr, 1.0f); },
         "router: correction bias must be [8], got [7]"},
        {"route scale", [&] { Router::route(logits, bias, 8, 2, true, nullptr, -1.0f); },
         "router: route scale must be finite and positive"},
        {"non-finite score",
         [&] {
             Router::route(floats({NAN, 0, 0}, {1, 3}), tensor::zeros({3}, tensor::float32), 3, 1, true, nullptr, 1.0f);
         },
         "router: sqrt-softplus produced a non-finite score"},
        {"infinite bias",
         [&] {
             // Zero logits give the finite score sqrt(ln 2), about 0.83, so the score check passes
             // and the infinity first shows up in the sum with the bias.
             Router::route(tensor::zeros({1, 3}, tensor::float32), floats({0, inf, 0}, {3}), 3, 1, true, nullptr, 1.0f);
         },
         "router: the biased selection score is non-finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v41Failure(c.body), v41Text(v41Experts, c.message));
    }
}

TEST(V41RouterTest, AccountingCountsOneSynchronousEvaluationAndItsWait) {
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    // The result is dropped on purpose: `route` has to evaluate its arrays itself to fill the host
    // values, and that one blocking evaluation is what the counters below must show, once as a GPU
    // wait and once as a synchronous evaluation.
    Router::route(seeded(28, {2, 4}).array, tensor::zeros({4}, tensor::float32), 4, 2, true, accounting.get(), 1.0f);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count, 1);
    const auto census = accounting->evalCensus()->snapshot();
    ASSERT_TRUE(census.has_value());
    EXPECT_EQ(census->counts.at(DeepSeekV4EvalSite::routingSelect), 1);
    EXPECT_EQ(census->asyncCounts.at(DeepSeekV4EvalSite::routingSelect), 0);
}

}  // namespace
}  // namespace corvane
