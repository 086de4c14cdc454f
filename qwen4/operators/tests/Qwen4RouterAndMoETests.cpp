// The router under both arithmetics and dtypes against the float64 reference, its tie, NaN and
// gap rules; the routing and the shared expert against the reference; refusals.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4Router.hpp"
#include "qwen4/operators/Qwen4SharedExpert.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenBlockReference.hpp"
#include "qwen4/reference/QwenOperatorReference.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace moetest {

using namespace qwen4opstest;
using Arithmetic = Qwen4RouterArithmetic;

constexpr int H = 64, E = 8, I = 32, k = 3;

// A seeded 4-bit stack [experts, out, in] and its reference values, expert after expert.
std::pair<AffineWeights, std::vector<double>> stack(int experts, int out, int in, std::uint32_t seed) {
    const auto w = arrayOf(seededValues(static_cast<size_t>(experts * out * in), seed, -0.3, 0.3), {experts, out, in},
                           tensor::bfloat16);
    const auto q = tensor::quantize(w, 32, 4);
    // The reference decodes the quantized bytes, not the seeded values, so the loss from 4 bits is
    // the same on both sides. It sees the stack as experts * out plain rows: row r of expert e is
    // row e * out + r.
    return {AffineWeights(q[0], q[1], q[2], 32, 4),
            qwenreference::affineRows(bytesOf(q[0]), bytesOf(q[1]), bytesOf(q[2]), experts * out, in, 4, 32)};
}

// Router rows spread along one direction, so scores are well apart except where x is nearly
// orthogonal to it.
std::vector<double> routerRows() {
    const auto u = seededValues(H, 230);
    const auto noise = seededValues(E * H, 231, -0.05, 0.05);
    std::vector<double> w(E * H);
    for (int e = 0; e < E; ++e) {
        // The scales run 0.1, -0.25, 0.4, -0.55, 0.7, -0.85, 1.0, -1.15. Leaving the noise aside,
        // a position with a positive product with u ranks experts 6, 4, 2 first, and one with a
        // negative product 7, 5, 3, so both signs lead to clear but different choices.
        const double scale = (e % 2 == 0 ? 1.0 : -1.0) * (0.1 + 0.15 * e);
        for (int c = 0; c < H; ++c) w[e * H + c] = scale * u[c] + noise[e * H + c];
    }
    return w;
}

// Builds the test suffix for both suites that combine an arithmetic with a dtype. The tuple order
// here must match the order of the ::testing::Combine arguments.
std::string arithmeticAndDtype(const ::testing::TestParamInfo<std::tuple<Arithmetic, tensor::Dtype>>& info) {
    return std::string(std::get<0>(info.param) == Arithmetic::softmaxThenTopK ? "softmaxThenTopK" : "topKThenSoftmax") +
           (std::get<1>(info.param) == tensor::bfloat16 ? "BFloat16" : "Float32");
}

class Qwen4RouterArithmetics : public ::testing::TestWithParam<std::tuple<Arithmetic, tensor::Dtype>> {};

