/*
 * Feeds the same seeded weights and input rows to K3MLA and to a reference implementation, then
 * compares outputs and caches. The parameterized test runs a prefill and two cached steps, and
 * each side carries its own cache forward from step to step. A second test checks that asking for
 * a trace fills it without changing the output. The last one checks the causal mask value by
 * value.
 */
#include "kimi-k3/operators/K3MLA.hpp"

#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using testing::expectClose;
using testing::hostValues;
using testing::PairedWeight;

constexpr double mlaTolerance = 1e-5;

// One set of weights in two forms, arrays for the code under test and matrices for the reference.
// Both must come from the same draws, or a mismatch would say nothing about the computation.
struct MLAPair {
    K3MLA::Weights weights;
    k3reference::MLAWeights reference;
};

// n 2 heads of F 16 + G 8 query columns, Dv 16, r 16, qr 24, h 32.
MLAPair seededMLA(std::uint32_t seed) {
    // The output columns of kva are 16 latent columns, which kvaNorm scales, followed by 8 more
    // that it does not cover. kvb yields 2 * 32 columns, 16 of key and 16 of value for each head.
    testing::SeededWeights make(seed);
    const PairedWeight qa = make.uniform({24, 32}, 0.3), qaNorm = make.between({24}, 0.5, 1.5),
                       qb = make.uniform({2 * 24, 24}, 0.4), kva = make.uniform({16 + 8, 32}, 0.3),
                       kvaNorm = make.between({16}, 0.5, 1.5), kvb = make.uniform({2 * 32, 16}, 0.4),
                       g = make.uniform({2 * 16, 32}, 0.3), o = make.uniform({32, 2 * 16}, 0.2);
    // Both initializers are positional. g and o are both 32 by 32 here, so swapping them would
    // still fit every shape and show up only in the values.
    return MLAPair{
        K3MLA::Weights{qa.array, qaNorm.array, qb.array, kva.array, kvaNorm.array, kvb.array, g.array, o.array},
        k3reference::MLAWeights{qa.matrix, qaNorm.vector(), qb.matrix, kva.matrix, kvaNorm.vector(), kvb.matrix,
                                g.matrix, o.matrix}};
}

k3reference::MLAStep referenceStep(const k3reference::Matrix& x, const MLAPair& mla, const TinyK3Config& config,
                                   const k3reference::MLACache& cache) {
    // The head sizes and the rank come from the config while seededMLA writes its shapes as
    // literals, so the two must agree.
    return k3reference::mlaExpanded(x, mla.reference, config.qkNopeHeadDim, config.qkRopeHeadDim, config.vHeadDim,
                                    config.kvLoraRank, config.mlaUseOutputGate, config.rmsNormEps, cache);
}

// The slice takes an exclusive end, so first 4 and count 2 give rows 4 and 5.
tensor::array mlaRows(const tensor::array& x, int first, int count) {
    return tensor::slice(x, {first, 0}, {first + count, x.shape(1)});
}

struct GateCase {
    const char* name;
    bool outputGate;
    // Lets a failing test print the case by name.
    friend std::ostream& operator<<(std::ostream& out, const GateCase& c) { return out << c.name; }
};

class MLAAgainstReference : public ::testing::TestWithParam<GateCase> {};

// The seven rows are split as 4, 2 and 1, which covers a prefill, a masked block on a cache and a
// single token.
TEST_P(MLAAgainstReference, APrefillAndCachedStepsMatchTheExpandedReference) {
    TinyK3Config config = testing::smallK3Config();
    config.mlaUseOutputGate = GetParam().outputGate;
    const MLAPair mla = seededMLA(71);
    testing::SeededWeights make(72);
    const PairedWeight x = make.uniform({7, 32}, 1.0);

    // No latents and no shared keys are passed, so this call starts without a cache. The last two
    // flags choose the expanded path and the trace.
    const auto prefill =
        K3MLA::forward(mlaRows(x.array, 0, 4), mla.weights, config, std::nullopt, std::nullopt, false, false);
    const auto referencePrefill = referenceStep(x.matrix.rowRange(0, 4), mla, config, {});
    expectClose(hostValues(prefill.output), referencePrefill.output.values, mlaTolerance, "prefill output");
    // Comparing the cache as well as the output makes a wrong state fail here, not later as a
    // wrong step.
    expectClose(hostValues(prefill.state.normalizedLatents), referencePrefill.cache.latents.values, mlaTolerance,
                "cached latents");
    expectClose(hostValues(prefill.state.sharedKeys), referencePrefill.cache.sharedKeys.values, mlaTolerance,
                "cached shared keys");

    // A block of two after the cache (masked), then one token (unmasked): absorbed and expanded.
    auto state = prefill.state;
    // The reference continues from its own cache, so an error in the tested state cannot leak into
    // the expected values.
    auto referenceCache = referencePrefill.cache;
    for (const auto& [first, count] : {std::pair{4, 2}, std::pair{6, 1}}) {
        const std::string step = "step at " + std::to_string(first);
        const auto absorbed = K3MLA::forward(mlaRows(x.array, first, count), mla.weights, config,
                                             state.normalizedLatents, state.sharedKeys, false, false);
        // Starts from the same state as the absorbed call, so the two differ in nothing but the
        // path taken.
        const auto expanded = K3MLA::forward(mlaRows(x.array, first, count), mla.weights, config,
                                             state.normalizedLatents, state.sharedKeys, true, false);
        const auto reference = referenceStep(x.matrix.rowRange(first, count), mla, config, referenceCache);
        expectClose(hostValues(absorbed.output), reference.output.values, mlaTolerance, step + " absorbed");
        expectClose(hostValues(expanded.output), reference.output.values, mlaTolerance, step + " expanded");
        // Two results that each agree with the reference could still lie on opposite sides of it,
        // so they are also compared directly.
        expectClose(hostValues(absorbed.output), hostValues(expanded.output), mlaTolerance,
                    step + " absorbed vs expanded");
        // The latents gain one row per token: 6 rows after the block of two, 7 after the last
        // token.
        EXPECT_EQ(absorbed.state.normalizedLatents.shape(), (tensor::Shape{first + count, 16}));
        // The absorbed state is the one carried on; the state from the expanded call is dropped.
        state = absorbed.state;
        referenceCache = reference.cache;
    }
}

