/*
 * Tests the KDA step, its decay, its recurrence and the binding of A_log. The reference tests run
 * the same seeded weights through K3KDA::forward and a double-precision step, each side feeding
 * its own carried state into its next block. The invariant tests need no reference: they compare
 * the operator with itself when a sequence is split, resumed from saved values, padded with zeros
 * or computed by another path. The state that passes between calls consists of three convolution
 * windows and the recurrent matrix, so most checks cover it beside the outputs.
 */
#include "kimi-k3/operators/K3KDA.hpp"

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using testing::expectClose;
using testing::hostValues;
using testing::PairedWeight;

constexpr int kdaHidden = 32;
constexpr int heads = 2;
constexpr int headDim = 16;
// A convolution over 4 inputs needs the 3 before the current one, which is why the carried windows
// have kernel - 1 rows.
constexpr int kernel = 4;
// 2 · 16 = 32, the same as kdaHidden, so the projections between the two are square here and a
// transposed one would not be caught by its shape.
constexpr int channels = heads * headDim;
// Handed to the operator and to the reference alike; the reference widens this float, so both work
// with the same number.
constexpr float eps = 1e-5f;
constexpr double kdaTolerance = 1e-5;

// One set of weights in two forms. Both must come from the same draws, or every comparison with
// the reference loses its meaning.
struct KDAPair {
    K3KDA::Weights weights;
    k3reference::KDAWeights reference;
};

// The declarators draw from one generator from left to right, so inserting or reordering a weight
// can change the values of those after it for the same seed.
KDAPair seededKDA(std::uint32_t seed) {
    testing::SeededWeights make(seed);
    const PairedWeight q = make.uniform({channels, kdaHidden}, 0.3), k = make.uniform({channels, kdaHidden}, 0.3),
                       v = make.uniform({channels, kdaHidden}, 0.3), qc = make.uniform({channels, kernel}, 0.6),
                       kc = make.uniform({channels, kernel}, 0.6), vc = make.uniform({channels, kernel}, 0.6),
                       fa = make.uniform({4, kdaHidden}, 0.3), fb = make.uniform({channels, 4}, 0.5),
                       b = make.uniform({heads, kdaHidden}, 0.3), g = make.uniform({channels, kdaHidden}, 0.3),
                       aLog = make.between({heads}, -1.0, 0.5), dt = make.uniform({channels}, 0.5),
                       norm = make.between({headDim}, 0.5, 1.5), o = make.uniform({kdaHidden, channels}, 0.2);
    // Both aggregates are filled by position, and many members share type and shape, so a swapped
    // pair would compile and run. The closing empty braces leave the last member of the operator's
    // weights unset; the test of tap rows fills convolutionRows itself.
    return KDAPair{
        K3KDA::Weights{q.array,
                       k.array,
                       v.array,
                       qc.array,
                       kc.array,
                       vc.array,
                       fa.array,
                       fb.array,
                       b.array,
                       g.array,
                       aLog.array,
                       dt.array,
                       norm.array,
                       o.array,
                       {}},
        k3reference::KDAWeights{q.matrix, k.matrix, v.matrix, qc.matrix, kc.matrix, vc.matrix, fa.matrix, fb.matrix,
                                b.matrix, g.matrix, aLog.vector(), dt.vector(), norm.vector(), o.matrix}};
}

// The reference keeps the last K inputs as columns [C, K]; the step carries the newest K-1 as rows.
std::vector<double> newestRows(const k3reference::Matrix& window) {
    std::vector<double> rows;
    // Starting at 1 drops the oldest input. For a [32, 4] window the columns 1, 2 and 3 are
    // written one after another, giving 96 values in the row order of the step's [3, 32] window.
    for (std::int64_t i = 1; i < window.cols; ++i) {
        for (std::int64_t c = 0; c < window.rows; ++c) rows.push_back(window.at(c, i));
    }
    return rows;
}