// Routes six positions and checks the chosen ids exactly, the weights and scores within a
// tolerance, and the dtypes of the returned arrays.
TEST_P(Qwen4RouterArithmetics, MatchTheReference) {
    const auto [arithmetic, dtype] = GetParam();
    const auto x = heldValues(seededValues(6 * H, 232), dtype);
    const auto w = heldValues(routerRows(), dtype);
    const auto s = Qwen4Router::route(arrayOf(x, {6, H}, dtype), arrayOf(w, {E, H}, dtype), k, arithmetic);
    const bool softmaxFirst = arithmetic == Arithmetic::softmaxThenTopK;
    const auto expected = qwenreference::route(x, w, H, k, softmaxFirst);
    EXPECT_EQ(s.ids, expected.ids);
    // With softmax first the scores keep the input dtype; with top-k first they are float32 even
    // for bfloat16 input. The weights follow the scores in both cases.
    EXPECT_EQ(s.scores.dtype(), softmaxFirst ? dtype : tensor::float32);
    EXPECT_EQ(s.weights.dtype(), s.scores.dtype());
    EXPECT_EQ(s.indices.dtype(), tensor::int32);
    // Used as both the relative and the absolute bound below.
    const double tolerance = dtype == tensor::bfloat16 ? 2e-2 : 1e-5;
    expectNear(valuesOf(s.weights), expected.weights, tolerance, tolerance);
    expectNear(valuesOf(s.scores), expected.scores, tolerance, tolerance);
    // The int32 indices array must hold the same choice as the nested host ids, position after
    // position, so the rows are joined into one flat list before comparing.
    std::vector<double> ids;
    for (const auto& row : s.ids) ids.insert(ids.end(), row.begin(), row.end());
    EXPECT_EQ(valuesOf(s.indices), ids);
    // The inputs keep every choice clear of rounding.
    for (const auto gap : s.boundaryGapSteps) EXPECT_GT(gap, dtype == tensor::bfloat16 ? 4 : 4096);
}

INSTANTIATE_TEST_SUITE_P(Both, Qwen4RouterArithmetics,
                         ::testing::Combine(::testing::Values(Arithmetic::softmaxThenTopK, Arithmetic::topKThenSoftmax),
                                            ::testing::Values(tensor::float32, tensor::bfloat16)),
                         arithmeticAndDtype);

// One hidden value 1, so each expert's logit is its router weight.
Qwen4Router::Selection routeOne(const std::vector<double>& logits, std::int64_t choose, Arithmetic arithmetic,
                                tensor::Dtype dtype = tensor::float32) {
    // The weight has one row per logit and one column, so the product with the single hidden 1 is
    // the logits themselves. The result has one position, hence one row of ids and one gap.
    return Qwen4Router::route(arrayOf({1.0}, {1, 1}, dtype),
                              arrayOf(logits, {static_cast<int>(logits.size()), 1}, dtype), choose, arithmetic);
}

// Expert 1 wins with 0.9, then experts 0 and 2 tie at 0.5 for the second place. Index 0 takes it,
// and since the last chosen and the best rejected score are equal, the gap is 0 steps.
TEST(Qwen4Router, TiesGoToTheLowerIndexWithGapZero) {
    const auto s = routeOne({0.5, 0.9, 0.5, 0.1}, 2, Arithmetic::topKThenSoftmax);
    EXPECT_EQ(s.ids, (std::vector<std::vector<std::int64_t>>{{1, 0}}));
    EXPECT_EQ(s.boundaryGapSteps, std::vector<std::int64_t>{0});
}

// Constructed ties, which no generated model produces: the runner and the reference choose alike,
// under both arithmetics and both dtypes, equal scores going to the lower index.
struct TieCase {
    const char* name;
    std::vector<double> logits;  // one position, one hidden value 1
    std::int64_t k;
    // One inner list per position, in the order chosen; with a single position there is one.
    std::vector<std::vector<std::int64_t>> expected;
};

class Qwen4RouterTies : public ::testing::TestWithParam<TieCase> {};

// Checks the router and the reference each against the written ids, so they can't pass by agreeing
// on the same wrong order.
TEST_P(Qwen4RouterTies, ChooseAsTheReferenceDoes) {
    const TieCase& c = GetParam();
    for (const Arithmetic arithmetic : {Arithmetic::softmaxThenTopK, Arithmetic::topKThenSoftmax}) {
        for (const tensor::Dtype dtype : {tensor::float32, tensor::bfloat16}) {
            // Four combinations share one test body, so the trace tells which of them failed.
            SCOPED_TRACE(std::string(arithmetic == Arithmetic::softmaxThenTopK ? "softmax first" : "top-k first") +
                         (dtype == tensor::float32 ? ", float32" : ", bfloat16"));
            const auto s = routeOne(c.logits, c.k, arithmetic, dtype);
            // The reference works on the unrounded logits. That is enough here because equal
            // logits stay equal in bfloat16 and the others are too far apart to change order.
            const auto ref = qwenreference::route({1.0}, c.logits, 1, c.k, arithmetic == Arithmetic::softmaxThenTopK);
            EXPECT_EQ(s.ids, c.expected);
            EXPECT_EQ(ref.ids, c.expected);
        }
    }
}