// The lambda turns each case name into the test's suffix, so names must be unique and hold just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(OutputGate, MLAAgainstReference,
                         ::testing::Values(GateCase{"gated", true}, GateCase{"ungated", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three cached rows plus a block of two give 2 queries over 5 keys, the sizes behind the shapes
// below.
TEST(MLAInvariants, ATraceHoldsEveryIntermediateAndLeavesTheOutputUnchanged) {
    const TinyK3Config config = testing::smallK3Config();
    const MLAPair mla = seededMLA(81);
    testing::SeededWeights make(82);
    const PairedWeight x = make.uniform({5, 32}, 1.0);
    const auto prefix =
        K3MLA::forward(mlaRows(x.array, 0, 3), mla.weights, config, std::nullopt, std::nullopt, false, false);
    const auto plain = K3MLA::forward(mlaRows(x.array, 3, 2), mla.weights, config, prefix.state.normalizedLatents,
                                      prefix.state.sharedKeys, false, false);
    EXPECT_FALSE(plain.trace.has_value());
    // Traced without the expanded flag: scores from the absorbed path, keys and values expanded.
    const auto traced = K3MLA::forward(mlaRows(x.array, 3, 2), mla.weights, config, prefix.state.normalizedLatents,
                                       prefix.state.sharedKeys, false, true);
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(traced.trace.has_value());
    const auto& t = *traced.trace;
    // 48 is 2 heads times 24 query columns, still unsplit; queryStates below has the heads as its
    // first axis.
    EXPECT_EQ(t.qStates.shape(), (tensor::Shape{2, 48}));
    EXPECT_EQ(t.kvLoraWithRope.shape(), (tensor::Shape{2, 24}));
    EXPECT_EQ(t.kvStates.shape(), (tensor::Shape{2, 64}));
    EXPECT_EQ(t.queryStates.shape(), (tensor::Shape{2, 2, 24}));
    // Keys and values cover the 3 cached positions and the 2 new ones, while queries cover the new
    // ones alone.
    EXPECT_EQ(t.keyStates.shape(), (tensor::Shape{2, 5, 24}));
    EXPECT_EQ(t.valueStates.shape(), (tensor::Shape{2, 5, 16}));
    EXPECT_EQ(t.attentionScores.shape(), (tensor::Shape{2, 2, 5}));
    EXPECT_EQ(t.attentionOutput.shape(), (tensor::Shape{2, 32}));
    // Zero tolerance: both calls score through the absorbed path, so tracing may not alter a
    // single bit of the result's value.
    expectClose(hostValues(traced.output), hostValues(plain.output), 0.0, "traced output");
    // Query 0 of the block (position 3) must not see position 4.
    const auto probs = hostValues(t.attentionProbs);
    EXPECT_EQ(probs[4], 0.0);
    // The probabilities are flat in head, query, key order. With 5 keys, query 1 of head 0 starts
    // at index 5, so 5 + 4 is its weight on position 4, its own position.
    EXPECT_GT(probs[5 + 4], 0.0);
    // This entry point takes no flags and is compared within the tolerance, since its scores come
    // from the expanded path.
    const auto withTrace = K3MLA::forwardWithTrace(mlaRows(x.array, 3, 2), mla.weights, config,
                                                   prefix.state.normalizedLatents, prefix.state.sharedKeys);
    ASSERT_TRUE(withTrace.trace.has_value());
    expectClose(hostValues(withTrace.output), hostValues(plain.output), mlaTolerance, "expanded traced output");
}

TEST(MLACausalMask, NoMaskForOneQueryAndLowestFiniteValueAfterTheVisibleKeys) {
    // A single query is the newest position, so there is no later key to hide from it.
    EXPECT_FALSE(K3MLA::causalMask(1, 5).has_value());
    EXPECT_FALSE(K3MLA::causalMask(0, 5).has_value());
    const auto mask = K3MLA::causalMask(3, 5);
    ASSERT_TRUE(mask.has_value());
    // The leading axis of 1 lets one mask broadcast over the heads of the scores.
    EXPECT_EQ(mask->shape(), (tensor::Shape{1, 3, 5}));
    EXPECT_EQ(mask->dtype(), tensor::float32);
    const auto values = hostValues(*mask);
    // lowest() is the most negative finite float, whereas min() would be the smallest positive
    // one. Widening it to double is exact, so the values can be compared with equality.
    const double lowest = std::numeric_limits<float>::lowest();
    // Two cached positions: key j is hidden from query i exactly when j > 2 + i.
    for (int i = 0; i < 3; ++i) {
        // With 5 keys and 3 queries, query 0 sees keys 0 to 2, query 1 sees keys 0 to 3 and query
        // 2 sees all five.
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(values[static_cast<std::size_t>(i * 5 + j)], j > 2 + i ? lowest : 0.0)
                << "query " << i << " key " << j;
        }
    }
}

}  // namespace
}  // namespace corvane
