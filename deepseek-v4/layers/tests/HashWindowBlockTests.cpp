/*
 * Checks the hash-window block on weights held in memory, with seeded tensors and a host expert
 * backend. Geometry construction is tested for what it refuses, and the projections for rounding
 * their inputs. The run tests go through one helper that binds geometry, weights, token map and
 * backend: a prefill given a position limit returns a state, and each decode takes a state and
 * returns the next one. Decoding row by row is compared with one prefill over the whole input.
 * Refused and cancelled calls must leave the caller's state fit for another decode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-v4/layers/testing/HashWindowBlockWithWeights.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace hashwindowtest {

namespace Block = DeepSeekV4HashWindowBlock;
using v4test::refusal;
using v4test::seeded;

// Builds a full set of weights whose shapes come from the geometry, so it fits any geometry that
// was accepted. Matrices are [output, input]: queryA is [queryRank, hidden] and is applied as a
// product with its transpose. The norm weights stay between 0.8 and 1.2, so no channel is switched
// off.
Block::Weights seededWeights(const Block::Geometry& g, std::uint32_t seed = 2000) {
    const Block::Widths d = g.weightElementCounts();
    v4test::WeightSeeds s(seed);
    const std::int64_t H = g.hiddenSize, q = g.queryRank, D = g.headDimension, I = g.sharedIntermediateSize;
    Block::Weights w;
    w.attentionNorm = s.vector(H, 0.8, 1.2);
    w.queryA = s.matrix(q, H);
    w.queryNorm = s.vector(q, 0.8, 1.2);
    w.queryB = s.matrix(d.queryWidth, q);
    w.keyValue = s.matrix(D, H);
    w.keyValueNorm = s.vector(D, 0.8, 1.2);
    w.sinks = s.vector(g.attentionHeads, -0.5, 0.5);
    w.outputGroup = s.matrix(d.groupedRank, d.groupInputWidth);
    w.output = s.matrix(H, d.groupedRank);
    w.attentionHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.attentionHyperScale = s.vector(3, 0.2, 0.6);
    w.attentionHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    w.ffnNorm = s.vector(H, 0.8, 1.2);
    w.router = s.matrix(g.expertCount, H);
    w.sharedGate = s.matrix(I, H);
    w.sharedDown = s.matrix(H, I);
    w.sharedUp = s.matrix(I, H);
    w.ffnHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.ffnHyperScale = s.vector(3, 0.2, 0.6);
    w.ffnHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    return w;
}

// Each case starts from the valid unit configuration, changes as little as it needs and expects
// the exact message, so a refusal by a different check does not pass. The cases on layers 1, 2 and
// -1 leave the configuration alone and vary only the layer.
TEST(DeepSeekV4HashWindowBlockTest, GeometryRefusals) {
    struct Case {
        const char* name;
        std::function<void(DeepSeekV4Config&)> edit;
        std::int64_t layer;
        std::string message;
    };
    const Case cases[] = {
        {"layerAtTheHashCount", [](auto&) {}, 2, "layer 2 does not use token-hash routing"},
        {"negativeLayer", [](auto&) {}, -1, "layer -1 does not use token-hash routing"},
        {"hashLayerWithRatio4", [](auto&) {}, 1, "layer 1 uses compression ratio 4, not the hash-window path"},
        {"twoSharedExperts", [](auto& c) { c.sharedExpertCount = 2; }, 0,
         "hash-window composition implements exactly one shared expert"},
        {"ropeThetaOne", [](auto& c) { c.ropeTheta = 1.0f; }, 0,
         "rotary base, factor, and correction rotations must be finite and positive"},
        {"oddRotary", [](auto& c) { c.ropeHeadDimension = 63; }, 0,
         "rotary dimension must be positive and even, got 63"},
        {"headNotOnThe64Grid", [](auto& c) { c.attentionHeadDimension = 136; }, 0,
         "hash-window attention geometry is invalid"},
        {"everyExpertPerToken", [](auto& c) { c.expertsPerToken = c.routedExpertCount; }, 0,
         "hash-window expert geometry is invalid"},
        {"negativeLimit", [](auto& c) { c.swiGLULimit = -1; }, 0, "hash-window expert geometry is invalid"},
        // Block-FP8 scale grids and activation blocks of 128 need these widths on the 128 grid.
        {"hiddenOffTheGrid", [](auto& c) { c.hiddenSize = 320; }, 0,
         "hash-window hidden and hyper-connection geometry is invalid"},
        {"queryRankOffTheGrid", [](auto& c) { c.queryLowRank = 192; }, 0, "hash-window attention geometry is invalid"},
        {"groupedRankOffTheGrid", [](auto& c) { c.outputLowRank = 96; }, 0,
         "hash-window attention geometry is invalid"},
        {"groupInputOffTheGrid",
         [](auto& c) {
             // A head of 192 is 3 times 64 and so passes the rule that refuses 136, but it is not
             // a multiple of 128. One head and one group keep the heads from adding up to a width
             // that is on the 128 grid.
             c.attentionHeadDimension = 192;
             c.numberOfAttentionHeads = 1;
             c.outputGroups = 1;
         },
         0, "hash-window attention geometry is invalid"},
        {"sharedWidthOffTheGrid", [](auto& c) { c.expertIntermediateSize = 200; }, 0,
         "hash-window expert geometry is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new configuration for each case, so that no edit carries over to the next one.
        DeepSeekV4Config config = v4test::unitConfig();
        c.edit(config);
        EXPECT_EQ(refusal([&] { (void)Block::Geometry::make(config, c.layer); }), c.message);
    }
    // Zero is the edge of the accepted range: -1 is refused above and 0 must pass.
    DeepSeekV4Config accepted = v4test::unitConfig();
    accepted.swiGLULimit = 0;
    EXPECT_NO_THROW((void)Block::Geometry::make(accepted, 0));

    // fromFields is the second way to a geometry and has to check the fields itself. The layer
    // goes back to 0 before the hidden size is broken, so each refusal has a single cause.
    Block::Geometry fields = Block::Geometry::make(v4test::unitConfig(), 0);
    fields.layer = -1;
    EXPECT_EQ(refusal([&] { (void)Block::Geometry::fromFields(fields); }), "hash-window layer cannot be negative");
    fields.layer = 0;
    fields.hiddenSize = 300;
    EXPECT_EQ(refusal([&] { (void)Block::Geometry::fromFields(fields); }),
              "hash-window hidden and hyper-connection geometry is invalid");
}

// In memory the projections round their activations through FP8 first, as the layer unit's
// block-FP8 projections do, so both paths compute the same values.
TEST(DeepSeekV4HashWindowBlockTest, InMemoryProjectionsRoundTheirActivations) {
    const Block::Geometry g = Block::Geometry::make(v4test::unitConfig(), 0);
    const Block::Weights w = seededWeights(g);
    const Block::Projections p = Block::projectionsWithWeights(w, g, g.weightElementCounts());
    // Each row is 256 wide, which makes two activation blocks of 128.
    const auto x = seeded(9, {3, 256}, -2, 2).array;
    const auto rounded = DeepSeekV4FP8ActivationReference::roundTrip(x, 128, nullptr, true, false);
    const auto expected = tensor::matmul(rounded, tensor::transpose(w.queryA));
    const auto plain = tensor::matmul(x, tensor::transpose(w.queryA));
    // The two bounds work together: the projection must match the rounded product within 1e-6 and
    // differ from the unrounded one by more than 1e-4. The second shows that the rounding is large
    // enough on this input for the first to mean something.
    EXPECT_LE(v4test::relativeDifference(p.queryA(x), expected), 1e-6);
    EXPECT_GT(v4test::relativeDifference(p.queryA(x), plain), 1e-4);
    EXPECT_LE(v4test::relativeDifference(p.sharedGate(x), tensor::matmul(rounded, tensor::transpose(w.sharedGate))),
              1e-6);
}

// Holds everything a prefill or decode needs, so the tests pass only rows, positions and states.
// The members are initialized in the order they are declared, and the weights are built from g, so
// g must stay first.
struct HashRun {
    Block::Geometry g = Block::Geometry::make(v4test::unitConfig(), 0);
    Block::Weights w = seededWeights(g);
    v4test::HostExpertBackend backend;
    // The table covers token ids 0 to 63 and gives two of four experts for each.
    DeepSeekV4TokenExpertMap map = v4test::unitTokenMap(64, 2, 4);

    HashRun() { v4test::fillBackend(backend, g.expertCount, g.hiddenSize, 32); }
    // Position 0 has token 2, position 1 has token 9 and position 9 has token 65 % 64 = 1. Prefill
    // and decode both take their ids from here, so a position has the same token on either path.
    static std::int64_t token(std::int64_t position) { return (position * 7 + 2) % 64; }
    static std::vector<std::int64_t> tokens(std::int64_t count) {
        std::vector<std::int64_t> ids;
        for (std::int64_t t = 0; t < count; ++t) ids.push_back(token(t));
        return ids;
    }
    // The number of token ids follows the number of rows. With std::nullopt as the limit, the
    // prefill returns no state to decode from.
    Block::PrefillResult prefill(
        const tensor::array& residual, std::optional<std::int64_t> limit,
        const Block::CancellationCheck& check = [] {}) {
        return Block::prefillWithWeights(residual, tokens(residual.shape(0)), map, w, g, backend, limit, check);
    }
    // The given state is taken as const and the next one comes back in the result, so a caller can
    // decode several times from the same state.
    Block::DecodeResult decode(
        const tensor::array& row, std::int64_t position, const Block::State& state,
        const Block::CancellationCheck& check = [] {}) {
        return Block::decodeWithWeights(row, token(position), map, w, g, backend, position, state, check);
    }
};

tensor::array rows(const tensor::array& a, int first, int end) {
    return tensor::slice(a, {first, 0, 0}, {end, a.shape(1), a.shape(2)});
}

class HashWindowBlockRunTest : public ::testing::TestWithParam<int> {};

// Computes the same rows in two ways, as one long prefill and as a shorter prefill followed by
// eight decodes, and compares residuals, routing and the window's slot order.
TEST_P(HashWindowBlockRunTest, DecodeAfterPrefillEqualsTheLongerPrefill) {
    const int prompt = GetParam();
    HashRun f;
    constexpr int decodes = 8;
    const auto input = seeded(91, {prompt + decodes, 4, 256}, -1, 1).array;
    const Block::PrefillResult whole = f.prefill(input, std::nullopt);
    EXPECT_FALSE(whole.state.has_value());
    // The limit is exactly the prompt plus the eight decodes, so the last decode fits and one more
    // must be refused at the end.
    const Block::PrefillResult first = f.prefill(rows(input, 0, prompt), prompt + decodes);
    ASSERT_TRUE(first.state.has_value());
    EXPECT_EQ(first.state->nextPosition, prompt);
    // The window has its full size from the start, even after a prompt of one row; slots not yet
    // written are marked in the attention indices.
    EXPECT_EQ(first.state->windowSize(), f.g.slidingWindow);
    // See the ratio-4 test: a row alone and in a batch may round one FP8 activation differently.
    constexpr double boundaryBand = 3e-2;
    int nearBoundary = 0;
    // A difference up to 3e-2 is tolerated but counted as soon as it exceeds 1e-4. The count is
    // limited at the end, so a general loss of accuracy fails even when each row stays inside the
    // band.
    const auto compare = [&](const tensor::array& ours, const tensor::array& theirs) {
        const double difference = v4test::relativeDifference(ours, theirs);
        EXPECT_LE(difference, boundaryBand);
        if (difference > 1e-4) ++nearBoundary;
    };
    // The prompt's rows must not depend on the rows that come after them, so the short prefill is
    // held to the first rows of the long one.
    for (int row = 0; row < prompt; ++row)
        compare(rows(first.residual, row, row + 1), rows(whole.residual, row, row + 1));
    Block::State state = *first.state;
    for (int step = 0; step < decodes; ++step) {
        SCOPED_TRACE(step);
        const int position = prompt + step;
        const Block::DecodeResult next = f.decode(rows(input, position, position + 1), position, state);
        compare(next.residual, rows(whole.residual, position, position + 1));
        // The expert ids depend on the token and not on rounding, so they are compared exactly.
        EXPECT_EQ(next.routing.ids.front(), whole.routing.ids[static_cast<std::size_t>(position)]);
        // The window row: the slots from the oldest to the newest position.
        std::vector<std::int64_t> expected;
        const std::int64_t W = f.g.slidingWindow;
        // Position p lives in slot p % W. With W = 4, position 5 sees positions 2 to 5 and gives
        // slots 2, 3, 0, 1; position 1 gives 0, 1 and is padded with -1 to 0, 1, -1, -1.
        for (std::int64_t p = std::max<std::int64_t>(0, position - W + 1); p <= position; ++p)
            expected.push_back(p % W);
        while (static_cast<std::int64_t>(expected.size()) < W) expected.push_back(-1);
        EXPECT_EQ(next.attentionIndices, expected);
        // The next step needs the state this one returned, since a decode must follow the position
        // its state stands at.
        state = next.state;
    }
    // Integer division allows one row in fifty, but at least one. A prompt of 9 has 17 rows and
    // may have one such row, and a prompt of 300 has 308 rows and may have six.
    EXPECT_LE(nearBoundary, std::max(1, (prompt + decodes) / 50));
    // The state now stands at prompt + 8, so the position does follow it and the limit is the only
    // reason left to refuse.
    EXPECT_EQ(refusal([&] { (void)f.decode(rows(input, 0, 1), prompt + decodes, state); }),
              "decode position " + std::to_string(prompt + decodes) + " reaches this run's limit " +
                  std::to_string(prompt + decodes));
}

INSTANTIATE_TEST_SUITE_P(Prompts, HashWindowBlockRunTest, ::testing::Values(1, 9, 125, 300),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "prompt" + std::to_string(info.param);
                         });

TEST(DeepSeekV4HashWindowBlockTest, RefusalsAndCancellationKeepTheStateUsable) {
    HashRun f;
    const auto input = seeded(92, {6, 4, 256}, -1, 1).array;
    // Five prompt rows with a limit of 6 leave room for exactly one decode, at position 5. The
    // calls below reuse this one state.
    const Block::State state = *f.prefill(rows(input, 0, 5), 6).state;
    const Block::DecodeResult expected = f.decode(rows(input, 5, 6), 5, state);
    // Reset after the valid decode, so that the count covers only the refused calls.
    f.backend.projectionCalls = 0;

    // Differs from the state's geometry in the limit alone and is still a valid geometry, so the
    // refusal must come from comparing it with the state.
    Block::Geometry other = f.g;
    other.swiGLULimit += 1;
    // A copy of a good state that carries an artifact identity, which does not match a run on
    // weights held in memory.
    Block::State foreign = state;
    foreign.artifactIdentity = ArtifactExecutionIdentity{};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const auto otherK = v4test::unitTokenMap(64, 1, 4);
    // The column has the same 256 elements as the proper norm, so a check of the element count
    // alone would let it through.
    Block::Weights column = f.w;
    column.attentionNorm = tensor::zeros({256, 1}, tensor::float32);
    // Each call breaks one condition and leaves the rest valid. The state's next position is 5,
    // which is why position 0 does not follow it, and the input has six rows, which is why two
    // token ids are too few and a limit of 5 is too small.
    const Case cases[] = {
        {"twoRows", [&] { (void)f.decode(rows(input, 4, 6), 5, state); },
         "hash-window residual must be nonempty [sequence, multiplicity, hidden] with one token id per row"},
        {"positionZero", [&] { (void)f.decode(rows(input, 5, 6), 0, state); },
         "decode position 0 does not follow cache position 5"},
        {"otherGeometry",
         [&] {
             (void)Block::decodeWithWeights(rows(input, 5, 6), 1, f.map, f.w, Block::Geometry::fromFields(other),
                                            f.backend, 5, state, [] {});
         },
         "hash-window decode state has incompatible geometry or artifact identity"},
        {"stateFromAUnit", [&] { (void)f.decode(rows(input, 5, 6), 5, foreign); },
         "hash-window decode state has incompatible geometry or artifact identity"},
        {"tableForAnotherK",
         [&] { (void)Block::decodeWithWeights(rows(input, 5, 6), 1, otherK, f.w, f.g, f.backend, 5, state, [] {}); },
         "token-to-expert table does not match the block geometry"},
        {"normAsColumn",
         [&] { (void)Block::decodeWithWeights(rows(input, 5, 6), 1, f.map, column, f.g, f.backend, 5, state, [] {}); },
         "attention norm must be floating point [256], got [256, 1] float32"},
        {"tooFewTokenIds",
         [&] {
             (void)Block::prefillWithWeights(input, {1, 2}, f.map, f.w, f.g, f.backend, std::nullopt, [] {});
         },
         "hash-window residual must be nonempty [sequence, multiplicity, hidden] with one token id per row"},
        {"limitBelowThePrompt", [&] { (void)f.prefill(input, 5); },
         "decode position limit 5 must contain the prompt and not exceed 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.call), c.message);
    }
    // The refusals must come before any expert work, so the backend has not been asked for a
    // single projection.
    EXPECT_EQ(f.backend.projectionCalls, 0);

    // A type of its own, unrelated to std::exception, so no refusal can be mistaken for the
    // cancellation.
    struct Cancelled {};
    int total = 0;
    (void)f.decode(rows(input, 5, 6), 5, state, [&] { ++total; });
    // Makes sure that the loop below breaks off the decode at several different points.
    ASSERT_GE(total, 5);
    // Pass k throws at the k-th check. The state is the same const object throughout, so a change
    // left by one pass would show in the decode after the loop.
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        int calls = 0;
        EXPECT_THROW((void)f.decode(rows(input, 5, 6), 5, state,
                                    [&] {
                                        if (++calls == k) throw Cancelled{};
                                    }),
                     Cancelled);
    }
    const Block::DecodeResult after = f.decode(rows(input, 5, 6), 5, state);
    // The expected difference is exactly 0 because the same row is decoded from the same state.
    // The window's keys and values are compared too, so damage that does not reach this step's
    // residual is still found.
    EXPECT_EQ(v4test::relativeDifference(after.residual, expected.residual), 0);
    EXPECT_EQ(v4test::relativeDifference(after.state.windowKeyValues, expected.state.windowKeyValues), 0);
}

// A token id outside the table is a typed routing refusal, and the state stays usable.
TEST(DeepSeekV4HashWindowBlockTest, TokenOutsideTheTableIsRefused) {
    HashRun f;
    const auto input = seeded(93, {3, 4, 256}, -1, 1).array;
    const Block::State state = *f.prefill(rows(input, 0, 2), 3).state;
    // 64 is the first id past the table and -1 lies just below it.
    for (const std::int64_t token : {std::int64_t{64}, std::int64_t{-1}}) {
        SCOPED_TRACE(token);
        // The error is caught here and not with EXPECT_THROW, because the case it carries has to
        // be looked at as well as its type.
        try {
            (void)Block::decodeWithWeights(rows(input, 2, 3), token, f.map, f.w, f.g, f.backend, 2, state, [] {});
            ADD_FAILURE() << "accepted";
        } catch (const DeepSeekV4Error& error) {
            EXPECT_TRUE(std::holds_alternative<DeepSeekV4Error::Routing>(error.errorCase())) << error.what();
        }
    }
    // Position 2 has token 2 * 7 + 2 = 16, which is in the table, so the same state must now
    // decode.
    EXPECT_NO_THROW((void)f.decode(rows(input, 2, 3), 2, state));
}

}  // namespace hashwindowtest
}  // namespace corvane
