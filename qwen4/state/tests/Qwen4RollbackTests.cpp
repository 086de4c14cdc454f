// Rollback against the operators' own states: a sequence fed in passes over a small stack of
// layers (per-layer embedding and gated DeltaNet, sparse attention, gated DeltaNet) whose state
// handling follows the model's pass, then truncated to each kept position, equals a fresh state
// fed the shorter prefix, and both go on alike. One-position passes are among the cases.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4NGramHasher.hpp"
#include "qwen4/operators/Qwen4SparseAttentionPasses.hpp"
#include "qwen4/state/Qwen4PassCheckpoints.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using tensor::array;
namespace DN = Qwen4GatedDeltaNet;
namespace QSA = Qwen4SparseAttention;

// Every token id in the test sequence must be below vocabulary, since ids index the rows of both
// tables directly; the largest id used is 39.
constexpr int hidden = 64, embedding = 64, vocabulary = 40;

// A fixed seed makes a run repeatable on one standard library. The standard leaves the
// distribution's exact output open, so the tests compare two states with each other and not with
// stored numbers.
std::vector<float> seeded(std::size_t count, std::uint32_t seed, float low, float high) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(count);
    for (auto& value : values) value = distribution(engine);
    return values;
}

array values(std::vector<int> shape, std::uint32_t seed, float low = -0.5f, float high = 0.5f) {
    std::size_t count = 1;
    for (const int d : shape) count *= static_cast<std::size_t>(d);
    const auto data = seeded(count, seed, low, high);
    return array(data.data(), tensor::Shape(shape.begin(), shape.end()), tensor::float32);
}

// Quantizes in groups of 32 values at 4 bits, so the input width must be a multiple of 32: hidden
// and embedding are 64, and the attention output matrix takes 4 * 32 = 128.
AffineWeights matrix(int out, int in, std::uint32_t seed) {
    const auto q = tensor::quantize(tensor::astype(values({out, in}, seed, -0.3f, 0.3f), tensor::bfloat16), 32, 4);
    return AffineWeights(q[0], q[1], q[2], 32, 4);
}

// Arrays are lazy, so eval has to run before data can be read. The contiguous copy matters for
// slices and other strided views, whose raw buffer would not hold the elements one after another
// in row order.
std::vector<float> hostValues(const array& a) {
    const auto dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    tensor::eval({dense});
    return std::vector<float>(dense.data<float>(), dense.data<float>() + dense.size());
}

// Three layers: 0 gated DeltaNet with the per-layer embedding, 1 sparse attention, 2 gated DeltaNet.
struct Stack {
    DN::Geometry deltaNetGeometry{hidden, 2, 4, 16, 16, 4, 1e-6f};
    // Groups of 4 positions, a budget of 2 groups: positions from 11 on select.
    Qwen4SparseAttentionGeometry attentionGeometry{hidden,
                                                   4,
                                                   2,
                                                   32,
                                                   16,
                                                   10000,
                                                   2,
                                                   32,
                                                   8,
                                                   4,
                                                   1e-6f,
                                                   Qwen4SparseAttentionNormConvention::offsetOne,
                                                   Qwen4SparseAttentionTieRule::lowerGroupIndex};
    Qwen4NGramHasher hasher{Qwen4NGramGeometry::make(vocabulary, 3, 2, 10, 64, 1234, 1, 0)};
    std::vector<Qwen4LayerSpec> plan{{0, Qwen4LayerKind::gatedDeltaNet, true, false},
                                     {1, Qwen4LayerKind::sparseAttention, false, false},
                                     {2, Qwen4LayerKind::gatedDeltaNet, false, false}};
    // Filled by the constructor. Entry 0 serves layer 0 and entry 1 serves layer 2; pass maps the
    // place in the plan to the entry.
    std::optional<DN::Weights> deltaNet[2];
    std::optional<Qwen4SparseAttentionWeights> attention;
    std::optional<Qwen4PLE::Weights> ple;
    array hiddenTable = values({vocabulary, hidden}, 901);
    array embeddingTable = values({vocabulary, embedding}, 902);

