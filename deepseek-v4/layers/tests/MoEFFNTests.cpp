/*
 * Runs the mixture-of-experts feed-forward layer on seeded residuals, first against a reference
 * implementation, then with broken inputs to pin which error comes out and how far the work got. A
 * MoEFixture supplies parameters, geometry and a host backend whose call counters show whether the
 * routed experts were reached, while tokenMap builds the table used for hash routing. The two
 * refusal tables compare whole messages, so rewording an error means changing its row here. Tests
 * that swap or count the shared projections bypass the fixture's apply and call the layer's static
 * one with every argument spelled out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"
#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "deepseek-v4/layers/tests/MoETestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace moetest {

using v4test::MoEFixture;
using v4test::refusal;
using v4test::seeded;

// Ids follow a formula, so a run is repeatable: with k 2 and 6 experts, token 3 gets (15+0+1)%6 =
// 4 and (15+2+1)%6 = 0. The step of 2 keeps a row free of repeats only while k is at most 3 for 6
// experts; a fourth id would add 6 and land on the first again.
DeepSeekV4TokenExpertMap tokenMap(std::int64_t vocabulary, std::int64_t k, std::int64_t experts) {
    std::vector<std::int32_t> ids;
    for (std::int64_t t = 0; t < vocabulary; ++t) {
        for (std::int64_t j = 0; j < k; ++j) ids.push_back(static_cast<std::int32_t>((t * 5 + j * 2 + 1) % experts));
    }
    return DeepSeekV4TokenExpertMap::make(ids, vocabulary, k, experts);
}

// The name becomes part of the generated test name, so it must stay alphanumeric and differ
// between entries. A limit of zero stands for no clamping.
struct Routing {
    const char* name;
    bool hash;
    float limit;
};

class MoEFFNReferenceTest : public ::testing::TestWithParam<std::tuple<Routing, int>> {};

TEST_P(MoEFFNReferenceTest, MatchesTheFloat64Reference) {
    const auto& [routing, tokens] = GetParam();
    // The expert count 6 and the 2 experts per token must agree with the map built below, since a
    // map for another k is refused.
    MoEFixture f(2, 32, 6, 2, 32, 12, routing.limit);
    const auto residual = seeded(40 + static_cast<std::uint32_t>(tokens), {tokens, 2, 32}, -2, 2);
    // Same values seen as one row per token: the 2 streams of 32 lie end to end, giving 64
    // columns.
    v4reference::Matrix flat{tokens, 64, residual.matrix.values};
    std::vector<std::int64_t> tokenIds;
    std::vector<std::vector<std::int64_t>> hashIds;
    const DeepSeekV4TokenExpertMap map = tokenMap(50, 2, 6);
    // Gives 3, 10, 17 and so on. Because 7 and 50 share no factor, ids repeat only after 50
    // tokens, so the 125-token prompt covers the whole vocabulary twice and half of it again.
    for (int t = 0; t < tokens; ++t) tokenIds.push_back((t * 7 + 3) % 50);
    // For learned routing the list stays empty and is handed to the reference that way.
    if (routing.hash) hashIds = map.check(tokenIds);
    const DeepSeekV4Router::Choice choice = routing.hash
                                                ? DeepSeekV4Router::Choice{DeepSeekV4Router::TokenHash{tokenIds, map}}
                                                : DeepSeekV4Router::Choice{DeepSeekV4Router::Learned{f.bias.array}};
    const DeepSeekV4MoEFFN::Result result = f.apply(residual.array, choice);
    const MoEFixture::Reference reference = f.reference(flat, hashIds);

    // A wrong shape ends the test here, before the element comparisons that rely on it.
    ASSERT_EQ(result.residual.shape(), (tensor::Shape{tokens, 2, 32}));
    // Chosen experts must match exactly, order included; only the floating-point results below get
    // a tolerance.
    EXPECT_EQ(result.routing.ids, reference.choice.ids);
    EXPECT_LE(v4test::relativeDifference(result.residual, reference.residual), 1e-4);
    EXPECT_LE(v4test::relativeDifference(result.routing.weights, reference.choice.weights), 1e-4);
    // A hash route picks experts from the table and so reports no scores for the choice, while a
    // learned route must report them.
    EXPECT_EQ(routing.hash, !result.routing.scoresForChoice.has_value());
    // The backend is called a fixed number of times whether the prompt has 1, 9 or 125 tokens.
    EXPECT_EQ(f.backend.projectionCalls, 3);
    EXPECT_EQ(f.backend.prefetchCalls, 1);
}

// Four routings by three prompt lengths make twelve tests. The -0.0f entry compares equal to zero,
// so it must be accepted as nonnegative and behave as unclamped; a check on the sign bit would
// fail it.
INSTANTIATE_TEST_SUITE_P(
    RoutingsAndPrompts, MoEFFNReferenceTest,
    ::testing::Combine(::testing::Values(Routing{"learnedClamped", false, 0.75f}, Routing{"learnedUnclamped", false, 0},
                                         Routing{"hashClamped", true, 0.75f}, Routing{"hashUnclamped", true, -0.0f}),
                       ::testing::Values(1, 9, 125)),
    [](const auto& info) {
        // Yields names such as learnedClamped_9.
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

TEST(DeepSeekV4RoutedExpertsTest, RefusesBeforeAnyRead) {
    struct Case {
        const char* name;
        tensor::array input;
        ExpertSelection ids;
        tensor::array weights;
        float limit;
        std::string message;
    };
    const auto input = tensor::ones({2, 4}, tensor::float32);
    const auto weights = tensor::ones({2, 2}, tensor::float32);
    const float inf = std::numeric_limits<float>::infinity();
    // Some rows also pin the order of checks. In noTokens the weights have two rows for zero
    // tokens, yet the input message is expected, so the input is judged first; rowCountDiffers
    // likewise expects the id message although two weight rows face one id row. Rows of equal
    // length zero still count as not rectangular. NaN has its own row because it compares false
    // with everything, so a plain "less than zero" test lets it through.
    const Case cases[] = {
        {"noTokens",
         tensor::ones({0, 4}, tensor::float32),
         {},
         weights,
         0,
         "input must be a non-empty [tokens, hidden] matrix, got [0, 4]"},
        {"threeDimensionalInput",
         tensor::ones({2, 1, 4}, tensor::float32),
         {{0, 1}, {1, 2}},
         weights,
         0,
         "input must be a non-empty [tokens, hidden] matrix, got [2, 1, 4]"},
        {"unequalRows", input, {{0, 1}, {1}}, weights, 0, "expert ids must be a rectangular row per input token"},
        {"rowCountDiffers", input, {{0, 1}}, weights, 0, "expert ids must be a rectangular row per input token"},
        {"emptyFirstRow", input, {{}, {}}, weights, 0, "expert ids must be a rectangular row per input token"},
        {"weightsShape",
         input,
         {{0, 1}, {1, 2}},
         tensor::ones({2, 3}, tensor::float32),
         0,
         "routing weights must be [2, 2], got [2, 3]"},
        {"negativeLimit", input, {{0, 1}, {1, 2}}, weights, -1, "SwiGLU limit must be finite and nonnegative"},
        {"infiniteLimit", input, {{0, 1}, {1, 2}}, weights, inf, "SwiGLU limit must be finite and nonnegative"},
        {"notANumberLimit",
         input,
         {{0, 1}, {1, 2}},
         weights,
         std::nanf(""),
         "SwiGLU limit must be finite and nonnegative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend per case keeps its counters from carrying over.
        v4test::HostExpertBackend backend;
        RoutedExpertStep step;
        try {
            (void)DeepSeekV4RoutedExperts::applyStep(c.input, 0, c.ids, c.weights, backend, step, c.limit);
            ADD_FAILURE() << "accepted";
        } catch (const DeepSeekV4Error& error) {
            EXPECT_TRUE(std::holds_alternative<DeepSeekV4Error::Experts>(error.errorCase()));
            EXPECT_EQ(error.message(), c.message);
        }
        // The sum is zero only if neither a projection nor a prefetch was issued.
        EXPECT_EQ(backend.projectionCalls + backend.prefetchCalls, 0);
    }
}

TEST(DeepSeekV4MoEFFNTest, RefusalsBeforeAnyTensorWork) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        // Each edit spoils one part of a call that is otherwise valid, so the expected message can
        // come only from that part.
        std::function<void(MoEFixture&, tensor::array& residual, DeepSeekV4Router::Choice& route, bool& validate)> edit;
        std::string message;
    };
    const std::string geometryMessage = "MoE FFN geometry is invalid";
    const std::string residualMessage = "MoE FFN residual does not match its geometry";
    const std::string biasMessage = "learned route correction bias does not match the MoE geometry";
    const std::string hashMessage = "hash route token ids or token map do not match the MoE geometry";
    const std::string shapeMessage = "MoE FFN norm, router, or hyper-connection tensors have incompatible geometry";
    const std::string typeMessage = "MoE FFN parameters must be real floating point";
    // Vocabulary and expert count are fixed to fit the fixture, leaving the number of ids and k as
    // the only things a case can get wrong.
    const auto hashRoute = [](std::vector<std::int64_t> ids, std::int64_t k) {
        return DeepSeekV4Router::Choice{DeepSeekV4Router::TokenHash{std::move(ids), tokenMap(50, k, 6)}};
    };
    const Case cases[] = {
        {"everyExpertPerToken", [](auto& f, auto&, auto&, auto&) { f.geometry.expertsPerToken = 6; }, geometryMessage},
        {"negativeLimit", [](auto& f, auto&, auto&, auto&) { f.geometry.swiGLULimit = -1; }, geometryMessage},
        {"infiniteLimit", [&](auto& f, auto&, auto&, auto&) { f.geometry.swiGLULimit = inf; }, geometryMessage},
        {"zeroRoutingScale", [](auto& f, auto&, auto&, auto&) { f.geometry.routingScale = 0; }, geometryMessage},
        {"negativeLayer", [](auto& f, auto&, auto&, auto&) { f.geometry.layer = -1; }, geometryMessage},
        {"noTokens",
         [](auto&, auto& r, auto&, auto&) {
             r = tensor::zeros({0, 2, 32}, tensor::float32);
         },
         residualMessage},
        {"integerResidual",
         [](auto&, auto& r, auto&, auto&) {
             // The shape is right and only the type is wrong. It still gets the residual message,
             // since the type message covers the parameters alone.
             r = tensor::zeros({3, 2, 32}, tensor::int32);
         },
         residualMessage},
        {"wrongStreams",
         [](auto&, auto& r, auto&, auto&) {
             r = tensor::zeros({3, 3, 32}, tensor::float32);
         },
         residualMessage},
        {"biasWithTrailingAxis",
         [](auto&, auto&, auto& route, auto&) {
             // Holds the right six elements, but the extra axis is enough for refusal.
             route = DeepSeekV4Router::Learned{tensor::zeros({6, 1}, tensor::float32)};
         },
         biasMessage},
        {"integerBias",
         [](auto&, auto&, auto& route, auto&) { route = DeepSeekV4Router::Learned{tensor::zeros({6}, tensor::int32)}; },
         biasMessage},
        {"infiniteBiasSwept",
         [&](auto&, auto&, auto& route, auto&) {
             route = DeepSeekV4Router::Learned{tensor::full({6}, inf, tensor::float32)};
         },
         biasMessage},
        {"oneHashIdTooFew",
         [&](auto&, auto&, auto& route, auto&) {
             // The residual below has three tokens, so two ids are one short.
             route = hashRoute({1, 2}, 2);
         },
         hashMessage},
        {"oneHashIdTooMany",
         [&](auto&, auto&, auto& route, auto&) {
             route = hashRoute({1, 2, 3, 4}, 2);
         },
         hashMessage},
        {"mapForAnotherK",
         [&](auto&, auto&, auto& route, auto&) {
             // Three ids fit the three tokens; the fault is the map's three experts per token
             // where the geometry takes two.
             route = hashRoute({1, 2, 3}, 3);
         },
         hashMessage},
        {"normShape", [](auto& f, auto&, auto&, auto&) { f.norm = seeded(1, {33}); }, shapeMessage},
        {"routerShape",
         [](auto& f, auto&, auto&, auto&) {
             // One row short of the six experts.
             f.router = seeded(1, {5, 32});
         },
         shapeMessage},
        {"hyperScaleShape",
         [](auto& f, auto&, auto&, auto&) {
             f.hyperScale = seeded(1, {1, 3});
         },
         shapeMessage},
        {"hyperBaseShape", [](auto& f, auto&, auto&, auto&) { f.hyperBase = seeded(1, {7}); }, shapeMessage},
        {"hyperFunctionShape",
         [](auto& f, auto&, auto&, auto&) {
             f.hyperFunction = seeded(1, {8, 32});
         },
         shapeMessage},
        {"integerRouter",
         [](auto& f, auto&, auto&, auto&) {
             // Keeps the expected shape so that the type check, not the shape check, has to
             // answer.
             f.router.array = tensor::zeros({6, 32}, tensor::int32);
         },
         typeMessage},
        {"integerHyperBase",
         [](auto& f, auto&, auto&, auto&) { f.hyperBase.array = tensor::zeros({8}, tensor::int32); }, typeMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case because the edits change the fixture itself.
        MoEFixture f;
        tensor::array residual = seeded(2, {3, 2, 32}).array;
        DeepSeekV4Router::Choice route = DeepSeekV4Router::Learned{f.bias.array};
        // With true, a learned bias is swept for non-finite values, which infiniteBiasSwept
        // depends on. EdgeGeometriesAccepted passes false and sees the infinity refused later.
        bool validate = true;
        c.edit(f, residual, route, validate);
        int checks = 0;
        try {
            (void)f.apply(
                residual, route, [&] { ++checks; }, nullptr, validate);
            ADD_FAILURE() << "accepted";
        } catch (const DeepSeekV4Error& error) {
            EXPECT_TRUE(std::holds_alternative<DeepSeekV4Error::Configuration>(error.errorCase()));
            EXPECT_EQ(error.message(), c.message);
        }
        // The cancellation callback was not reached even once, so refusal comes ahead of the first
        // check.
        EXPECT_EQ(checks, 0);
        EXPECT_EQ(f.backend.projectionCalls + f.backend.prefetchCalls, 0);
    }
}

TEST(DeepSeekV4MoEFFNTest, EdgeGeometriesAccepted) {
    // One of two experts.
    MoEFixture f(1, 32, 2, 1, 32, 12, 0);
    const auto residual = seeded(3, {2, 1, 32}).array;
    EXPECT_NO_THROW((void)f.apply(residual, DeepSeekV4Router::Learned{f.bias.array}));
    MoEFixture g;
    const float inf = std::numeric_limits<float>::infinity();
    auto bias = tensor::full({6}, 0.0f, tensor::float32);
    // Only expert 0 ends up with an infinite bias; the other five stay at zero.
    bias = tensor::add(bias, tensor::array(std::vector<float>{inf, 0, 0, 0, 0, 0}.data(), {6}, tensor::float32));
    // Unswept, the bias passes this layer's check and reaches the router, which refuses its scores.
    try {
        (void)g.apply(
            seeded(4, {2, 2, 32}).array, DeepSeekV4Router::Learned{bias}, [] {}, nullptr, false);
        ADD_FAILURE() << "accepted";
    } catch (const DeepSeekV4Error& error) {
        // The error kind tells the two refusals apart: the layer's own sweep reports
        // Configuration, the router reports Routing.
        EXPECT_TRUE(std::holds_alternative<DeepSeekV4Error::Routing>(error.errorCase())) << error.what();
    }
}

TEST(DeepSeekV4MoEFFNTest, SharedDownOfTheWrongWidthIsRefusedAfterTheRoutedExperts) {
    MoEFixture f;
    // Takes the shared inner width of 12 correctly but returns 33 values where the hidden size is
    // 32.
    const auto wide = seeded(5, {33, 12}).array;
    try {
        (void)DeepSeekV4MoEFFN::apply(
            seeded(6, {3, 2, 32}).array, DeepSeekV4Router::Learned{f.bias.array}, f.norm.array, f.router.array,
            f.hyperFunction.array, f.hyperScale.array, f.hyperBase.array, v4test::linear(f.sharedGate.array),
            v4test::linear(wide), v4test::linear(f.sharedUp.array), f.geometry, f.backend, [] {}, nullptr, true);
        ADD_FAILURE() << "accepted";
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(error.message(), "shared expert down projection has incompatible geometry");
    }
    // The shared projections are passed as callables, so a wrong width shows only in their output.
    // By then the routed experts have made all three calls.
    EXPECT_EQ(f.backend.projectionCalls, 3);
}

TEST(DeepSeekV4MoEFFNTest, SharedGateAndUpOfDifferentWidthsAreRefused) {
    MoEFixture f;
    // Returns 11 values against the gate's 12, and SwiGLU multiplies the two elementwise.
    const auto narrow = seeded(5, {11, 32}).array;
    try {
        (void)DeepSeekV4MoEFFN::apply(
            seeded(6, {3, 2, 32}).array, DeepSeekV4Router::Learned{f.bias.array}, f.norm.array, f.router.array,
            f.hyperFunction.array, f.hyperScale.array, f.hyperBase.array, v4test::linear(f.sharedGate.array),
            v4test::linear(f.sharedDown.array), v4test::linear(narrow), f.geometry, f.backend, [] {}, nullptr, true);
        ADD_FAILURE() << "accepted";
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(error.message(), "shared expert gate and up projections have incompatible geometry");
    }
}

// A cancellation recorded while the routed experts run is reported by the check after the shared
// gate, before the up projection runs.
TEST(DeepSeekV4MoEFFNTest, CancellationAfterTheRoutedExpertsStopsBeforeTheUpProjection) {
    MoEFixture f;
    int checks = 0;
    int gateCalls = 0, upCalls = 0;
    const auto gate = v4test::linear(f.sharedGate.array);
    const auto up = v4test::linear(f.sharedUp.array);
    // Unrelated to DeepSeekV4Error, so a refusal cannot be mistaken for the cancellation; it would
    // escape the catch and fail the test.
    struct Cancelled {};
    try {
        (void)DeepSeekV4MoEFFN::apply(
            seeded(6, {3, 2, 32}).array, DeepSeekV4Router::Learned{f.bias.array}, f.norm.array, f.router.array,
            f.hyperFunction.array, f.hyperScale.array, f.hyperBase.array,
            [&](const tensor::array& x) {
                ++gateCalls;
                return gate(x);
            },
            v4test::linear(f.sharedDown.array),
            [&](const tensor::array& x) {
                ++upCalls;
                return up(x);
            },
            f.geometry, f.backend,
            [&] {
                // The third check is the one after the shared gate. Adding or removing an earlier
                // check in the layer shifts this number.
                if (++checks == 3) throw Cancelled{};
            },
            nullptr, true);
        ADD_FAILURE() << "not cancelled";
    } catch (const Cancelled&) {}
    EXPECT_EQ(f.backend.projectionCalls, 3);
    EXPECT_EQ(gateCalls, 1);
    EXPECT_EQ(upCalls, 0);
}

TEST(DeepSeekV4MoEFFNTest, AccountingBooksTheSweepAndTheSubmission) {
    MoEFixture f;
    // The switch is passed in as a map, so the process environment plays no part.
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    (void)f.apply(
        seeded(7, {2, 2, 32}).array, DeepSeekV4Router::Learned{f.bias.array}, [] {}, accounting.get(), true);
    using Phase = DeepSeekV4PhaseAccounting::Phase;
    // Sweeps and submissions may happen more than once, so only a minimum is required, whereas
    // routing must be selected exactly once per apply. The sweep is booked because validation is
    // on.
    EXPECT_GE(accounting->bracket(Phase::finitenessSweep).count, 1);
    EXPECT_EQ(accounting->bracket(Phase::routingSelect).count, 1);
    EXPECT_GE(accounting->bracket(Phase::gpuSubmit).count, 1);
}

}  // namespace moetest
}  // namespace corvane
