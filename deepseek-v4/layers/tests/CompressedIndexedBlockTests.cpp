/*
 * Checks the ratio-4 compressed indexed block under token-hash and learned routing, from its
 * geometry up to whole prefill and decode runs. The first tests call the block's check functions
 * directly and compare the exact refusal text. The later ones go through RunFixture, which ties a
 * geometry to seeded weights, a host expert backend and a token map. A prefill given a position
 * limit returns a state, and a decode takes that state and hands back the next one, so a sequence
 * of steps has to thread the state from result to call. Longer prefills serve as the expected
 * values for decoding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "deepseek-v4/layers/testing/CompressedIndexedBlockWithWeights.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace ratio4test {

namespace Block = DeepSeekV4CompressedIndexedBlock;
using v4test::refusal;
using v4test::seeded;

// The two layers of the unit config used here have compression ratio 4 and differ in routing.
// Layer 3 has ratio 128 and is refused below.
constexpr std::int64_t hashLayer = 1;
constexpr std::int64_t learnedLayer = 2;

// Geometry::make refuses a routing kind that does not fit the layer, so the kind is derived from
// the layer number. Any layer other than hashLayer is asked for as learned.
Block::Geometry geometryOf(std::int64_t layer) {
    return Block::Geometry::make(v4test::unitConfig(), layer,
                                 layer == hashLayer ? Block::RoutingKind::tokenHash : Block::RoutingKind::learned);
}

// Builds weights whose shapes follow the geometry, so they pass checkWeights as they are. Matrices
// are written output width first: with a hidden size of 256 and a query rank of 128, queryA is
// [128, 256]. Pass learned to match the geometry's routing, since it decides whether a correction
// bias exists.
Block::Weights seededWeights(const Block::Geometry& g, bool learned, std::uint32_t seed = 1000) {
    const Block::Widths d = g.weightElementCounts();
    v4test::WeightSeeds s(seed);
    const std::int64_t H = g.hiddenSize, q = g.queryRank, D = g.attention.headDimension;
    const std::int64_t ID = g.attention.indexHeadDimension, ratio = g.attention.compressionRatio;
    Block::Weights w;
    // Norm weights are drawn around 1 and stay positive, so no channel is zeroed or has its sign
    // flipped.
    w.attentionNorm = s.vector(H, 0.8, 1.2);
    w.queryA = s.matrix(q, H);
    w.queryNorm = s.vector(q, 0.8, 1.2);
    w.queryB = s.matrix(d.queryWidth, q);
    w.windowKeyValue = s.matrix(D, H);
    w.keyValueNorm = s.vector(D, 0.8, 1.2);
    w.sinks = s.vector(g.attention.attentionHeads, -0.5, 0.5);
    w.compressorValue = s.matrix(d.compressorWidth, H);
    w.compressorGate = s.matrix(d.compressorWidth, H);
    // The positional bias has one row per position of a compression group, four here, and not one
    // column per hidden channel like the projections around it.
    w.compressorPositionalBias = s.table(ratio, d.compressorWidth, -0.3, 0.3);
    w.compressorNorm = s.vector(D, 0.8, 1.2);
    // The index has its own query, head weights and compressor, sized by the index widths and not
    // by those of the main attention.
    w.indexQuery = s.matrix(d.indexWidth, q);
    w.indexHeadWeight = s.matrix(g.attention.indexHeads, H);
    w.indexCompressorValue = s.matrix(d.indexCompressorWidth, H);
    w.indexCompressorGate = s.matrix(d.indexCompressorWidth, H);
    w.indexCompressorPositionalBias = s.table(ratio, d.indexCompressorWidth, -0.3, 0.3);
    w.indexCompressorNorm = s.vector(ID, 0.8, 1.2);
    w.outputGroup = s.matrix(d.groupedRank, d.groupInputWidth);
    w.output = s.matrix(H, d.groupedRank);
    w.attentionHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.attentionHyperScale = s.vector(3, 0.2, 0.6);
    w.attentionHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    w.ffnNorm = s.vector(H, 0.8, 1.2);
    w.router = s.matrix(g.expertCount, H);
    // Stays empty for token-hash routing, where a bias is refused as surplus.
    if (learned) w.correctionBias = s.vector(g.expertCount, -0.1, 0.1);
    w.sharedGate = s.matrix(g.sharedIntermediateSize, H);
    w.sharedDown = s.matrix(H, g.sharedIntermediateSize);
    w.sharedUp = s.matrix(g.sharedIntermediateSize, H);
    w.ffnHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.ffnHyperScale = s.vector(3, 0.2, 0.6);
    w.ffnHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    return w;
}

// Each call makes a new object with equal contents, so the results of two calls count as different
// artifacts. The decode-state test relies on this.
std::shared_ptr<const RoutedExpertContainers> containersObject() {
    // Identity is by object: an entry with no tiles is enough.
    return std::make_shared<const RoutedExpertContainers>(
        std::string("/unit"), std::vector<RoutedExpertContainers::Entry>{RoutedExpertContainers::Entry(
                                  0, ExpertProjection::w1, "/unit/a", QuantizedTileContainer::Layout{}, 1, 1, 1, {})});
}

// Each case edits its own copy of the unit config, so one case cannot affect the next.
TEST(DeepSeekV4CompressedIndexedBlockTest, GeometryRefusals) {
    struct Case {
        const char* name;
        std::function<void(DeepSeekV4Config&)> edit;
        std::int64_t layer;
        Block::RoutingKind kind;
        std::string message;
    };
    const std::string invalid = "compressed indexed-block geometry is invalid or cannot use 128x128 block-FP8";
    // The first three cases ask for a routing kind the layer does not have, with a negative layer
    // treated as not hash-routed. The size cases miss the 128 grid: 4000 is 31 * 128 + 32.
    // Choosing as many experts per token as there are experts is refused too, so the count per
    // token must stay below the total.
    const Case cases[] = {
        {"learnedOnAHashLayer", [](auto&) {}, hashLayer, Block::RoutingKind::learned,
         "layer 1 uses token-hash routing, not learned routing"},
        {"hashOnALearnedLayer", [](auto&) {}, learnedLayer, Block::RoutingKind::tokenHash,
         "layer 2 does not use token-hash routing"},
        {"hashOnANegativeLayer", [](auto&) {}, -1, Block::RoutingKind::tokenHash,
         "layer -1 does not use token-hash routing"},
        {"twoSharedExperts", [](auto& c) { c.sharedExpertCount = 2; }, learnedLayer, Block::RoutingKind::learned,
         "compressed indexed block requires exactly one shared expert"},
        {"hiddenNotAMultipleOf128", [](auto& c) { c.hiddenSize = 4000; }, learnedLayer, Block::RoutingKind::learned,
         invalid},
        {"queryRankNotAMultipleOf128", [](auto& c) { c.queryLowRank = 100; }, learnedLayer, Block::RoutingKind::learned,
         invalid},
        {"groupedRankNotAMultipleOf128", [](auto& c) { c.outputLowRank = 96; }, learnedLayer,
         Block::RoutingKind::learned, invalid},
        {"negativeLimit", [](auto& c) { c.swiGLULimit = -1; }, learnedLayer, Block::RoutingKind::learned, invalid},
        {"infiniteLimit", [](auto& c) { c.swiGLULimit = std::numeric_limits<float>::infinity(); }, learnedLayer,
         Block::RoutingKind::learned, invalid},
        {"everyExpertPerToken", [](auto& c) { c.expertsPerToken = c.routedExpertCount; }, learnedLayer,
         Block::RoutingKind::learned, invalid},
        {"ratio128Layer", [](auto&) {}, 3, Block::RoutingKind::learned, "layer 3 uses compression ratio 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV4Config config = v4test::unitConfig();
        c.edit(config);
        const std::string got = refusal([&] { (void)Block::Geometry::make(config, c.layer, c.kind); });
        // Compares only the beginning of the refusal, so a message may go on after the expected
        // text.
        EXPECT_EQ(got.substr(0, c.message.size()), c.message);
    }
    // The accepted side of the bounds: a limit of 0 passes where -1 is refused, and an expert
    // width of 0 passes as well.
    DeepSeekV4Config accepted = v4test::unitConfig();
    accepted.swiGLULimit = 0;
    accepted.expertIntermediateSize = 0;
    EXPECT_NO_THROW((void)Block::Geometry::make(accepted, learnedLayer, Block::RoutingKind::learned));
}

// Starts from complete learned weights and spoils one thing per case. For biasOnAHashLayer nothing
// is edited: the bias that is right for learned routing becomes surplus once learned is false.
TEST(DeepSeekV4CompressedIndexedBlockTest, WeightAndResidualChecks) {
    const Block::Geometry g = geometryOf(learnedLayer);
    const Block::Widths d = g.weightElementCounts();
    struct Case {
        const char* name;
        std::function<void(Block::Weights&)> edit;
        bool learned;
        std::string message;
    };
    const Case cases[] = {
        {"learnedWithoutBias", [](auto& w) { w.correctionBias.reset(); }, true,
         "learned routing requires an expert correction bias"},
        {"biasOnAHashLayer", [](auto&) {}, false, "token-hash routing cannot carry a learned correction bias"},
        {"queryAShape",
         [](auto& w) {
             // One column short of the hidden size; the message has to name the expected shape as
             // well as the shape and type received.
             w.queryA = tensor::zeros({128, 255}, tensor::float32);
         },
         true, "query A must be real floating point [128, 256], got [128, 255] float32"},
        {"integerRouter",
         [](auto& w) {
             // The shape is right here, so only the element type can cause the refusal.
             w.router = tensor::zeros({4, 256}, tensor::int32);
         },
         true, "router must be real floating point [4, 256], got [4, 256] int32"},
        {"biasAsColumn",
         [](auto& w) {
             // Has the same four elements as a valid bias, which shows that the shape is compared
             // and not just the element count.
             w.correctionBias = tensor::zeros({4, 1}, tensor::float32);
         },
         true, "router correction bias must be real floating point [4], got [4, 1] float32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded afresh for each case, so an earlier edit does not linger.
        Block::Weights w = seededWeights(g, true);
        c.edit(w);
        EXPECT_EQ(refusal([&] { Block::checkWeights(w, g, d, c.learned); }), c.message);
    }
    const std::string residualMessage =
        "compressed indexed-block residual must be nonempty [sequence, multiplicity, hidden]";
    // In turn: no rows, a multiplicity of 3 where the geometry has 4, integer elements, and a
    // missing multiplicity axis. All four share one message.
    for (const tensor::array& residual :
         {tensor::zeros({0, 4, 256}, tensor::float32), tensor::zeros({2, 3, 256}, tensor::float32),
          tensor::zeros({2, 4, 256}, tensor::int32), tensor::zeros({4, 256}, tensor::float32)}) {
        EXPECT_EQ(refusal([&] { (void)Block::checkResidual(residual, g); }), residualMessage);
    }
    // On success the check returns the residual's element type; bfloat16 shows that float32 is not
    // the only one accepted.
    EXPECT_EQ(Block::checkResidual(tensor::zeros({2, 4, 256}, tensor::bfloat16), g), tensor::bfloat16);
}

// Works on a state filled in by hand, with no prefill behind it. That is enough because
// checkDecodeState accepts this state when geometry, position and identity fit.
TEST(DeepSeekV4CompressedIndexedBlockTest, DecodeStateAndPositionLimitChecks) {
    const Block::Geometry g = geometryOf(learnedLayer);
    Block::State state;
    state.geometry = g;
    // With a next position of 5 and a limit of 8, positions 5, 6 and 7 may still be decoded and 8
    // may not.
    state.attention.nextPosition = 5;
    state.attention.positionLimit = 8;
    const auto row = tensor::zeros({1, 4, 256}, tensor::float32);
    auto containers = containersObject();
    const ArtifactExecutionIdentity bound{nullptr, containers};
    Block::Geometry other = g;
    // Changes a single field, so the otherGeometry case shows that a state is tied to the whole
    // geometry and not just to its shapes.
    other.swiGLULimit += 1;
    Block::State boundState = state;
    boundState.artifactIdentity = bound;
    struct Case {
        const char* name;
        tensor::array residual;
        std::int64_t position;
        // Points at the local states and geometries of this test, which therefore have to live as
        // long as the case table.
        const Block::State* state;
        const Block::Geometry* geometry;
        std::optional<ArtifactExecutionIdentity> identity;
        std::string message;
    };
    // The cases also pin the order of the checks: otherMultiplicity passes position 0, which is
    // wrong as well, yet the message is about the row. The identity cases cover a state without
    // identity used with one, the reverse, and two identities over different container objects.
    const Case cases[] = {
        {"twoRows", tensor::zeros({2, 4, 256}, tensor::float32), 5, &state, &g, std::nullopt,
         "incremental ratio-four execution accepts exactly one compatible residual row"},
        {"otherMultiplicity", tensor::zeros({1, 2, 256}, tensor::float32), 0, &state, &g, std::nullopt,
         "incremental ratio-four execution accepts exactly one compatible residual row"},
        {"positionZero", row, 0, &state, &g, std::nullopt, "decode position 0 does not follow cache position 5"},
        {"skippedPosition", row, 6, &state, &g, std::nullopt, "decode position 6 does not follow cache position 5"},
        {"otherGeometry", row, 5, &state, &other, std::nullopt, "ratio-four decode state has incompatible geometry"},
        {"inMemoryStateOverAUnit", row, 5, &state, &g, bound,
         "ratio-four decode state has incompatible artifact identity"},
        {"unitStateInMemory", row, 5, &boundState, &g, std::nullopt,
         "ratio-four decode state has incompatible artifact identity"},
        {"unitStateOverAnotherContainerObject", row, 5, &boundState, &g,
         ArtifactExecutionIdentity{nullptr, containersObject()},
         "ratio-four decode state has incompatible artifact identity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { Block::checkDecodeState(c.residual, c.position, *c.state, *c.geometry, c.identity); }),
                  c.message);
    }
    // The same container object on both sides is accepted, so the refusals above come from the
    // mismatch and not from having an identity.
    EXPECT_NO_THROW(Block::checkDecodeState(row, 5, boundState, g, bound));
    // The next position is moved to 8 too, so position 8 follows the cache correctly and the limit
    // is the only reason left to refuse.
    Block::State atLimit = state;
    atLimit.attention.nextPosition = 8;
    EXPECT_EQ(refusal([&] { Block::checkDecodeState(row, 8, atLimit, g, std::nullopt); }),
              "decode position 8 reaches this run's limit 8");

    // The arguments are prompt length, requested limit and overall maximum. A limit equal to the
    // prompt is allowed, and so is no limit at all; 8 is below the prompt of 10, and 513 is one
    // above the maximum.
    EXPECT_NO_THROW(Block::checkPositionLimit(10, 10, 512));
    EXPECT_NO_THROW(Block::checkPositionLimit(10, std::nullopt, 512));
    EXPECT_EQ(refusal([] { Block::checkPositionLimit(10, 8, 512); }),
              "decode position limit 8 must contain the prompt and not exceed 512");
    EXPECT_EQ(refusal([] { Block::checkPositionLimit(10, 513, 512); }),
              "decode position limit 513 must contain the prompt and not exceed 512");
}

}  // namespace ratio4test
}  // namespace corvane

namespace corvane {
namespace ratio4test {

// One ratio-4 layer over seeded weights and a host backend, run both ways.
struct RunFixture {
    std::int64_t layer;
    // Must stay declared before w: members are initialised in declaration order, and the weights
    // are built from this geometry.
    Block::Geometry g;
    Block::Weights w;
    v4test::HostExpertBackend backend;
    // Covers 64 tokens with two experts each out of four; token() keeps its results inside that
    // range.
    DeepSeekV4TokenExpertMap map = v4test::unitTokenMap(64, 2, 4);

    explicit RunFixture(std::int64_t layer)
        : layer(layer), g(geometryOf(layer)), w(seededWeights(g, layer == learnedLayer)) {
        v4test::fillBackend(backend, g.expertCount, g.hiddenSize, 32);
    }
    bool hash() const { return layer == hashLayer; }
    // Gives a position the same token in prefill and decode, without which the two could not be
    // compared. Since 11 and 64 share no factor, 64 successive positions yield 64 different
    // tokens: position 0 gives 5, 1 gives 16 and 6 gives 71 % 64 = 7.
    static std::int64_t token(std::int64_t position) { return (position * 11 + 5) % 64; }

    // Picks the entry point by routing kind. Row t is taken as position t, so the residual has to
    // start at the beginning of the sequence.
    Block::PrefillResult prefill(
        const tensor::array& residual, std::optional<std::int64_t> limit,
        const Block::CancellationCheck& check = [] {}) {
        if (!hash()) return Block::prefillLearnedWithWeights(residual, w, g, backend, limit, check);
        std::vector<std::int64_t> ids;
        for (int t = 0; t < residual.shape(0); ++t) ids.push_back(token(t));
        return Block::prefillTokenHashWithWeights(residual, ids, map, w, g, backend, limit, check);
    }
    // The state is taken by const reference and the next one comes back in the result, so a caller
    // can repeat a step from the same state.
    Block::DecodeResult decode(
        const tensor::array& row, std::int64_t position, const Block::State& state,
        const Block::CancellationCheck& check = [] {}) {
        if (!hash()) return Block::decodeLearnedWithWeights(row, w, g, backend, position, state, check);
        return Block::decodeTokenHashWithWeights(row, token(position), map, w, g, backend, position, state, check);
    }
};

// Takes rows first up to but not including end and keeps all three axes, so a single row still has
// the [1, multiplicity, hidden] shape decode wants.
tensor::array rows(const tensor::array& a, int first, int end) {
    return tensor::slice(a, {first, 0, 0}, {end, a.shape(1), a.shape(2)});
}

class CompressedIndexedBlockRunTest : public ::testing::TestWithParam<std::tuple<std::int64_t, int>> {};

// A decode after a prefill of t tokens gives the last row of a prefill of t + 1, and so on for
// several decodes; routed ids agree too.
TEST_P(CompressedIndexedBlockRunTest, DecodeAfterPrefillEqualsTheLongerPrefill) {
    const auto [layer, prompt] = GetParam();
    RunFixture f(layer);
    constexpr int decodes = 4;
    const auto input = seeded(77, {prompt + decodes, 4, 256}, -1, 1).array;
    const Block::PrefillResult whole = f.prefill(input, std::nullopt);
    // Without a position limit a prefill returns no state, so this run can serve as a reference
    // but cannot be continued.
    EXPECT_FALSE(whole.state.has_value());
    // The limit leaves room for exactly the decodes that follow, which the refusal at the end of
    // the test depends on.
    Block::PrefillResult first = f.prefill(rows(input, 0, prompt), prompt + decodes);
    ASSERT_TRUE(first.state.has_value());
    EXPECT_EQ(first.state->attention.nextPosition, prompt);
    // One row alone and the same row in a batch of another size may differ in the last bit of a
    // product, and a value that sits on an FP8 code boundary then rounds to the neighbouring code:
    // such a row differs by about one FP8 step of one activation. Only a few rows may show it.
    constexpr double boundaryBand = 3e-2;
    // Counts the rows that differ by more than 1e-4 over both the prefill and the decode
    // comparison; the total is bounded at the end.
    int nearBoundary = 0;
    // The prefilled rows are compared as well, since the two prefills already run with different
    // batch sizes.
    for (int row = 0; row < prompt; ++row) {
        const double difference =
            v4test::relativeDifference(rows(first.residual, row, row + 1), rows(whole.residual, row, row + 1));
        EXPECT_LE(difference, boundaryBand) << row;
        if (difference > 1e-4) ++nearBoundary;
    }
    EXPECT_EQ(first.routing.ids,
              std::vector<std::vector<std::int64_t>>(whole.routing.ids.begin(), whole.routing.ids.begin() + prompt));
    // Replaced by each step's result below; reusing the first state would be refused as soon as
    // the position moved on.
    Block::State state = *first.state;
    for (int step = 0; step < decodes; ++step) {
        SCOPED_TRACE(step);
        const int position = prompt + step;
        const Block::DecodeResult next = f.decode(rows(input, position, position + 1), position, state);
        const double difference =
            v4test::relativeDifference(next.residual, rows(whole.residual, position, position + 1));
        EXPECT_LE(difference, boundaryBand);
        if (difference > 1e-4) ++nearBoundary;
        EXPECT_EQ(next.routing.ids.front(), whole.routing.ids[static_cast<std::size_t>(position)]);
        EXPECT_EQ(next.state.attention.nextPosition, position + 1);
        EXPECT_FALSE(next.state.artifactIdentity.has_value());
        state = next.state;
    }
    // Allows one such row in fifty but at least one: prompt 1 gives 5 / 50 = 0 and so 1, while
    // prompt 300 gives 304 / 50 = 6.
    EXPECT_LE(nearBoundary, std::max(1, (prompt + decodes) / 50));
    // The state reaches its limit.
    EXPECT_EQ(refusal([&, prompt = prompt] { (void)f.decode(rows(input, 0, 1), prompt + decodes, state); }),
              "decode position " + std::to_string(prompt + decodes) + " reaches this run's limit " +
                  std::to_string(prompt + decodes));
}

// Prompts 8 and 300 are multiples of the ratio 4, while 1, 9 and 125 leave one row over. Four
// decodes pass a multiple of four from any start, and from 125 they also pass 128.
INSTANTIATE_TEST_SUITE_P(HashAndLearned, CompressedIndexedBlockRunTest,
                         ::testing::Combine(::testing::Values(hashLayer, learnedLayer),
                                            ::testing::Values(1, 8, 9, 125, 300)),
                         [](const auto& info) {
                             // Yields names such as tokenHash_8 or learned_300; the underscore is
                             // the only non-alphanumeric character GoogleTest allows here.
                             return std::string(std::get<0>(info.param) == hashLayer ? "tokenHash" : "learned") + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(DeepSeekV4CompressedIndexedBlockTest, RefusedAndCancelledStepsKeepTheStateUsable) {
    RunFixture f(learnedLayer);
    const auto input = seeded(78, {6, 4, 256}, -1, 1).array;
    // A prompt of 5 with limit 6 leaves room for one decode at position 5, which is repeated
    // throughout the test from this same state.
    const Block::State state = *f.prefill(rows(input, 0, 5), 6).state;
    const Block::DecodeResult expected = f.decode(rows(input, 5, 6), 5, state);
    // The count so far covers the prefill and the decode above; the final check only asks whether
    // it is above zero.
    const std::int64_t callsPerDecode = f.backend.projectionCalls;

    // Every check of the step, cancelled in turn.
    struct Cancelled {};
    // A dry run with a counting callback finds out how often one decode asks about cancellation,
    // which gives the loop below its range.
    int total = 0;
    (void)f.decode(rows(input, 5, 6), 5, state, [&] { ++total; });
    ASSERT_GT(total, 3);
    // Cancelling at check k lets the step get past k - 1 checks first, so the loop stops the work
    // once at each point where it can stop.
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        int calls = 0;
        EXPECT_THROW((void)f.decode(rows(input, 5, 6), 5, state,
                                    [&] {
                                        // Throws a type local to this test, so an error raised by
                                        // the block itself cannot be mistaken for the
                                        // cancellation.
                                        if (++calls == k) throw Cancelled{};
                                    }),
                     Cancelled);
    }
    // Refusals read nothing.
    f.backend.projectionCalls = 0;
    // The position is right here and only the row count is wrong. The text differs from that of
    // checkDecodeState because the learned entry point refuses first.
    EXPECT_EQ(refusal([&] { (void)f.decode(rows(input, 4, 6), 5, state); }),
              "incremental learned ratio-four execution requires one residual row");
    EXPECT_EQ(refusal([&] { (void)f.decode(rows(input, 5, 6), 4, state); }),
              "decode position 4 does not follow cache position 5");
    EXPECT_EQ(f.backend.projectionCalls, 0);
    const Block::DecodeResult after = f.decode(rows(input, 5, 6), 5, state);
    // Exact equality is possible because both decodes run the same single row from the same state,
    // so batch size plays no part. Any trace a cancelled step left in the state or backend could
    // show up here.
    EXPECT_EQ(v4test::relativeDifference(after.residual, expected.residual), 0);
    // Three projection calls are what one decode costs; the count was still 0 after the refusals.
    EXPECT_EQ(f.backend.projectionCalls, callsPerDecode > 0 ? 3 : 0);
}

// Calls the entry points with a mismatch between routing kind, weights, token map and token ids,
// and expects the refusal before any expert projection runs.
TEST(DeepSeekV4CompressedIndexedBlockTest, EntryPointRefusals) {
    RunFixture hash(hashLayer);
    RunFixture learned(learnedLayer);
    const auto input = seeded(79, {5, 4, 256}, -1, 1).array;
    const Block::State state = *learned.prefill(rows(input, 0, 4), 5).state;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // One expert per token where the geometry has two, with the same number of tokens and experts.
    const auto otherK = v4test::unitTokenMap(64, 1, 4);
    Block::Weights hashWithBias = hash.w;
    hashWithBias.correctionBias = learned.w.correctionBias;
    // Some messages cover more than one cause. learnedDecodeOnAHashLayer passes a single row and
    // still gets the one-row message, because the entry point tests the routing kind along with
    // it. hashEntryOnALearnedLayer is stopped by the bias its weights carry.
    const Case cases[] = {
        {"learnedPrefillOnAHashLayer",
         [&] { (void)Block::prefillLearnedWithWeights(input, hash.w, hash.g, hash.backend, std::nullopt, [] {}); },
         "the learned dense entry point cannot execute token-hash routing"},
        {"learnedDecodeOnAHashLayer",
         [&] {
             (void)Block::decodeLearnedWithWeights(rows(input, 4, 5), hash.w, hash.g, hash.backend, 4, state, [] {});
         },
         "incremental learned ratio-four execution requires one residual row"},
        {"tooFewTokenIds",
         [&] {
             (void)Block::prefillTokenHashWithWeights(input, {1, 2, 3, 4}, hash.map, hash.w, hash.g, hash.backend,
                                                      std::nullopt, [] {});
         },
         "token-hash routing requires one token id per residual row"},
        {"mapForAnotherK",
         [&] {
             (void)Block::prefillTokenHashWithWeights(input, {1, 2, 3, 4, 5}, otherK, hash.w, hash.g, hash.backend,
                                                      std::nullopt, [] {});
         },
         "compressed hash-block token map does not match its expert geometry"},
        {"hashWeightsWithBias",
         [&] {
             (void)Block::prefillTokenHashWithWeights(input, {1, 2, 3, 4, 5}, hash.map, hashWithBias, hash.g,
                                                      hash.backend, std::nullopt, [] {});
         },
         "token-hash dense weights cannot carry learned correction bias"},
        {"hashEntryOnALearnedLayer",
         [&] {
             (void)Block::prefillTokenHashWithWeights(input, {1, 2, 3, 4, 5}, learned.map, learned.w, learned.g,
                                                      learned.backend, std::nullopt, [] {});
         },
         "token-hash dense weights cannot carry learned correction bias"},
        {"limitBelowThePrompt", [&] { (void)learned.prefill(input, 4); },
         "decode position limit 4 must contain the prompt and not exceed 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.call), c.message);
    }
    EXPECT_EQ(hash.backend.projectionCalls + learned.backend.projectionCalls, 3);  // the one prefill above
}

}  // namespace ratio4test
}  // namespace corvane