void expectStateClose(const K3KDA::State& state, const k3reference::KDAState& reference, const std::string& what) {
    // The tuples hold pointers, so the loop walks over the three windows without copying arrays or
    // matrices.
    for (const auto& [carried, window, name] :
         {std::tuple{&state.convQ, &reference.convQ, " convQ"}, std::tuple{&state.convK, &reference.convK, " convK"},
          std::tuple{&state.convV, &reference.convV, " convV"}}) {
        EXPECT_EQ(carried->shape(), (tensor::Shape{kernel - 1, channels})) << what << name;
        expectClose(hostValues(*carried), newestRows(*window), kdaTolerance, what + name);
    }
    // The recurrent state has the same layout on both sides and is compared as it is, whereas the
    // windows had to be reordered first.
    expectClose(hostValues(state.recurrent), reference.recurrent, kdaTolerance, what + " recurrent");
}

// For two states of the operator itself: their layouts already agree, so nothing is reordered and
// the second one stands in for the reference.
void expectStatesEqualWithin(const K3KDA::State& a, const K3KDA::State& b, const std::string& what) {
    expectClose(hostValues(a.convQ), hostValues(b.convQ), kdaTolerance, what + " convQ");
    expectClose(hostValues(a.convV), hostValues(b.convV), kdaTolerance, what + " convV");
    expectClose(hostValues(a.recurrent), hostValues(b.recurrent), kdaTolerance, what + " recurrent");
}

// Rows [first, first + count) at full width: kdaRows(x, 5, 2) is the tokens 5 and 6.
tensor::array kdaRows(const tensor::array& x, int first, int count) {
    return tensor::slice(x, {first, 0}, {first + count, x.shape(1)});
}

// The two forms of the decay: an empty lowerBound selects the unbounded one and is passed to the
// reference as nullopt too.
struct BoundCase {
    const char* name;
    std::optional<float> lowerBound;
    friend std::ostream& operator<<(std::ostream& out, const BoundCase& c) { return out << c.name; }
};

class KDAAgainstReference : public ::testing::TestWithParam<BoundCase> {};

TEST_P(KDAAgainstReference, BlocksWithCarriedWindowsAndStateMatchTheReference) {
    const auto bound = GetParam().lowerBound;
    const std::optional<double> referenceBound = bound ? std::optional<double>(*bound) : std::nullopt;
    const KDAPair kda = seededKDA(11);
    testing::SeededWeights make(12);
    const PairedWeight x = make.uniform({7, kdaHidden}, 1.0);

    // Five tokens from nothing, then two more from the carried state.
    const auto first =
        K3KDA::forward(kdaRows(x.array, 0, 5), kda.weights, heads, headDim, bound, std::nullopt, eps, false);
    // The reference is given an explicit zero state where the operator gets nullopt, so the test
    // also fixes that no state means a zero state.
    const auto referenceFirst =
        k3reference::kdaStep(x.matrix.rowRange(0, 5), kda.reference, heads, headDim, referenceBound,
                             k3reference::kdaZeroState(heads, headDim, kernel), eps);
    expectClose(hostValues(first.output), referenceFirst.output.values, kdaTolerance, "first block output");
    // Five tokens exceed the three rows of a window, so after this block the windows hold only
    // real inputs and none of the initial zeros.
    expectStateClose(first.state, referenceFirst.state, "first block");

    // Two tokens are fewer than the three window rows, so the new window must join old and new:
    // token 4 from the carried state, then 5 and 6. Replacing the window with the block's own rows
    // would fail here.
    const auto second =
        K3KDA::forward(kdaRows(x.array, 5, 2), kda.weights, heads, headDim, bound, first.state, eps, false);
    const auto referenceSecond = k3reference::kdaStep(x.matrix.rowRange(5, 2), kda.reference, heads, headDim,
                                                      referenceBound, referenceFirst.state, eps);
    expectClose(hostValues(second.output), referenceSecond.output.values, kdaTolerance, "second block output");
    expectStateClose(second.state, referenceSecond.state, "second block");
}

