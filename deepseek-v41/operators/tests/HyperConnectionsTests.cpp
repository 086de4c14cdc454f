/*
 * Tests the operators that mix several parallel copies of a residual stream. Coefficients are
 * computed from the stream and three weight arrays; the pre values contract the copies into one
 * row per token, and the post and combination values expand a branch result back over the copies.
 * One test runs this whole path against a double-precision reference, and others use identity or
 * zero coefficients so that the exact result is known beforehand. The rest pin the result types
 * for bfloat16 input and the wording of the refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41HyperConnections.hpp"
#include "deepseek-v41/operators/tests/V41RefusalTestSupport.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"

namespace corvane {
namespace {

using namespace v41test;
namespace HC = DeepSeekV41HyperConnections;
using tensor::array;

// The sizes of one case: T tokens, each with M copies of width H.
struct Geometry {
    std::int64_t tokens, multiplicity, hidden;
};

// Every coefficient, the contraction and the expansion against the float64 reference, within
// 1e-5 of the largest reference magnitude (one operator on equal inputs).
TEST(V41HyperConnectionsTest, CoefficientsContractionAndExpansionMatchTheReference) {
    // The cases include a single copy, M = 1, where each combination is a 1 × 1 matrix.
    for (const Geometry g : {Geometry{3, 4, 8}, Geometry{2, 1, 5}, Geometry{1, 2, 32}}) {
        SCOPED_TRACE("M = " + std::to_string(g.multiplicity));
        // U is the number of values per token: M pre, M post and M × M combination, together M(M +
        // 2). For M = 4 that is 4 + 4 + 16 = 24, and for M = 1 it is 3.
        const std::int64_t T = g.tokens, M = g.multiplicity, H = g.hidden, U = M * (M + 2);
        const auto ti = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
        const Seeded stream = seeded(1, {ti(T), ti(M), ti(H)}, -2, 2);
        // One row per coefficient and one column per element of a token's flattened stream, so M =
        // 4 and H = 8 give [24, 32].
        const Seeded fn = seeded(2, {ti(U), ti(M * H)}, -0.5f, 0.5f);
        const Seeded scale = seeded(3, {3}, 0.5f, 1.5f);
        const Seeded base = seeded(4, {ti(U)}, -0.5f, 0.5f);
        const HC::Coefficients c =
            HC::coefficients(stream.array, fn.array, scale.array, base.array, M, 20, nullptr, true, 1e-6f, 1e-6f);
        EXPECT_EQ(c.pre.shape(), (tensor::Shape{ti(T), ti(M)}));
        EXPECT_EQ(c.combination.shape(), (tensor::Shape{ti(T), ti(M), ti(M)}));
        EXPECT_EQ(c.pre.dtype(), tensor::float32);
        // The iteration count and both epsilons must equal those passed to the operator above, or
        // the two results would differ for a reason other than rounding.
        const v41reference::MixCoefficients ref = v41reference::mixCoefficients(
            stream.matrix.values, T, M, H, fn.matrix.values, scale.matrix.values, base.matrix.values, 20, 1e-6, 1e-6);
        EXPECT_LE(relativeDifference(hostDoubles(c.pre), ref.pre), 1e-5);
        EXPECT_LE(relativeDifference(hostDoubles(c.post), ref.post), 1e-5);
        EXPECT_LE(relativeDifference(hostDoubles(c.combination), ref.combination), 1e-5);

        // The reference contraction takes the operator's own pre values, so an error in the
        // coefficients is not counted a second time here. The expansion below does the same with
        // post and combination.
        const std::vector<double> pre = hostDoubles(c.pre);
        EXPECT_LE(relativeDifference(hostDoubles(HC::contract(stream.array, c.pre)),
                                     v41reference::contractStream(stream.matrix.values, pre, T, M, H)),
                  1e-5);
        // The branch has one row per token and no copy axis; expansion spreads it over the M
        // copies.
        const Seeded branch = seeded(5, {ti(T), ti(H)});
        EXPECT_LE(
            relativeDifference(hostDoubles(HC::expand(branch.array, stream.array, c.post, c.combination)),
                               v41reference::expandStream(branch.matrix.values, stream.matrix.values,
                                                          hostDoubles(c.post), hostDoubles(c.combination), T, M, H)),
            1e-5);
    }
}

// Each row of the identity mix is 1, 0, 0, 0, so contraction must give back copy 0 and nothing of
// the other three.
TEST(V41HyperConnectionsTest, IdentityPreMixReadsCopyZeroBitIdentically) {
    const Seeded stream = seeded(7, {3, 4, 6}, -100, 100);
    // Rounded before both paths, so the expected slice and the contracted result start from the
    // same bfloat16 values and can be compared exactly.
    const array streamBF16 = tensor::astype(stream.array, tensor::bfloat16);
    const array mix = HC::identityPreMix(3, 4);
    EXPECT_EQ(hostFloats(mix), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    // The slice keeps a copy axis of length 1, and the reshape drops it to match the [3, 6] of the
    // contraction.
    const array copy0 = tensor::reshape(tensor::slice(streamBF16, {0, 0, 0}, {3, 1, 6}), {3, 6});
    const array contracted = HC::contract(streamBF16, mix);
    EXPECT_EQ(contracted.dtype(), tensor::bfloat16);
    EXPECT_EQ(hostFloats(contracted), hostFloats(copy0));
}

// A zero post removes the branch and an identity combination maps each copy to itself, so only the
// residual is left.
TEST(V41HyperConnectionsTest, ExpansionWithZeroPostAndIdentityCombinationKeepsTheResidual) {
    const Seeded residual = seeded(8, {2, 3, 5});
    const Seeded branch = seeded(9, {2, 5});
    const array zeroPost = tensor::zeros({2, 3}, tensor::float32);
    // Two 3 × 3 identity matrices laid end to end. The diagonal entry for token t and copy i is at
    // 9t + 3i + i, so the last one, t = 1 and i = 2, is element 17 of 18.
    std::vector<float> eye(2 * 9, 0.0f);
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 3; ++i) eye[static_cast<std::size_t>(t * 9 + i * 3 + i)] = 1.0f;
    const array bf16Branch = tensor::astype(branch.array, tensor::bfloat16);
    const array kept = HC::expand(bf16Branch, residual.array, zeroPost, floats(eye, {2, 3, 3}));
    // The result takes the type of the branch, not that of the float32 residual, so the expected
    // residual is rounded to bfloat16 as well.
    EXPECT_EQ(kept.dtype(), tensor::bfloat16);
    EXPECT_EQ(hostFloats(kept), hostFloats(tensor::astype(residual.array, tensor::bfloat16)));

    // With no combination every copy j becomes post[t, j] × branch.
    const Seeded post = seeded(10, {2, 3});
    const array written =
        HC::expand(branch.array, residual.array, post.array, tensor::zeros({2, 3, 3}, tensor::float32));
    // With the residual term gone each element is a single float32 product, which allows exact
    // comparison. Element (t, j, h) is at (3t + j) × 5 + h, so (1, 2, 4) is the last, 29.
    const std::vector<float> w = hostFloats(written);
    const std::vector<float> p = hostFloats(post.array);
    const std::vector<float> b = hostFloats(branch.array);
    for (int t = 0; t < 2; ++t)
        for (int j = 0; j < 3; ++j)
            for (int h = 0; h < 5; ++h)
                EXPECT_EQ(w[static_cast<std::size_t>((t * 3 + j) * 5 + h)],
                          p[static_cast<std::size_t>(t * 3 + j)] * b[static_cast<std::size_t>(t * 5 + h)]);
}

// The coefficients are float32 whatever the type of the stream, while contraction returns the
// stream's own type. Here M = 2 and H = 4, so the function is 2 × 4 = 8 rows by 2 × 4 = 8 columns.
TEST(V41HyperConnectionsTest, BFloat16StreamStillGivesFloat32Coefficients) {
    const array stream = tensor::astype(seeded(11, {2, 2, 4}).array, tensor::bfloat16);
    const HC::Coefficients c = HC::coefficients(stream, seeded(12, {8, 8}).array, seeded(13, {3}).array,
                                                seeded(14, {8}).array, 2, 3, nullptr, false, 1e-6f, 1e-6f);
    EXPECT_EQ(c.pre.dtype(), tensor::float32);
    EXPECT_EQ(c.post.dtype(), tensor::float32);
    EXPECT_EQ(c.combination.dtype(), tensor::float32);
    EXPECT_EQ(HC::contract(stream, c.pre).dtype(), tensor::bfloat16);
}

TEST(V41HyperConnectionsTest, RefusalsNameTheRuleWithTheirCase) {
    const array stream = tensor::zeros({2, 4, 7}, tensor::float32);
    const array scale = tensor::ones({3}, tensor::float32);
    const array base = tensor::zeros({24}, tensor::float32);
    // Builds a deferred call with one argument changed and the others valid, so each case breaks
    // one rule.
    const auto coefficients = [&](const array& s, const array& fn, float normEpsilon, std::int64_t m = 4,
                                  std::int64_t iterations = 20, const array* sc = nullptr) {
        // The arrays passed in are often temporaries, so they are captured by value. The scale,
        // the base and whatever sc points to are held by reference and must outlive the list of
        // cases.
        return [&, fn, s, normEpsilon, m, iterations, sc] {
            HC::coefficients(s, fn, sc ? *sc : scale, base, m, iterations, nullptr, true, 1e-6f, normEpsilon);
        };
    };
    // The valid function for M = 4 and H = 7: 4 × 6 = 24 rows and 4 × 7 = 28 columns.
    const array fn = tensor::zeros({24, 28}, tensor::float32);
    const array nanScale = floats({1.0f, NAN, 1.0f}, {3});
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"stream rank", coefficients(tensor::zeros({2, 28}, tensor::float32), fn, 1e-6f),
         v41Text(v41Configuration, "mHC stream must be [tokens, 4, hidden], got [2, 28]")},
        {"no tokens", coefficients(tensor::zeros({0, 4, 7}, tensor::float32), fn, 1e-6f),
         v41Text(v41Configuration, "mHC stream must be [tokens, 4, hidden], got [0, 4, 7]")},
        {"zero norm epsilon", coefficients(stream, fn, 0.0f),
         v41Text(v41Configuration, "mHC norm epsilon must be finite and positive, got 0.0")},
        {"function one column short", coefficients(stream, tensor::zeros({24, 27}, tensor::float32), 1e-6f),
         v41Text(v41Configuration, "hc_*_fn must be [24, 28], got [24, 27]")},
        {"split iterations", coefficients(stream, fn, 1e-6f, 4, 0),
         "3: multiplicity, iterations, and epsilon must be positive"},
        {"non-finite scale", coefficients(stream, fn, 1e-6f, 4, 20, &nanScale), "3: scale contains a non-finite value"},
        {"contraction",
         [&] {
             HC::contract(stream, tensor::zeros({2, 3}, tensor::float32));
         },
         v41Text(v41Configuration,
                 "mHC contraction needs [tokens, multiplicity, hidden] and [tokens, multiplicity]; got [2, 4, 7] and "
                 "[2, 3]")},
        {"expansion",
         [&] {
             // The last axis of the combination is 3 where the residual has 4 copies; the other
             // three shapes agree with each other.
             HC::expand(tensor::zeros({2, 7}, tensor::float32), stream, tensor::zeros({2, 4}, tensor::float32),
                        tensor::zeros({2, 4, 3}, tensor::float32));
         },
         v41Text(v41Configuration,
                 "mHC expansion shapes do not agree: branch [2, 7], residual [2, 4, 7], post [2, 4], comb [2, 4, 3]")},
        {"identity pre-mix", [] { HC::identityPreMix(0, 4); },
         v41Text(v41Configuration, "identity pre-mix needs positive tokens and multiplicity, got 0 and 4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An expected text that begins with "3: " is compared through v4Failure and the others
        // through v41Failure. Searching backwards from position 0 can match only at the very
        // start, so this is a prefix test.
        const bool splitCase = c.expected.rfind("3: ", 0) == 0;
        EXPECT_EQ(splitCase ? v4Failure(c.body) : v41Failure(c.body), c.expected);
    }
}

// The width check must hold at full size: 4 × 7168 = 28672 columns are needed, and 28671 is
// refused although it is only one short.
TEST(V41HyperConnectionsTest, WideGeometryChecksTheFunctionExactlyAndSubnormalEpsilonIsAccepted) {
    // M = 4, H = 7168: the function must be [24, 28672].
    const array stream = tensor::zeros({1, 4, 7168}, tensor::float32);
    const array scale = tensor::ones({3}, tensor::float32);
    const array base = tensor::zeros({24}, tensor::float32);
    EXPECT_EQ(v41Failure([&] {
                  HC::coefficients(stream, tensor::zeros({24, 28671}, tensor::float32), scale, base, 4, 1, nullptr,
                                   false, 1e-6f, 1e-6f);
              }),
              v41Text(v41Configuration, "hc_*_fn must be [24, 28672], got [24, 28671]"));
    // The smallest positive float is still above zero, so it passes the rule that refuses 0.0.
    const float subnormal = std::numeric_limits<float>::denorm_min();
    // With M = 1 and H = 4 the function is [3, 4] and the base has 3 entries. Only the shapes are
    // checked below, not the values.
    const HC::Coefficients c =
        HC::coefficients(seeded(15, {1, 1, 4}).array, seeded(16, {3, 4}).array, scale,
                         tensor::zeros({3}, tensor::float32), 1, 2, nullptr, false, 1e-6f, subnormal);
    EXPECT_EQ(c.pre.shape(), (tensor::Shape{1, 1}));
    EXPECT_EQ(c.post.shape(), (tensor::Shape{1, 1}));
    EXPECT_EQ(c.combination.shape(), (tensor::Shape{1, 1, 1}));
}

}  // namespace
}  // namespace corvane