// The ties lie at different places: across the cut, where one of two equals is left out; within
// the chosen, where only the order 0 before 2 is at stake; and over all four experts, where the
// first three indices win.
INSTANTIATE_TEST_SUITE_P(Constructed, Qwen4RouterTies,
                         ::testing::Values(TieCase{"AtTheBoundary", {0.5, 0.9, 0.5, 0.1}, 2, {{1, 0}}},
                                           TieCase{"InsideTheChosen", {0.9, 0.1, 0.9, 0.5}, 2, {{0, 2}}},
                                           TieCase{"EveryExpert", {0.25, 0.25, 0.25, 0.25}, 3, {{0, 1, 2}}}),
                         [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// With three of three experts chosen nobody is left out to measure against, so the gap is the
// noBoundaryGap marker instead of a count of steps. The ids still come in falling score order, and
// the weights sum to 1.
TEST(Qwen4Router, AllExpertsInScoreOrderWithoutGap) {
    const auto s = routeOne({0.1, 0.9, 0.5}, 3, Arithmetic::softmaxThenTopK);
    EXPECT_EQ(s.ids, (std::vector<std::vector<std::int64_t>>{{1, 2, 0}}));
    EXPECT_EQ(s.boundaryGapSteps, std::vector<std::int64_t>{Qwen4Router::noBoundaryGap});
    double total = 0;
    for (const double v : valuesOf(s.weights)) total += v;
    EXPECT_NEAR(total, 1.0, 1e-6);
}

// Three finite scores remain for three places, so the choice is 0.2, 0.1, -0.4 and even the
// negative score beats a NaN. Top-k first matters here: a softmax over all five logits would turn
// every score into NaN, which is the second case below.
TEST(Qwen4Router, NaNScoresSortLastAndAreNeverChosen) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto s = routeOne({nan, 0.2, nan, -0.4, 0.1}, 3, Arithmetic::topKThenSoftmax);
    EXPECT_EQ(s.ids, (std::vector<std::vector<std::int64_t>>{{1, 4, 3}}));
    // Every score NaN: the order falls back to the index, with no crash.
    const auto all =
        Qwen4Router::route(arrayOf({nan}, {1, 1}), arrayOf({1, 1, 1}, {3, 1}), 2, Arithmetic::softmaxThenTopK);
    // NaN as the hidden value makes every logit NaN. No score can be ranked, yet two ids must
    // still be returned, so NaNs do get chosen once nothing else is left.
    EXPECT_EQ(all.ids, (std::vector<std::vector<std::int64_t>>{{0, 1}}));
}

TEST(Qwen4Router, GapsCountStepsOfTheScoresPrecision) {
    // The float32 neighbour of 1 below it, 1 - 2^-24. Taken with float arguments and then widened,
    // it returns to float32 unchanged, so the two logits are exactly one step apart.
    const double below = std::nextafter(1.0f, 0.0f);
    EXPECT_EQ(routeOne({1.0, below}, 1, Arithmetic::topKThenSoftmax).boundaryGapSteps, std::vector<std::int64_t>{1});
    // Through zero: the magnitudes' steps add.
    const auto steps = [](float v) { return static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(v)); };
    // The bits of a non-negative float read as an integer count its steps from zero: 1056964608
    // for 0.5 and 1048576000 for 0.25. The signs differ, so the distance is their sum, 2105540608.
    // Larger magnitudes would pass the int32 range, which is why the counts are 64-bit.
    EXPECT_EQ(routeOne({0.5, -0.25}, 1, Arithmetic::topKThenSoftmax).boundaryGapSteps,
              std::vector<std::int64_t>{steps(0.5f) + steps(0.25f)});
    // bfloat16 probabilities 0.5 and 0.498046875, one bfloat16 step apart.
    const auto bf = routeOne({0.006, 0.0}, 1, Arithmetic::softmaxThenTopK, tensor::bfloat16);
    EXPECT_EQ(bf.scores.dtype(), tensor::bfloat16);
    // The exact probabilities are about 0.5015 and 0.4985. Above 0.5 a bfloat16 step is 2^-8, so
    // the first falls back to 0.5; below it the step is 2^-9, so the second rounds to 0.5 - 2^-9.
    // In float32 the same logits would lie many more steps apart, so a gap of 1 shows that steps
    // are counted in the scores' own dtype.
    EXPECT_EQ(valuesOf(bf.scores), (std::vector<double>{0.5, 0.498046875}));
    EXPECT_EQ(bf.boundaryGapSteps, std::vector<std::int64_t>{1});
}

