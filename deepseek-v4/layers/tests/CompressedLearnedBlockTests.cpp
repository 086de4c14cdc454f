/*
 * Checks the ratio-128 compressed learned block, which knows learned routing only. Geometry
 * refusals are tested on edited configs, and the other tests run through LearnedRun, a geometry
 * with matching seeded weights and a filled host backend. A prefill with a position limit yields
 * the state that the following decodes pass along from one to the next. Decoded rows are held
 * against a longer prefill, with prompt lengths chosen so that a compression group of 128 can fill
 * up in either phase.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "deepseek-v4/layers/testing/CompressedLearnedBlockWithWeights.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace ratio128test {

namespace Block = DeepSeekV4CompressedLearnedBlock;
using v4test::refusal;
using v4test::seeded;

// Layer 3 of the unit config combines ratio 128 with learned routing; layers 0 and 2 fail one of
// the two conditions and serve as refusals below.
constexpr std::int64_t layer = 3;

// Shapes follow the geometry, output width first. There is no routing switch as in the ratio-4
// version: a correction bias belongs to these weights in every case.
Block::Weights seededWeights(const Block::Geometry& g, std::uint32_t seed = 3000) {
    const Block::Widths d = g.weightElementCounts();
    v4test::WeightSeeds s(seed);
    const std::int64_t H = g.hiddenSize, q = g.queryRank, D = d.headDimension, I = g.sharedIntermediateSize;
    Block::Weights w;
    w.attentionNorm = s.vector(H, 0.8, 1.2);
    w.queryA = s.matrix(q, H);
    w.queryNorm = s.vector(q, 0.8, 1.2);
    w.queryB = s.matrix(d.queryWidth, q);
    w.windowKeyValue = s.matrix(D, H);
    w.keyValueNorm = s.vector(D, 0.8, 1.2);
    w.sinks = s.vector(g.attention.attentionHeads, -0.5, 0.5);
    // The compressor projects to the plain head dimension, the same width as the window key-value,
    // and there is no index with weights of its own.
    w.compressorValue = s.matrix(D, H);
    w.compressorGate = s.matrix(D, H);
    // One row per position in a compression group, so 128 rows here.
    w.compressorPositionalBias = s.table(g.attention.compressionRatio, D, -0.3, 0.3);
    w.compressorNorm = s.vector(D, 0.8, 1.2);
    w.outputGroup = s.matrix(d.groupedRank, d.groupInputWidth);
    w.output = s.matrix(H, d.groupedRank);
    w.attentionHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.attentionHyperScale = s.vector(3, 0.2, 0.6);
    w.attentionHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    w.ffnNorm = s.vector(H, 0.8, 1.2);
    w.router = s.matrix(g.expertCount, H);
    w.correctionBias = s.vector(g.expertCount, -0.1, 0.1);
    w.sharedGate = s.matrix(I, H);
    w.sharedDown = s.matrix(H, I);
    w.sharedUp = s.matrix(I, H);
    w.ffnHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.ffnHyperScale = s.vector(3, 0.2, 0.6);
    w.ffnHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    return w;
}

// Edits a fresh unit config per case and compares the beginning of the message only, so text after
// the expected part is allowed.
TEST(DeepSeekV4CompressedLearnedBlockTest, GeometryRefusals) {
    struct Case {
        const char* name;
        std::function<void(DeepSeekV4Config&)> edit;
        std::int64_t layer;
        std::string message;
    };
    const std::string invalid = "compressed learned-block geometry is invalid or cannot use 128x128 block-FP8";
    // The sizes are chosen between multiples of 128: 320 is 2.5 times 128 and 192 is 1.5 times.
    // The shared expert's width is held to the same grid, so 200 is refused.
    const Case cases[] = {
        {"hashLayer", [](auto&) {}, 0, "layer 0 uses token-hash routing, not learned routing"},
        {"twoSharedExperts", [](auto& c) { c.sharedExpertCount = 2; }, layer,
         "compressed learned block requires exactly one shared expert"},
        {"ratio4Layer", [](auto&) {}, 2, "layer 2 uses compression ratio 4"},
        {"hiddenOffTheGrid", [](auto& c) { c.hiddenSize = 320; }, layer, invalid},
        {"queryRankOffTheGrid", [](auto& c) { c.queryLowRank = 192; }, layer, invalid},
        {"groupedRankOffTheGrid", [](auto& c) { c.outputLowRank = 96; }, layer, invalid},
        {"sharedWidthOffTheGrid", [](auto& c) { c.expertIntermediateSize = 200; }, layer, invalid},
        {"infiniteLimit", [](auto& c) { c.swiGLULimit = std::numeric_limits<float>::infinity(); }, layer, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV4Config config = v4test::unitConfig();
        c.edit(config);
        const std::string got = refusal([&] { (void)Block::Geometry::make(config, c.layer); });
        EXPECT_EQ(got.substr(0, c.message.size()), c.message);
    }
    // fromFields takes a filled-in geometry and applies the checks again, so fields changed by
    // hand do not slip past them.
    Block::Geometry fields = Block::Geometry::make(v4test::unitConfig(), layer);
    // Negative zero compares equal to zero, so it counts as a limit of 0 and is accepted.
    fields.swiGLULimit = -0.0f;
    EXPECT_NO_THROW((void)Block::Geometry::fromFields(fields));
    // The negative zero was accepted just before, so the refusal is due to the layer number alone.
    fields.layer = -1;
    EXPECT_EQ(refusal([&] { (void)Block::Geometry::fromFields(fields); }), invalid);
}

// The default initialisers run in declaration order, so g has to come before w, which is built
// from it. The constructor body then fills the backend to match the same geometry.
struct LearnedRun {
    Block::Geometry g = Block::Geometry::make(v4test::unitConfig(), layer);
    Block::Weights w = seededWeights(g);
    v4test::HostExpertBackend backend;
    LearnedRun() { v4test::fillBackend(backend, g.expertCount, g.hiddenSize, 32); }
    Block::PrefillResult prefill(
        const tensor::array& residual, std::optional<std::int64_t> limit,
        const Block::CancellationCheck& check = [] {}) {
        return Block::prefillWithWeights(residual, w, g, backend, limit, check);
    }
    // Leaves the given state as it is and returns the next one in the result, so tests can decode
    // the same position repeatedly.
    Block::DecodeResult decode(
        const tensor::array& row, std::int64_t position, const Block::State& state,
        const Block::CancellationCheck& check = [] {}) {
        return Block::decodeWithWeights(row, w, g, backend, position, state, check);
    }
};

// The range excludes end, and a single row keeps its leading axis as decode requires.
tensor::array rows(const tensor::array& a, int first, int end) {
    return tensor::slice(a, {first, 0, 0}, {end, a.shape(1), a.shape(2)});
}

TEST(DeepSeekV4CompressedLearnedBlockTest, WeightAndDecodeStateChecks) {
    LearnedRun f;
    const auto input = seeded(95, {5, 4, 256}, -1, 1).array;
    // A valid state at position 4 with limit 5; the cases below each break one condition around
    // it.
    const Block::State state = *f.prefill(rows(input, 0, 4), 5).state;
    // Cleared after the prefill, so the zero expected at the end speaks for the refused calls
    // alone.
    f.backend.projectionCalls = 0;
    Block::Weights scale13 = f.w;
    // Holds the three values the block needs but with an extra leading axis, which must not be
    // accepted as a vector of 3.
    scale13.attentionHyperScale = tensor::zeros({1, 3}, tensor::float32);
    Block::Weights intRouter = f.w;
    intRouter.router = tensor::zeros({4, 256}, tensor::int32);
    Block::Geometry other = f.g;
    // Changes a field that affects no weight shape, so only the comparison with the state's
    // geometry can catch it.
    other.routingScale *= 2;
    Block::State foreign = state;
    // Even a default-made identity with nothing in it differs from having none, so this state no
    // longer fits an in-memory run.
    foreign.artifactIdentity = ArtifactExecutionIdentity{};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"zeroRows",
         [&] {
             (void)f.prefill(tensor::zeros({0, 4, 256}, tensor::float32), std::nullopt);
         },
         "compressed learned-block residual must be nonempty [sequence, multiplicity, hidden]"},
        {"hyperScaleShape",
         [&] { (void)Block::prefillWithWeights(input, scale13, f.g, f.backend, std::nullopt, [] {}); },
         "attention hyper scale must be real floating point [3], got [1, 3] float32"},
        {"integerRouter",
         [&] { (void)Block::prefillWithWeights(input, intRouter, f.g, f.backend, std::nullopt, [] {}); },
         "router must be real floating point [4, 256], got [4, 256] int32"},
        {"twoRows", [&] { (void)f.decode(rows(input, 3, 5), 4, state); },
         "incremental ratio-128 execution accepts exactly one compatible residual row"},
        {"positionZero", [&] { (void)f.decode(rows(input, 4, 5), 0, state); },
         "decode position 0 does not follow cache position 4"},
        {"otherGeometry",
         [&] { (void)Block::decodeWithWeights(rows(input, 4, 5), f.w, other, f.backend, 4, state, [] {}); },
         "ratio-128 decode state has incompatible geometry"},
        {"stateFromAUnit", [&] { (void)f.decode(rows(input, 4, 5), 4, foreign); },
         "ratio-128 decode state has incompatible artifact identity"},
        {"limitBelowThePrompt", [&] { (void)f.prefill(input, 4); },
         "decode position limit 4 must contain the prompt and not exceed 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.call), c.message);
    }
    // Shows that each refusal comes before the routed experts are used.
    EXPECT_EQ(f.backend.projectionCalls, 0);
}

class CompressedLearnedBlockRunTest : public ::testing::TestWithParam<int> {};

TEST_P(CompressedLearnedBlockRunTest, DecodeAfterPrefillEqualsTheLongerPrefill) {
    const int prompt = GetParam();
    LearnedRun f;
    // Eight steps take prompt 125 through positions 125 to 132, so the first group of 128 fills up
    // during decoding, at position 127.
    constexpr int decodes = 8;
    const auto input = seeded(96, {prompt + decodes, 4, 256}, -1, 1).array;
    // The reference run: all rows at once and, having no limit, no state.
    const Block::PrefillResult whole = f.prefill(input, std::nullopt);
    EXPECT_FALSE(whole.state.has_value());
    const Block::PrefillResult first = f.prefill(rows(input, 0, prompt), prompt + decodes);
    ASSERT_TRUE(first.state.has_value());
    EXPECT_EQ(first.state->attention.nextPosition, prompt);
    // See the ratio-4 test: a row alone and in a batch may round one FP8 activation differently.
    constexpr double boundaryBand = 3e-2;
    int nearBoundary = 0;
    // Used for prefilled and decoded rows alike, so both count towards the same bound on slightly
    // differing rows.
    const auto compare = [&](const tensor::array& ours, const tensor::array& theirs) {
        const double difference = v4test::relativeDifference(ours, theirs);
        EXPECT_LE(difference, boundaryBand);
        if (difference > 1e-4) ++nearBoundary;
    };
    for (int row = 0; row < prompt; ++row)
        compare(rows(first.residual, row, row + 1), rows(whole.residual, row, row + 1));
    Block::State state = *first.state;
    for (int step = 0; step < decodes; ++step) {
        SCOPED_TRACE(step);
        const int position = prompt + step;
        const Block::DecodeResult next = f.decode(rows(input, position, position + 1), position, state);
        compare(next.residual, rows(whole.residual, position, position + 1));
        EXPECT_EQ(next.routing.ids.front(), whole.routing.ids[static_cast<std::size_t>(position)]);
        state = next.state;
    }
    // For prompt 125 this allows 133 / 50 = 2 rows, and for the short prompts the minimum of 1.
    EXPECT_LE(nearBoundary, std::max(1, (prompt + decodes) / 50));
    // Only full groups count: prompt 125 ends with 133 / 128 = 1 and prompt 300 with 308 / 128 =
    // 2, while 1 and 9 end with none.
    EXPECT_EQ(state.attention.completedCompressedCount, (prompt + decodes) / 128);
}

// Prompts 1 and 9 never fill a group, 125 fills its first while decoding, and 300 has both of its
// groups complete after the prefill.
INSTANTIATE_TEST_SUITE_P(Prompts, CompressedLearnedBlockRunTest, ::testing::Values(1, 9, 125, 300),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "prompt" + std::to_string(info.param);
                         });

// Stops a decode at each of its cancellation checks in turn and then repeats it from the same
// state, which must still give the uninterrupted result.
TEST(DeepSeekV4CompressedLearnedBlockTest, CancelledStepsKeepTheStateUsable) {
    LearnedRun f;
    const auto input = seeded(97, {6, 4, 256}, -1, 1).array;
    const Block::State state = *f.prefill(rows(input, 0, 5), 6).state;
    const Block::DecodeResult expected = f.decode(rows(input, 5, 6), 5, state);
    struct Cancelled {};
    // Counted in a full run first, so the loop follows the real number of checks even if the block
    // gains or loses some.
    int total = 0;
    (void)f.decode(rows(input, 5, 6), 5, state, [&] { ++total; });
    ASSERT_GE(total, 4);
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        int calls = 0;
        EXPECT_THROW((void)f.decode(rows(input, 5, 6), 5, state,
                                    [&] {
                                        // Throws only at the k-th check; the local exception type
                                        // keeps other failures from passing as a cancellation.
                                        if (++calls == k) throw Cancelled{};
                                    }),
                     Cancelled);
    }
    const Block::DecodeResult after = f.decode(rows(input, 5, 6), 5, state);
    // No tolerance is needed, since the same single row is decoded from the same state both times.
    EXPECT_EQ(v4test::relativeDifference(after.residual, expected.residual), 0);
}

}  // namespace ratio128test
}  // namespace corvane