    // Each tensor gets a seed of its own: 101 to 109 and 201 to 209 for the two DeltaNet layers,
    // 301 to 309 for attention, 401 to 406 for the per-layer embedding. No two weights are
    // therefore drawn from the same stream, and a mix-up between layers would change the outputs.
    Stack() {
        const int C = static_cast<int>(deltaNetGeometry.convDim()), V = static_cast<int>(deltaNetGeometry.valueDim());
        for (std::uint32_t l = 0; l < 2; ++l) {
            const std::uint32_t s = 100 * (l + 1);
            deltaNet[l].emplace(matrix(C, hidden, s + 1), matrix(V, hidden, s + 2), matrix(4, hidden, s + 3),
                                matrix(4, hidden, s + 4), matrix(hidden, V, s + 5), values({C, 4}, s + 6, -0.6f, 0.6f),
                                values({4}, s + 7, -1.0f, 0.5f), values({4}, s + 8), values({16}, s + 9, 0.5f, 1.5f),
                                deltaNetGeometry);
        }
        attention.emplace(Qwen4SparseAttentionWeights{matrix(2 * 4 * 32, hidden, 301), matrix(2 * 32, hidden, 302),
                                                      matrix(2 * 32, hidden, 303), matrix(hidden, 4 * 32, 304),
                                                      values({32}, 305), values({32}, 306), matrix(3 * 32, hidden, 307),
                                                      values({32}, 308), values({32}, 309)});
        // One stream, a 3-tap convolution dilated by the n-gram size (3): 6 rows of state.
        ple.emplace(matrix(hidden, embedding, 401), matrix(hidden, embedding, 402), values({hidden}, 403),
                    values({hidden}, 404), values({hidden}, 405), values({hidden, 3}, 406, -0.6f, 0.6f), 1, hidden, 3);
    }

    Qwen4ModelState fresh(std::int64_t window) const {
        return Qwen4ModelState::make(plan, attentionGeometry, window, hasher.geometry());
    }

    array rows(const array& table, const std::vector<std::int64_t>& tokens) const {
        const std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
        return tensor::take(table, array(ids.data(), {static_cast<int>(ids.size())}, tensor::int32), 0);
    }

    // One pass, handling the state as the model's pass does; returns the last position's output.
    std::vector<float> pass(Qwen4ModelState& state, const std::vector<std::int64_t>& tokens) const {
        // Needs at least one token: with n = 0 the slice of the last row at the end would start at
        // -1.
        const auto n = static_cast<std::int64_t>(tokens.size());
        // Built from the position before the pass, which state keeps until the whole stack has
        // run. The layers and the PLE state are worked on as local copies and written back
        // together at the end.
        Qwen4PassCheckpoints checkpoints(state.position, n, state.rollbackWindow);
        auto layers = state.layers;
        Qwen4PLE::State ple = state.ple;
        array x = rows(hiddenTable, tokens);
        for (std::size_t place = 0; place < plan.size(); ++place) {
            if (plan[place].hasPLE) {
                // The convolution state is advanced in a local copy, so ple still holds its value
                // from before the pass when it is recorded. The window is filled by delta and
                // dereferenced right after.
                std::optional<array> convolution = ple.convolution, window;
                const array out = Qwen4PLE::delta(x, rows(embeddingTable, tokens), *this->ple,
                                                  Qwen4NormWeightConvention::offsetOne, convolution, window, 1e-6f);
                // Must stay ahead of the two updates below: recording takes the n-gram and
                // convolution state as they were before these tokens, and afterwards ple describes
                // the end of the pass.
                checkpoints.recordPLE(ple, tokens, *window, this->ple->stateRows());
                x = tensor::add(x, out);
                (void)hasher.rows(tokens, ple.ngram);
                // The hasher call above is made only for its effect on the n-gram state; its rows
                // are dropped, because this stack looks its embeddings up by token id in
                // embeddingTable.
                ple.convolution = convolution;
            }
            if (auto* layer = std::get_if<Qwen4ModelStateLayers::SparseAttention>(&layers[place])) {
                // A single position takes the step path and longer passes take extend. Both work
                // on the same cache, so a case that mixes pass lengths also checks that the two
                // leave it alike.
                auto result = n > 1 ? QSA::extend(x, attentionGeometry, *attention, layer->cache)
                                    : QSA::step(x, attentionGeometry, *attention, layer->cache);
                x = tensor::add(x, result.output);
            } else {
                auto& entry = std::get<Qwen4ModelStateLayers::GatedDeltaNet>(layers[place]);
                const auto& weights = *deltaNet[place == 0 ? 0 : 1];
                // The checkpoints tell forward which positions inside the pass need their state
                // returned, as the recurrent state after the pass cannot be wound back to an
                // earlier one.
                auto result = DN::forward(x, weights, deltaNetGeometry, entry.state, checkpoints.gatedDeltaNetKeep());
                // Records the state from before the pass together with the kept ones, so it has to
                // precede the assignment of result.state.
                checkpoints.recordGatedDeltaNet(static_cast<std::int64_t>(place), entry.state, result.positionStates);
                entry.state = result.state;
                x = tensor::add(x, result.output);
            }
            tensor::eval({x});
        }
        // Reads state.ple while it is still the value from before the pass. Moving this below the
        // assignments would hand it the end state instead.
        auto recorded = checkpoints.checkpoints(state.ple);
        state.layers = std::move(layers);
        state.ple = std::move(ple);
        state.position = checkpoints.end();
        state.appendCheckpoints(std::move(recorded));
        const int last = static_cast<int>(n - 1);
        return hostValues(tensor::slice(x, {last, 0}, {last + 1, hidden}));
    }
};