// A seeded shared expert and its reference values.
struct Shared {
    // Empty until make() fills it, so dereferencing is valid only for a Shared that came from
    // there.
    std::optional<Qwen4MoE::SharedExpert> weights;
    std::vector<double> gate, up, down, expertGate;

    static Shared make() {
        auto [sg, sgR] = matrix(I, H, 243, 0.3);
        auto [su, suR] = matrix(I, H, 244, 0.3);
        auto [sd, sdR] = matrix(H, I, 245, 0.3);
        auto [se, seR] = matrix(1, H, 246, 0.3);
        // Aggregate initialisation goes by declaration order, so the reference values must be
        // listed as gate, up, down, expertGate. Swapping gate and up would still compile and fit
        // in shape.
        Shared shared{std::nullopt, sgR, suR, sdR, seR};
        shared.weights.emplace(sg, su, sd, se);
        return shared;
    }
};

class Qwen4SharedExpertTest : public ::testing::TestWithParam<std::tuple<Arithmetic, tensor::Dtype>> {};

// Checks two independent results on the same hidden values: the router's ids, and the shared
// expert's output. The selection isn't passed to sharedExpert, so the arithmetic parameter affects
// only the first part.
TEST_P(Qwen4SharedExpertTest, RoutingAndTheSharedExpertMatchTheReference) {
    const auto [arithmetic, dtype] = GetParam();
    const bool bf16 = dtype == tensor::bfloat16;
    const Shared sharedExpert = Shared::make();
    const auto x = heldValues(seededValues(5 * H, 247), dtype);
    const auto w = heldValues(routerRows(), dtype);
    const auto selection = Qwen4Router::route(arrayOf(x, {5, H}, dtype), arrayOf(w, {E, H}, dtype), k, arithmetic);
    const auto expected = qwenreference::route(x, w, H, k, arithmetic == Arithmetic::softmaxThenTopK);
    // Stops the test at a wrong choice, before the shared expert is run.
    ASSERT_EQ(selection.ids, expected.ids);

    const tensor::array shared = Qwen4MoE::sharedExpert(arrayOf(x, {5, H}, dtype), *sharedExpert.weights);
    EXPECT_EQ(shared.dtype(), dtype);
    std::vector<double> expectedShared;
    // The reference handles one position at a time, so each row of H values is cut out of x and
    // its H results are appended in the same order as the operator's flat output.
    for (int t = 0; t < 5; ++t) {
        const std::vector<double> row(x.begin() + t * H, x.begin() + (t + 1) * H);
        const auto s = qwenreference::expert(row, sharedExpert.gate, sharedExpert.up, sharedExpert.down, H, I, bf16);
        // The sigmoid of the expert gate's one logit scales the whole output of this position: a
        // logit of 0 gives 0.5 and halves all H values.
        const double g = 1.0 / (1.0 + std::exp(-qwenreference::matmulTransposed(row, sharedExpert.expertGate, H)[0]));
        for (int c = 0; c < H; ++c) expectedShared.push_back(g * s[c]);
    }
    const double tolerance = bf16 ? 4e-2 : 1e-4;
    expectNear(valuesOf(shared), expectedShared, tolerance, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Both, Qwen4SharedExpertTest,
                         ::testing::Combine(::testing::Values(Arithmetic::softmaxThenTopK, Arithmetic::topKThenSoftmax),
                                            ::testing::Values(tensor::float32, tensor::bfloat16)),
                         arithmeticAndDtype);

struct RefusalCase {
    const char* name;
    // Holds the failing call back until the test body runs it inside operatorInputMessage. The
    // lambdas also build their inputs, so nothing is allocated or quantized for a case until it
    // runs.
    std::function<void()> call;
    std::string message;
};

class Qwen4MoERefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Qwen4MoERefusals, NameTheRule) { EXPECT_EQ(operatorInputMessage(GetParam().call), GetParam().message); }