TEST_P(KDAAgainstReference, LogDecayMatchesTheReferenceAndStaysInItsRange) {
    const auto bound = GetParam().lowerBound;
    testing::SeededWeights make(21);
    const PairedWeight gate = make.uniform({3, channels}, 6.0);
    const PairedWeight aLog = make.between({heads}, -1.0, 1.0);
    const PairedWeight dtBias = make.uniform({channels}, 1.0);
    // The operator takes the gate per head, so [3, 32] is viewed as [3, 2, 16]; its values come
    // back in the same flat order as the loops below.
    const auto g =
        hostValues(K3KDA::logDecay(tensor::reshape(gate.array, {3, heads, headDim}), aLog.array, dtBias.array, bound));
    std::vector<double> expected;
    for (std::int64_t t = 0; t < 3; ++t) {
        for (std::int64_t c = 0; c < channels; ++c) {
            // A_log has one entry per head and the bias one per channel: channel 20 uses A_log
            // entry 20 / 16 = 1 and bias entry 20.
            expected.push_back(k3reference::kdaLogDecay(gate.matrix.at(t, c),
                                                        aLog.matrix.values[static_cast<std::size_t>(c / headDim)],
                                                        dtBias.matrix.values[static_cast<std::size_t>(c)],
                                                        bound ? std::optional<double>(*bound) : std::nullopt));
        }
    }
    expectClose(g, expected, kdaTolerance, "log decay");
    for (double value : g) {
        const double factor = std::exp(value);
        if (bound) {
            // The bounded decay stays strictly between exp(bound) and 1, for -5 between about
            // 0.0067 and 1. The factor 1 - 1e-6 leaves room for a float32 result rounded onto the
            // bound.
            EXPECT_GT(factor, std::exp(static_cast<double>(*bound)) * (1 - 1e-6));
            EXPECT_LT(factor, 1.0);
        } else {
            // Without a bound the factor may come arbitrarily close to either end; 1 itself is
            // accepted, but 0 would mean that the state was wiped out.
            EXPECT_GT(factor, 0.0);
            EXPECT_LE(factor, 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(GateBounds, KDAAgainstReference,
                         ::testing::Values(BoundCase{"withoutLowerBound", std::nullopt},
                                           BoundCase{"withLowerBoundMinus5", -5.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KDAInvariants, OneBlockEqualsTokenByTokenWithTheStateCarried) {
    const KDAPair kda = seededKDA(31);
    testing::SeededWeights make(32);
    const PairedWeight x = make.uniform({6, kdaHidden}, 1.0);
    const auto block = K3KDA::forward(x.array, kda.weights, heads, headDim, -5.0f, std::nullopt, eps, false);

    // Empty for the first token only; from then on it carries what the previous step returned.
    std::optional<K3KDA::State> state;
    std::vector<double> stepwise;
    for (int t = 0; t < 6; ++t) {
        auto step = K3KDA::forward(kdaRows(x.array, t, 1), kda.weights, heads, headDim, -5.0f, state, eps, false);
        const auto values = hostValues(step.output);
        // Appended in token order, the single rows form the same flat sequence as the block's [6,
        // 32] output.
        stepwise.insert(stepwise.end(), values.begin(), values.end());
        // The output has already been copied to the host, so the state can be moved out of the
        // step; that is why step is not const.
        state = std::move(step.state);
    }
    expectClose(stepwise, hostValues(block.output), kdaTolerance, "token-by-token outputs");
    expectStatesEqualWithin(*state, block.state, "final state");
}

TEST(KDAInvariants, ASavedStateFedBackGivesTheUninterruptedOutput) {
    const KDAPair kda = seededKDA(41);
    testing::SeededWeights make(42);
    const PairedWeight x = make.uniform({5, kdaHidden}, 1.0);
    // The uninterrupted run gives the expected values for both the last two outputs and the final
    // state.
    const auto whole = K3KDA::forward(x.array, kda.weights, heads, headDim, std::nullopt, std::nullopt, eps, false);
    const auto head =
        K3KDA::forward(kdaRows(x.array, 0, 3), kda.weights, heads, headDim, std::nullopt, std::nullopt, eps, false);
    // Through host memory, as a saved state would come back.
    auto restored = [](const tensor::array& a) {
        // Every float32 number survives the way to double and back unchanged, so the round trip
        // adds no error of its own.
        const auto values = hostValues(a);
        std::vector<float> floats(values.begin(), values.end());
        return tensor::array(floats.data(), a.shape(), tensor::float32);
    };
    // Filled by position in the order Q, K, V, recurrent; the three windows have the same shape,
    // so a mix-up would show only in the values.
    const K3KDA::State saved{restored(head.state.convQ), restored(head.state.convK), restored(head.state.convV),
                             restored(head.state.recurrent)};
    const auto tail =
        K3KDA::forward(kdaRows(x.array, 3, 2), kda.weights, heads, headDim, std::nullopt, saved, eps, false);
    // The tail's rows 0 and 1 are tokens 3 and 4 of the whole sequence.
    expectClose(hostValues(tail.output), hostValues(kdaRows(whole.output, 3, 2)), kdaTolerance, "resumed outputs");
    expectStatesEqualWithin(tail.state, whole.state, "resumed state");
}

TEST(KDAInvariants, AFirstTokenEqualsTheSameTokenAfterZeroTokens) {
    const KDAPair kda = seededKDA(51);
    testing::SeededWeights make(52);
    const PairedWeight x = make.uniform({1, kdaHidden}, 1.0);
    const auto alone = K3KDA::forward(x.array, kda.weights, heads, headDim, -5.0f, std::nullopt, eps, false);
    // Three zero rows fill exactly the window that the real token looks back on, so it sits in row
    // 3 of a [4, 32] input. Its output must not depend on whether that past is absent or made of
    // zeros.
    const tensor::array padded = tensor::concatenate({tensor::zeros({kernel - 1, kdaHidden}), x.array}, 0);
    const auto afterZeros = K3KDA::forward(padded, kda.weights, heads, headDim, -5.0f, std::nullopt, eps, false);
    expectClose(hostValues(alone.output), hostValues(kdaRows(afterZeros.output, kernel - 1, 1)), kdaTolerance,
                "first-token output");
}

TEST(KDAInvariants, PerPositionStatesAreKeptOnlyWhenAskedFor) {
    const KDAPair kda = seededKDA(61);
    testing::SeededWeights make(62);
    const PairedWeight x = make.uniform({3, kdaHidden}, 1.0);
    const auto plain = K3KDA::forward(x.array, kda.weights, heads, headDim, std::nullopt, std::nullopt, eps, false);
    EXPECT_TRUE(plain.trace.recurrentStatePerPosition.empty());
    const auto captured = K3KDA::forward(x.array, kda.weights, heads, headDim, std::nullopt, std::nullopt, eps, true);
    // One state per token. The assertion guards the index 2 below, where the tolerance is 0
    // because a transpose rearranges values without computing any.
    ASSERT_EQ(captured.trace.recurrentStatePerPosition.size(), 3u);
    // The last working-layout state is the stored state transposed back.
    expectClose(hostValues(captured.trace.recurrentStatePerPosition[2]),
                hostValues(tensor::transpose(captured.state.recurrent, {0, 2, 1})), 0.0, "last per-position state");
    EXPECT_EQ(captured.trace.recurrentStateFinalVFirst.shape(), (tensor::Shape{heads, headDim, headDim}));
    EXPECT_EQ(captured.trace.oNorm.shape(), (tensor::Shape{3, heads, headDim}));
}

// Both sides are made dense first, so that equal values in different layouts give equal bytes. The
// shapes are compared before memcmp, which reads x.nbytes() from both buffers. Unlike ==, it tells
// -0 from 0 and matches a NaN with the same bits.
bool sameFloatBits(const tensor::array& a, const tensor::array& b) {
    const tensor::array x = tensor::contiguous(tensor::astype(a, tensor::float32));
    const tensor::array y = tensor::contiguous(tensor::astype(b, tensor::float32));
    tensor::eval({x, y});
    return x.shape() == y.shape() && std::memcmp(x.data<float>(), y.data<float>(), x.nbytes()) == 0;
}

// The recurrence runs as one node computed on the host, for a decode's single token as for a block,
// unless per-token states are kept; the graph of nodes per token (what capturing takes) must give
// the same bits, for key widths below, at and past the sums' eight partials, with or without a
// carried state, and for a carried state given as the transposed view a layer's state is.
TEST(KDAInvariants, TheHostRecurrenceGivesTheGraphsBits) {
    // Key and value widths differ in most cases, so that exchanging the two axes of the state
    // changes its shape; carried says whether a random initial state is passed.
    struct Shape4 {
        const char* name;
        int tokens, heads, keyDim, valueDim;
        bool carried;
    };
    const Shape4 cases[] = {
        {"twoTokensNarrow", 2, 1, 5, 3, false},      {"keysBelowEight", 7, 2, 7, 9, true},
        {"keysPastEight", 9, 2, 13, 6, false},       {"modelWidth", 40, 2, 64, 64, true},
        {"threeHeadsOddWidth", 17, 3, 24, 11, true}, {"oneTokenCarried", 1, 2, 64, 64, true},
        {"oneTokenFresh", 1, 3, 9, 5, false},
    };
    for (const Shape4& c : cases) {
        testing::SeededWeights make(77);
        const auto q = make.uniform({c.tokens, c.heads, c.keyDim}, 0.5).array;
        const auto k = make.uniform({c.tokens, c.heads, c.keyDim}, 0.5).array;
        const auto v = make.uniform({c.tokens, c.heads, c.valueDim}, 1.0).array;
        // Negated magnitudes keep the log decay at or below 0, as logDecay gives it, so the
        // factors do not exceed 1 and the state cannot grow through them over 40 tokens.
        const auto g = tensor::negative(tensor::abs(make.uniform({c.tokens, c.heads, c.keyDim}, 0.3).array));
        const auto beta = tensor::sigmoid(make.uniform({c.tokens, c.heads}, 2.0).array);
        std::optional<tensor::array> initial;
        if (c.carried) initial = make.uniform({c.heads, c.keyDim, c.valueDim}, 0.2).array;
        // The last argument picks the path: false runs the host node, true keeps the states per
        // token and so takes the graph.
        const K3KDA::Recurrence host = K3KDA::recurrence(q, k, v, g, beta, initial, false);
        const K3KDA::Recurrence graph = K3KDA::recurrence(q, k, v, g, beta, initial, true);
        EXPECT_EQ(host.outputs.shape(), graph.outputs.shape()) << c.name;
        EXPECT_TRUE(sameFloatBits(host.outputs, graph.outputs)) << c.name << " outputs";
        EXPECT_TRUE(sameFloatBits(host.finalState, graph.finalState)) << c.name << " final state";
        // Without a carried state there is no view to read, and the remaining check does not
        // apply.
        if (!initial) continue;
        // The state as a layer carries it: value axis first, read through a transposed view.
        const tensor::array valueFirst = tensor::contiguous(tensor::transpose(*initial, {0, 2, 1}));
        // The contiguous copy matters: two transposes alone would cancel out to the original dense
        // layout, while transposing the copied value-first storage gives the same values with
        // strides out of row order.
        const K3KDA::Recurrence strided =
            K3KDA::recurrence(q, k, v, g, beta, tensor::transpose(valueFirst, {0, 2, 1}), false);
        EXPECT_TRUE(sameFloatBits(strided.outputs, graph.outputs)) << c.name << " outputs, strided state";
        EXPECT_TRUE(sameFloatBits(strided.finalState, graph.finalState)) << c.name << " final state, strided";
    }
}

// ---- Binding the decay rates --------------------------------------------------------------------

struct ALogCase {
    const char* name;
    std::vector<float> stored;
    std::vector<double> bound;  // empty when refused
    // Null when the entries should bind; otherwise the complete reason, without the prefix that
    // what() puts before it.
    const char* refusal;
    friend std::ostream& operator<<(std::ostream& out, const ALogCase& c) { return out << c.name; }
};

class ResolveALog : public ::testing::TestWithParam<ALogCase> {};

TEST_P(ResolveALog, BindsOrRefusesWithItsSentence) {
    // Two heads of dimension four.
    const auto& c = GetParam();
    const tensor::array stored(c.stored.data(), tensor::Shape{static_cast<int>(c.stored.size())}, tensor::float32);
    if (c.refusal == nullptr) {
        // Exact equality is right here, as binding selects stored entries and 0.5 and -1 are exact
        // in float32 and double.
        EXPECT_EQ(hostValues(K3KDA::resolveALog(stored, 2, 4)), c.bound);
        return;
    }
    try {
        K3KDA::resolveALog(stored, 2, 4);
        // FAIL records the failure and returns instead of throwing, so the handler below cannot
        // swallow it. An exception of another type passes the handler and is reported by
        // GoogleTest.
        FAIL() << "not refused";
    } catch (const TinyK3Error& error) {
        // Checks the error's value and then its full text, so a change to the prefix or to a
        // reason has to be repeated in the cases below.
        EXPECT_EQ(error, TinyK3Error::unsupportedArchitecture(c.refusal));
        EXPECT_EQ(std::string(error.what()), std::string("this adapter does not implement: ") + c.refusal);
    }
}

// With 2 heads of dimension 4 the length decides: 2 entries bind, 1 is too few, 3 fits neither
// count, and 4 bind their first two only if the rest is zero. A -0 in the tail counts as zero,
// while {0, -0.25} sums to 0.25 in magnitude and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveALog,
    ::testing::Values(ALogCase{"oneEntryPerHead", {0.5f, -1.0f}, {0.5, -1.0}, nullptr},
                      ALogCase{
                          "fewerThanTheHeads",
                          {0.5f},
                          {},
                          "A_log has 1 entries, fewer than the 2 heads the gate indexes; the gate cannot be bound."},
                      ALogCase{"headDimensionWithZeroTail", {0.5f, -1.0f, 0.0f, -0.0f}, {0.5, -1.0}, nullptr},
                      ALogCase{"headDimensionWithOneNonZeroTailEntry",
                               {0.5f, -1.0f, 0.0f, -0.25f},
                               {},
                               "A_log has 4 entries against 2 heads, and entries 2..<4 are not zero (sum |tail| = "
                               "0.25). The per-head reading assumes those are storage padding; they are not, so the "
                               "decay's semantics are unresolved and binding is refused (K3KDA.resolveALog)."},
                      ALogCase{"neitherHeadsNorHeadDimension",
                               {0.5f, -1.0f, 0.0f},
                               {},
                               "A_log has 3 entries, which is neither the head count (2) nor the head dimension (4); "
                               "the gate cannot be bound."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KDAInvariants, TapRowsMadeAtBindGiveTheBitsOfTapsConvertedInTheStep) {
    // bfloat16 taps: the rows widen them once, where the step's products used to widen them per tap.
    KDAPair kda = seededKDA(71);
    K3KDA::Weights& w = kda.weights;
    // Changes kda.weights in place through the reference w, and has to come before the copy below
    // so that both sets hold the same bfloat16 taps.
    for (tensor::array* taps : {&w.qConv, &w.kConv, &w.vConv}) *taps = tensor::astype(*taps, tensor::bfloat16);
    K3KDA::Weights bound = w;
    // The only difference between the two sets: bound brings the rows along, w leaves the step to
    // convert its taps. The rows are transposed, from [32, 4] taps to [4, 32].
    bound.convolutionRows = {K3KDA::tapRows(w.qConv), K3KDA::tapRows(w.kConv), K3KDA::tapRows(w.vConv)};
    ASSERT_EQ(bound.convolutionRows[0].shape(), (tensor::Shape{kernel, channels}));
    EXPECT_EQ(bound.convolutionRows[0].dtype(), tensor::float32);
    testing::SeededWeights make(72);
    const PairedWeight x = make.uniform({4, kdaHidden}, 1.0);
    // One token as in a decode, and three to make a block; with the head token before them, the
    // longer run uses up all 4 rows of x.
    for (const int tokens : {1, 3}) {
        const std::string what = std::to_string(tokens) + " tokens";
        const auto head = K3KDA::forward(kdaRows(x.array, 0, 1), w, heads, headDim, -5.0f, std::nullopt, eps, false);
        const auto plain =
            K3KDA::forward(kdaRows(x.array, 1, tokens), w, heads, headDim, -5.0f, head.state, eps, false);
        // Both runs start from the same head.state, so a difference can come only from the tap
        // rows.
        const auto rows =
            K3KDA::forward(kdaRows(x.array, 1, tokens), bound, heads, headDim, -5.0f, head.state, eps, false);
        // The tolerance is 0 because every bfloat16 value is exact in float32: widening early or
        // late gives the products the same operands.
        expectClose(hostValues(rows.output), hostValues(plain.output), 0.0, what + " output");
        expectClose(hostValues(rows.trace.qConv), hostValues(plain.trace.qConv), 0.0, what + " convolved queries");
        expectClose(hostValues(rows.state.convK), hostValues(plain.state.convK), 0.0, what + " key window");
    }
}

}  // namespace
}  // namespace corvane