// The tolerance is absolute plus relative: 0.002 around 0, and 0.008 around an expected 3. Exact
// equality is not asked for, since the same positions split into different passes may round
// differently. A failed ASSERT leaves only this helper; the calling test carries on.
void expectNear(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i], b[i], 2e-3 + 2e-3 * std::abs(b[i])) << what << " at " << i;
    }
}

// Two absent arrays count as equal, while one absent and one present fails before either is
// dereferenced.
void expectNear(const std::optional<array>& a, const std::optional<array>& b, const std::string& what) {
    ASSERT_EQ(a.has_value(), b.has_value()) << what;
    if (a) expectNear(hostValues(*a), hostValues(*b), what);
}

// Positions and layer counts are asserted first, so indexing the fresh layers with the rolled
// state's places stays in range. Counters and the n-gram state are compared exactly, float arrays
// within the tolerance of expectNear.
void expectSameState(const Qwen4ModelState& rolled, const Qwen4ModelState& fresh) {
    ASSERT_EQ(rolled.position, fresh.position);
    ASSERT_EQ(rolled.layers.size(), fresh.layers.size());
    for (std::size_t place = 0; place < rolled.layers.size(); ++place) {
        const std::string what = "layer " + std::to_string(place);
        if (const auto* a = std::get_if<Qwen4ModelStateLayers::SparseAttention>(&rolled.layers[place])) {
            const auto& b = std::get<Qwen4ModelStateLayers::SparseAttention>(fresh.layers[place]);
            ASSERT_EQ(a->cache.length(), b.cache.length()) << what;
            expectNear(a->cache.allKeys(), b.cache.allKeys(), what + " keys");
            expectNear(a->cache.allValues(), b.cache.allValues(), what + " values");
            expectNear(a->cache.allGroupKeys(), b.cache.allGroupKeys(), what + " group keys");
        } else {
            const auto& a2 = std::get<Qwen4ModelStateLayers::GatedDeltaNet>(rolled.layers[place]).state;
            const auto& b2 = std::get<Qwen4ModelStateLayers::GatedDeltaNet>(fresh.layers[place]).state;
            ASSERT_EQ(a2.has_value(), b2.has_value()) << what;
            // Neither side has a recurrent state, as for a DeltaNet layer that has been fed
            // nothing, so there are no arrays to compare.
            if (!a2) continue;
            EXPECT_EQ(a2->positions, b2->positions) << what;
            expectNear(hostValues(a2->convInputs), hostValues(b2->convInputs), what + " convolution");
            expectNear(hostValues(a2->recurrent), hostValues(b2->recurrent), what + " recurrent");
        }
    }
    EXPECT_EQ(rolled.ple.ngram, fresh.ple.ngram);
    expectNear(rolled.ple.convolution, fresh.ple.convolution, "PLE convolution");
}