// Except for the part under test the arguments fit together. In routerRank the 64 values match the
// weight's width and only the missing position axis is wrong, and the two top cases stand just
// outside the valid range of 1 to 8.
INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen4MoERefusals,
    ::testing::Values(
        RefusalCase{
            "routerWidth",
            [] {
                Qwen4Router::route(tensor::zeros({2, H}), tensor::zeros({E, H + 1}), 2, Arithmetic::softmaxThenTopK);
            },
            "router: hidden [2, 64] and weight [8, 65] do not agree"},
        RefusalCase{"routerRank",
                    [] {
                        Qwen4Router::route(tensor::zeros({H}), tensor::zeros({E, H}), 2, Arithmetic::softmaxThenTopK);
                    },
                    "router: hidden [64] and weight [8, 64] do not agree"},
        RefusalCase{
            "topZero",
            [] {
                Qwen4Router::route(tensor::zeros({2, H}), tensor::zeros({E, H}), 0, Arithmetic::topKThenSoftmax);
            },
            "router: top 0 of 8 experts"},
        RefusalCase{
            "topBeyond",
            [] {
                Qwen4Router::route(tensor::zeros({2, H}), tensor::zeros({E, H}), E + 1, Arithmetic::topKThenSoftmax);
            },
            "router: top 9 of 8 experts"},
        RefusalCase{"stackCounts",
                    [] {
                        // The stacks hold 8, 8 and 7 experts. Their inner shapes agree, so only
                        // the count can be refused.
                        Qwen4MoE::routedExperts(stack(E, I, H, 1).first, stack(E, I, H, 2).first,
                                                stack(E - 1, H, I, 3).first);
                    },
                    "routed experts must be three stacks of one count"},
        RefusalCase{"sharedExpertGateWide",
                    [] {
                        // An expert gate of two rows would give two logits per position, where one
                        // is needed to scale the output.
                        Qwen4MoE::SharedExpert(matrix(I, H, 1, 0.3).first, matrix(I, H, 2, 0.3).first,
                                               matrix(H, I, 3, 0.3).first, matrix(2, H, 4, 0.3).first);
                    },
                    "shared expert shapes do not agree"},
        RefusalCase{"sharedExpertStack",
                    [] {
                        // A stack with an expert axis isn't accepted in place of a plain matrix,
                        // although its last two axes have the right sizes.
                        Qwen4MoE::SharedExpert(stack(2, I, H, 1).first, matrix(I, H, 2, 0.3).first,
                                               matrix(H, I, 3, 0.3).first, matrix(1, H, 4, 0.3).first);
                    },
                    "shared expert shapes do not agree"},
        RefusalCase{"sharedWidth",
                    [] {
                        // The temporary Shared lives until the end of the full expression, so the
                        // weights it owns are still valid throughout the call.
                        Qwen4MoE::sharedExpert(tensor::zeros({2, H + 1}), *Shared::make().weights);
                    },
                    "shared expert: x [2, 65]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace moetest
}  // namespace corvane