struct RollbackCase {
    const char* name;
    std::vector<std::int64_t> passes;  // positions per pass, in order
    // In the cases below the earliest position is the total fed less this window, but not below 0:
    // passes 3 and 4 with a window of 6 give 7 - 6 = 1, and one position with a window of 2 gives
    // 0.
    std::int64_t window;
    std::int64_t earliest;  // the oldest position the state can return to afterwards
};

class Qwen4Rollback : public ::testing::TestWithParam<RollbackCase> {};

// Has 22 ids, and the test reads two past those a case feeds, so the passes of a case may add up
// to 20 at most. The longest case feeds 16.
const std::vector<std::int64_t> sequence{5, 17, 3, 1, 9, 9, 22, 30, 2, 14, 39, 8, 0, 27, 11, 6, 19, 33, 4, 12, 25, 7};

TEST_P(Qwen4Rollback, TruncatedToEachKeptPositionEqualsAFreshStateFedThePrefix) {
    const auto& c = GetParam();
    const Stack stack;
    auto state = stack.fresh(c.window);
    std::int64_t fed = 0;
    for (const auto n : c.passes) {
        stack.pass(state, {sequence.begin() + fed, sequence.begin() + fed + n});
        fed += n;
    }
    // Asserted before the loop, which starts at this position and would otherwise truncate to
    // positions the state may not hold.
    ASSERT_EQ(state.earliestRestorablePosition(), c.earliest);
    // Runs two ids past the fed part, so even a rollback to the very end leaves something to go on
    // with. With 16 fed, the tail from 11 has 7 ids and the tail from 16 has 2.
    const auto tail = [&](std::int64_t from) {
        return std::vector<std::int64_t>(sequence.begin() + from, sequence.begin() + fed + 2);
    };
    // The end position is included, so truncating to where the state already stands is covered
    // too. Each round starts again from the same state.
    for (std::int64_t p = c.earliest; p <= fed; ++p) {
        SCOPED_TRACE("rolled back to " + std::to_string(p));
        auto rolled = state.truncated(p);
        auto fresh = stack.fresh(c.window);
        // The prefix goes in as one pass, whatever split the case used, so the comparison also
        // covers independence from pass boundaries. Position 0 is the empty state and must skip
        // the pass, which needs a token.
        if (p > 0) stack.pass(fresh, {sequence.begin(), sequence.begin() + p});
        expectSameState(rolled, fresh);
        // Both go on alike over the rest of the sequence.
        expectNear(stack.pass(rolled, tail(p)), stack.pass(fresh, tail(p)), "output after the rest");
        // Compared again after the continuation, as a wrong leftover in the state could stay too
        // small to show in the one output row compared above.
        expectSameState(rolled, fresh);
    }
    // One position before the kept range must be refused, not answered with a wrong state. When
    // the range begins at 0 there is no earlier position to ask for.
    if (c.earliest > 0) {
        EXPECT_THROW((void)state.truncated(c.earliest - 1), Qwen4Error);
    }
}

// In sparsePositions 9 + 7 = 16 positions with a window of 5 give rollbacks to 11 through 16. That
// range holds the lengths 12 and 16, at which a group of 4 closes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4Rollback,
    ::testing::Values(
        // One-position passes keep their start: DeltaNet layers roll back to their state before.
        RollbackCase{"decodeWindowOne", {6, 1}, 1, 6}, RollbackCase{"decodeStepsWindowThree", {5, 1, 1, 1}, 3, 5},
        RollbackCase{"firstPositionAlone", {1}, 2, 0},
        // A pass inside the window keeps its start; the first pass's DeltaNet layers had no state.
        RollbackCase{"firstPassAllKept", {5}, 5, 0}, RollbackCase{"passInsideWindow", {3, 4}, 6, 1},
        // A pass longer than the window keeps only its last positions.
        RollbackCase{"passLongerThanWindow", {2, 7}, 3, 6},
        // Selecting positions (11 on) and groups completed inside the kept range.
        RollbackCase{"sparsePositions", {9, 7}, 5, 11}, RollbackCase{"windowZeroKeepsNothing", {4, 3}, 0, 7}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
