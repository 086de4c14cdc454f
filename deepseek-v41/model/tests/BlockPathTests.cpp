// Each path of a block against the float64 reference over the seeded unit artifact's weights: the
// hyper-connection mixing (with the pre-mix order), the Engram branch and the feed-forward of
// routed and shared experts; and the checks the block step and the mixing make first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/operators/DeepSeekV41HyperConnections.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "deepseek-v41/reference/V41Quantization.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;
using tensor::array;
using v41generator::PlannedEngram;
using v41generator::PlannedExperts;
using v41generator::PlannedMatrix;
using v41generator::PlannedUnit;
namespace ref = v41reference;

// Widens through float32 because the arrays may be bfloat16, which has no host type here. The eval
// has to come before the pointer is taken, and the returned vector is a copy that outlives the
// temporary array.
std::vector<double> doubles(const array& a) {
    array f = tensor::astype(a, tensor::float32);
    f.eval();
    const float* p = f.data<float>();
    return std::vector<double>(p, p + f.size());
}

// Deterministic values in [-scale, scale).
std::vector<float> drawn(std::size_t n, std::uint64_t seed, float scale) {
    std::vector<float> out(n);
    std::uint64_t s = seed;
    for (float& v : out) {
        // Unsigned arithmetic wraps modulo 2^64, so the sequence is the same everywhere and
        // depends on the seed alone.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves the top 24 bits, which a float holds exactly. All zeros give -scale,
        // 0x800000 gives 0.5 · 2 - 1 = 0, and the largest value stays just under scale.
        v = scale * (static_cast<float>(s >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f);
    }
    return out;
}

// |a − b| within tolerance · (1 + |b|) for every entry.
void expectClose(const std::vector<double>& got, const std::vector<double>& expected, double tolerance,
                 const char* what) {
    // The loop below indexes both vectors by the size of the first, so unequal lengths have to
    // stop here.
    ASSERT_EQ(got.size(), expected.size()) << what;
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(got[i] - expected[i]) / (1 + std::abs(expected[i])));
    // The bound is nearly absolute for small entries and relative for large ones: 3.0003 against 3
    // counts as 0.0003 / 4 = 0.000075.
    EXPECT_LE(worst, tolerance) << what;
}

// Values are taken row after row, and nothing here checks that there are rows · cols of them.
ref::Matrix matrixOf(std::vector<double> values, std::int64_t rows, std::int64_t cols) {
    return ref::Matrix{rows, cols, std::move(values)};
}

// Lends the block's weights to the body for the length of the call. A failed ASSERT inside the
// body returns from the body only, so the test goes on after withBlock and has to notice by itself
// that work was skipped.
template <class Body>
void withBlock(std::int64_t block, Body&& body) {
    shared().source->blockWeights(block, [&](const DeepSeekV41BlockWeights& w) { body(w); });
}

// Both are read during static initialization, before a test runs. The refusal texts below spell
// out 4 copies and 4 · (4 + 2) = 24 function rows, so a unit configuration with another M would
// need new texts.
const std::int64_t H = unitConfig().hiddenSize;
const std::int64_t M = unitConfig().hyperConnectionMultiplicity;

// Rebuilds both mixing points in float64. The order under test is that the attention contracts
// with the pre-mix passed in, the feed-forward with the one computed at the attention point, and
// the one computed at the feed-forward point leaves the block.
TEST(V41BlockPaths, MixingMatchesTheReferenceAndContractsEachPointWithThePreviousPre) {
    const int T = 3;
    const std::vector<float> streamValues = drawn(static_cast<std::size_t>(T * M * H), 7, 1.0f);
    std::vector<float> preValues = drawn(static_cast<std::size_t>(T * M), 8, 0.5f);
    // The shift moves the values from [-0.5, 0.5) to about [0.1, 1.1), so contracting with an
    // identity pre-mix instead would show in the stream.
    for (float& v : preValues) v += 0.6f;  // a pre-mix far from the identity
    const array stream(streamValues.data(), {T, static_cast<int>(M), static_cast<int>(H)}, tensor::float32);
    const array preMix(preValues.data(), {T, static_cast<int>(M)}, tensor::float32);
    const DeepSeekV41DenseBlock::HyperGeometry g = DeepSeekV41DenseBlock::HyperGeometry::fromConfig(unitConfig());

    withBlock(2, [&](const DeepSeekV41BlockWeights& w) {
        // The branches are trivial, so differences come from the mixing and the norms. One passes
        // its input through and the other halves it, which also makes a swap of the two visible.
        const auto attention = [](const array& a) { return a; };
        const auto feedForward = [](const array& f) { return tensor::multiply(f, array(0.5f)); };
        const DeepSeekV41DenseBlock::Mixed mixed =
            DeepSeekV41DenseBlock::apply(stream, preMix, w.hyper, g.multiplicity, g.sinkhornIterations, attention,
                                         feedForward, g.epsilon, g.normEpsilon, {}, nullptr, false, nullptr);

        const std::vector<double> s0(streamValues.begin(), streamValues.end());
        const std::vector<double> p0(preValues.begin(), preValues.end());
        const auto normed = [&](const std::vector<double>& x, const array& weight) {
            return ref::rmsNorm(matrixOf(x, T, H), doubles(weight), g.normEpsilon).values;
        };
        // The coefficients of the attention point come from the stream as it enters the block.
        const ref::MixCoefficients a =
            ref::mixCoefficients(s0, T, M, H, doubles(w.hyper.attentionFunction), doubles(w.hyper.attentionScale),
                                 doubles(w.hyper.attentionBase), g.sinkhornIterations, g.epsilon, g.normEpsilon);
        // Contraction uses the incoming p0; a.pre already exists at this point but belongs to the
        // next one.
        const std::vector<double> attentionIn = normed(ref::contractStream(s0, p0, T, M, H), w.hyper.attentionNorm);
        const std::vector<double> s1 = ref::expandStream(attentionIn, s0, a.post, a.combination, T, M, H);
        // The second set is computed from s1, the stream after the attention was written back, so
        // an error at the first point carries into everything below.
        const ref::MixCoefficients f =
            ref::mixCoefficients(s1, T, M, H, doubles(w.hyper.feedForwardFunction), doubles(w.hyper.feedForwardScale),
                                 doubles(w.hyper.feedForwardBase), g.sinkhornIterations, g.epsilon, g.normEpsilon);
        // This is where a.pre is used, one mixing point after it was computed.
        std::vector<double> y = normed(ref::contractStream(s1, a.pre, T, M, H), w.hyper.feedForwardNorm);
        for (double& v : y) v *= 0.5;
        const std::vector<double> s2 = ref::expandStream(y, s1, f.post, f.combination, T, M, H);

        expectClose(doubles(mixed.stream), s2, 1e-4, "stream");
        // f.pre takes no part in this block's own stream, so only this check would catch a wrong
        // hand-over to the next block.
        expectClose(doubles(mixed.preMix), f.pre, 1e-5, "pre-mix handed on");
    });
}

// Each case spoils one input and leaves the others valid, so the message can be tied to that
// input.
TEST(V41BlockPaths, MixingRefusals) {
    const DeepSeekV41DenseBlock::HyperGeometry g = DeepSeekV41DenseBlock::HyperGeometry::fromConfig(unitConfig());
    const auto same = [](const array& a) { return a; };
    const int m = static_cast<int>(M);
    const int h = static_cast<int>(H);
    withBlock(2, [&](const DeepSeekV41BlockWeights& w) {
        // A changed copy: the function matrix keeps its 24 rows but is H wide where M · H is
        // required, and the lent weights stay as they are.
        DeepSeekV41DenseBlock::HyperWeights narrowFunction = w.hyper;
        narrowFunction.attentionFunction = tensor::zeros({m * (m + 2), h}, tensor::bfloat16);
        // Returns a deferred call. Shape and epsilon are captured by value, the weights by
        // reference, so w.hyper and narrowFunction have to live until the cases have run, as they
        // do in this body.
        const auto mix = [&](tensor::Shape shape, float normEpsilon,
                             const DeepSeekV41DenseBlock::HyperWeights& weights) {
            return [=, &weights] {
                const array stream = tensor::ones(shape, tensor::float32);
                // The pre-mix gets at least one row even for the stream of zero tokens, so that
                // case is built without an empty pre-mix and the refusal names the stream.
                const array pre = DeepSeekV41HyperConnections::identityPreMix(std::max(shape[0], 1), m);
                // Evaluating forces the graph, so an error raised only during computation counts
                // too, and the accepted epsilon at the end is really computed with.
                tensor::eval({DeepSeekV41DenseBlock::apply(stream, pre, weights, m, g.sinkhornIterations, same, same,
                                                           g.epsilon, normEpsilon, {}, nullptr, false, nullptr)
                                  .stream});
            };
        };
        struct Case {
            const char* name;
            std::function<void()> call;
            // Only the start of the message is compared, which leaves out how an epsilon is
            // printed and the end of a shape.
            std::string expectedStart;
        };
        const Case cases[] = {
            {"one copy too many", mix({2, m + 1, h}, g.normEpsilon, w.hyper),
             "configuration: the residual stream must be [tokens, 4, hidden]; got [2, 5, " + std::to_string(h)},
            {"no tokens", mix({0, m, h}, g.normEpsilon, w.hyper), "configuration: mHC stream must be [tokens, 4, "},
            {"zero norm epsilon", mix({1, m, h}, 0.0f, w.hyper),
             "configuration: mHC norm epsilon must be finite and positive, got "},
            {"NaN norm epsilon", mix({1, m, h}, std::nanf(""), w.hyper),
             "configuration: mHC norm epsilon must be finite and positive, got "},
            {"function over the hidden width", mix({1, m, h}, g.normEpsilon, narrowFunction),
             "configuration: hc_*_fn must be [24, " + std::to_string(m * h) + "], got [24, " + std::to_string(h)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A reverse search from position 0 can match only at the start, so this is a prefix
            // test. The call runs again for the failure text, and only if the check fails.
            EXPECT_EQ(v41Refusal(c.call).rfind(c.expectedStart, 0), 0u) << v41Refusal(c.call);
        }
        // Pins the edge of the epsilon check: the smallest positive float is accepted, so the rule
        // is greater than zero and not at least the smallest normal float.
        EXPECT_EQ(v41Refusal(mix({1, m, h}, std::numeric_limits<float>::denorm_min(), w.hyper)), "no refusal")
            << "a positive subnormal epsilon passes";
    });
}

// Block 0 carries no Engram weights and block 1 does, so each case supplies the opposite of what
// its block needs and expects the whole message.
TEST(V41BlockPaths, EngramRowsAndWeightsMustAgree) {
    DeepSeekV41Model& model = *shared().model;
    const int m = static_cast<int>(M);
    const array stream = tensor::ones({1, m, static_cast<int>(H)}, tensor::bfloat16);
    const array pre = DeepSeekV41HyperConnections::identityPreMix(1, m);
    DeepSeekV41SharedAttentionRuntime runtime;
    // Two tables of ids, each with one token of four rows. Both cases pass the same value; what
    // makes the rows absent in the second is the missing ordinal.
    const DeepSeekV41Model::EngramRows rows{{{0, 1, 2, 3}}, {{0, 1, 2, 3}}};
    struct Case {
        const char* name;
        std::int64_t block;
        std::optional<std::int64_t> ordinal;
        std::string expected;
    };
    for (const Case& c :
         {Case{"rows without weights", 0, 0, "engram: block 0 has Engram rows present and Engram weights absent"},
          Case{"weights without rows", 1, std::nullopt,
               "engram: block 1 has Engram rows absent and Engram weights present"}}) {
        SCOPED_TRACE(c.name);
        withBlock(c.block, [&](const DeepSeekV41BlockWeights& w) {
            const auto caches = DeepSeekV41AttentionCaches::init(model.geometries()[static_cast<std::size_t>(c.block)]);
            EXPECT_EQ(v41Refusal([&] {
                          model.blockStep(w, std::nullopt, c.block, stream, pre, caches, runtime, 0, c.ordinal, rows,
                                          {});
                      }),
                      c.expected);
        });
    }
}

// Compares the model's branch with a float64 one whose table rows and key-value matrix are decoded
// from the planned bytes, so an error in how the model loads or decodes them shows up as a
// difference.
TEST(V41BlockPaths, EngramBranchMatchesTheReference) {
    DeepSeekV41Model& model = *shared().model;
    const auto& plan = goodPlan();
    const PlannedUnit& unit = plan.unit("layers01");
    ASSERT_TRUE(unit.engram.has_value());
    const PlannedEngram& table = *unit.engram;
    const PlannedMatrix* wkv = unit.matrix(DeepSeekV41BlockMatrix::engramKeyValue);
    ASSERT_NE(wkv, nullptr);
    const std::int64_t c = unitConfig().engramHeadDimension;
    const std::int64_t perToken = unitConfig().engramHashHeadCount();
    const int T = 2;
    // Row 3 stands twice in the second token, so a repeated id has to fill both of its places.
    const std::vector<std::vector<std::int64_t>> rows{{0, 5, 17, 99}, {3, 3, 42, 64}};
    ASSERT_EQ(static_cast<std::int64_t>(rows[0].size()), perToken);
    // The source is given the ids before the branch runs on the same ones.
    shared().source->engramRows({rows, {{0, 1, 2, 3}, {4, 5, 6, 7}}});

    const std::vector<float> streamValues = drawn(static_cast<std::size_t>(T * M * H), 21, 2.0f);
    const array stream(streamValues.data(), {T, static_cast<int>(M), static_cast<int>(H)}, tensor::float32);
    withBlock(1, [&](const DeepSeekV41BlockWeights& w) {
        ASSERT_TRUE(w.engram.has_value());
        const std::vector<double> got = doubles(model.engramBranch(stream, rows, *w.engram, 1));

        ref::EngramInputs in;
        // The copies of each token become separate rows: T · M rows of width H.
        in.stream = matrixOf(std::vector<double>(streamValues.begin(), streamValues.end()), T * M, H);
        // One row per token, with its looked-up table rows laid end to end.
        in.rows = ref::Matrix::zeros(T, perToken * c);
        for (int t = 0; t < T; ++t)
            for (std::int64_t j = 0; j < perToken; ++j) {
                // The id selects a slice of values and a slice of scales, each with its own
                // stride. For t = 0 and j = 2 the id is 17, and the decoded entries land in
                // columns 2c to 3c - 1.
                const std::int64_t r = rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
                const std::vector<double> decoded =
                    ref::decodeScaledE4M3Rows(std::span(table.values)
                                                  .subspan(static_cast<std::size_t>(r * table.rowValueBytes),
                                                           static_cast<std::size_t>(table.rowValueBytes)),
                                              std::span(table.scales)
                                                  .subspan(static_cast<std::size_t>(r * table.rowScaleBytes),
                                                           static_cast<std::size_t>(table.rowScaleBytes)),
                                              1, c);
                for (std::int64_t i = 0; i < c; ++i) in.rows.at(t, j * c + i) = decoded[static_cast<std::size_t>(i)];
            }
        // Decoded from the plan and not from the lent weights, unlike the query and key weights
        // below, which are read back from the block.
        in.keyValue = ref::blockFP8Matrix(wkv->packed, wkv->scales, wkv->rows, wkv->cols);
        in.queryWeight = matrixOf(doubles(w.engram->queryWeight), M, H);
        in.keyWeight = matrixOf(doubles(w.engram->keyWeight), M, H);
        in.multiplicity = M;
        in.epsilon = unitConfig().rmsNormEpsilon;
        in.bfloat16Projection = true;
        expectClose(got, ref::engram(in).values, 2e-3, "Engram stream");
    });
}

// A bfloat16 stream must come back as bfloat16, and a key-value matrix with one scale per 128x128
// tile must be refused.
TEST(V41BlockPaths, EngramBranchKeepsTheStreamTypeAndRefusesACoarseScaleGrid) {
    DeepSeekV41Model& model = *shared().model;
    const std::int64_t perToken = unitConfig().engramHashHeadCount();
    const std::int64_t c = unitConfig().engramHeadDimension;
    const std::vector<std::vector<std::int64_t>> rows{{1, 2, 3, 4}};
    shared().source->engramRows({rows, rows});
    const array stream = tensor::ones({1, static_cast<int>(M), static_cast<int>(H)}, tensor::bfloat16);
    withBlock(1, [&](const DeepSeekV41BlockWeights& w) {
        ASSERT_TRUE(w.engram.has_value());
        EXPECT_EQ(model.engramBranch(stream, rows, *w.engram, 1).dtype(), tensor::bfloat16);
        // Only the key-value matrix of this copy is replaced; the rest stays valid, so the scale
        // grid is what the refusal is about.
        DeepSeekV41BlockWeights::Engram coarse = *w.engram;
        const std::int64_t out = (M + 1) * H;
        const std::int64_t in = perToken * c;
        const std::vector<std::uint8_t> packed(static_cast<std::size_t>(out * in), 0x38);
        // The division rounds up so that a partly filled tile at an edge still has a scale: 128
        // rows need 1, while 129 give (129 + 127) / 128 = 2.
        const std::vector<std::uint8_t> scales(static_cast<std::size_t>(((out + 127) / 128) * ((in + 127) / 128)), 127);
        coarse.keyValue = BlockFP8Weights::copying(packed, scales, out, in, 128, 128);
        std::string message;
        // If nothing is thrown the message stays empty, and the search below fails the test.
        try {
            (void)model.engramBranch(stream, rows, coarse, 1);
        } catch (const std::exception& error) {
            message = error.what();
        }
        // Searched for anywhere in the text, since the exception may put a prefix before it.
        EXPECT_NE(message.find("block-FP8 linear weights must use a 32x32 scale grid; got 128x128"), std::string::npos)
            << message;
    });
}

// Forwards to the block's source and logs its fetches and the experts of each group it lends, in
// order.
class LoggingExperts final : public DeepSeekV41RoutedExpertSource {
public:
    explicit LoggingExperts(std::shared_ptr<DeepSeekV41RoutedExpertSource> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    // Joins ids with commas and no spaces, as in 3,7; the one-id test below cuts its entry at the
    // comma and relies on this form.
    static std::string list(const Experts& e) {
        std::string out;
        for (const std::int64_t x : e) out += (out.empty() ? "" : ",") + std::to_string(x);
        return out;
    }
    std::int64_t layer() const override { return inner_->layer(); }
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override {
        return inner_->tileFormat(layer, projection);
    }
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const Experts& e) override {
        // Logged before forwarding, so the entry stands ahead of whatever the inner source does in
        // the call.
        log->push_back("fetch " + list(e));
        inner_->prefetchTiles(layer, projections, e);
    }
    void readAhead(std::int64_t layer, const Experts& e) override {
        log->push_back("fetch ahead " + list(e));
        inner_->readAhead(layer, e);
    }
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const Experts& e,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        inner_->forEachLandedGroup(layer, projection, e, [&](std::span<const LandedTile> group) {
            Experts ids;
            // A tile names its expert by position in the requested list, not by id: with a request
            // of 3,7 position 1 means expert 7. The at() throws on a position outside the list.
            for (const LandedTile& tile : group) ids.push_back(e.at(tile.expert));
            log->push_back("arrived " + list(ids));
            // The computation runs inside the inner source's callback, while the group is lent,
            // and after its arrival was logged.
            compute(group);
        });
    }
    Runs expertMajorRuns(const RoutedSets& sets, std::int64_t width) override {
        log->push_back("runs");
        return inner_->expertMajorRuns(sets, width);
    }

private:
    std::shared_ptr<DeepSeekV41RoutedExpertSource> inner_;
};

// Computes one token's shared expert from the planned bytes. Its weight is 1.0 because the
// router's weights do not apply to it. The unit must hold all three matrices, as the pointers are
// used unchecked.
std::vector<double> sharedExpertReference(const PlannedUnit& unit, const std::vector<double>& x, double limit) {
    const auto decoded = [&](DeepSeekV41BlockMatrix which) {
        const PlannedMatrix* m = unit.matrix(which);
        return ref::blockFP8Matrix(m->packed, m->scales, m->rows, m->cols);
    };
    const ref::Matrix gate = decoded(DeepSeekV41BlockMatrix::sharedExpertGate);
    const ref::Matrix up = decoded(DeepSeekV41BlockMatrix::sharedExpertUp);
    const ref::Matrix down = decoded(DeepSeekV41BlockMatrix::sharedExpertDown);
    return ref::swiGLUExpert(x, gate, up, down, limit, 1.0);
}

// Unpacks one expert's matrix from its packed rows. Two values share a byte and 32 values share a
// scale byte, so with 64 columns row 3 starts at byte 96 and at scale 6. The column count has to
// be a multiple of 32.
ref::Matrix expertMatrix(const PlannedExperts& projection, std::int64_t expert) {
    const std::vector<std::uint8_t> packed = projection.packed(expert);
    const std::vector<std::uint8_t> scales = projection.scales(expert);
    ref::Matrix out = ref::Matrix::zeros(projection.rowsPerMember, projection.cols);
    for (std::int64_t r = 0; r < projection.rowsPerMember; ++r) {
        const std::vector<double> row =
            ref::decodeMXFP4Row(std::span(packed).subspan(static_cast<std::size_t>(r * projection.cols / 2),
                                                          static_cast<std::size_t>(projection.cols / 2)),
                                std::span(scales).subspan(static_cast<std::size_t>(r * projection.cols / 32),
                                                          static_cast<std::size_t>(projection.cols / 32)),
                                projection.cols);
        // The destination offset counts values, so it is r · cols and not the halved byte offset
        // used above.
        std::copy(row.begin(), row.end(), out.values.begin() + r * projection.cols);
    }
    return out;
}

// The expected output is the shared expert plus k routed experts per token, with ids and weights
// chosen by the reference router from the same gate weights and bias.
TEST(V41BlockPaths, FeedForwardMatchesTheReference) {
    const std::int64_t block = 2;
    const PlannedUnit& unit = goodPlan().unit("layers02");
    const DeepSeekV41Config& config = unitConfig();
    const int T = 3;
    const std::vector<float> xValues = drawn(static_cast<std::size_t>(T * H), 33, 1.5f);
    const array x(xValues.data(), {T, static_cast<int>(H)}, tensor::float32);
    const std::int64_t k = config.blockExpertsPerToken(block);
    const std::int64_t E = config.blockRoutedExpertCount(block);

    std::vector<double> expected;
    std::optional<array> output;
    withBlock(block, [&](const DeepSeekV41BlockWeights& w) {
        const ref::Matrix gate = matrixOf(doubles(w.gateWeight), E, H);
        const ref::Matrix xs = matrixOf(std::vector<double>(xValues.begin(), xValues.end()), T, H);
        // One row per token and one column per expert, the layout the reference router is given as
        // T and E.
        const ref::Matrix logits = ref::multiplyTransposed(xs, gate);
        const ref::RouterChoice choice =
            ref::routeTokens(logits.values, T, E, doubles(w.gateBias), k, config.normalizedTopK, config.routingScale);
        // With a near tie the model's lower precision could pick another expert than the float64
        // reference, and the outputs would differ without an arithmetic error. A failure here
        // leaves the body before output is set.
        for (const double margin : choice.relativeMargins) ASSERT_GT(margin, 1e-4) << "the choice is clear";
        for (int t = 0; t < T; ++t) {
            const std::vector<double> row = xs.row(t);
            // The sum starts from the shared expert, and the routed ones are added to it.
            std::vector<double> sum = sharedExpertReference(unit, row, config.swiGLULimit);
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t e = choice.ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
                // The routing weight goes in as the last argument, so y is already scaled when it
                // is added.
                const std::vector<double> y = ref::swiGLUExpert(
                    row, expertMatrix(*unit.projection(DeepSeekV41ExpertProjection::gate), e),
                    expertMatrix(*unit.projection(DeepSeekV41ExpertProjection::up), e),
                    expertMatrix(*unit.projection(DeepSeekV41ExpertProjection::down), e), config.swiGLULimit,
                    choice.weights[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)]);
                for (std::size_t i = 0; i < y.size(); ++i) sum[i] += y[i];
            }
            // Tokens are appended in order, which gives the same flat layout as the model's [T, H]
            // output.
            expected.insert(expected.end(), sum.begin(), sum.end());
        }
        DeepSeekV41Model model(config, shared().source, generatedEngramRows(config), 16,
                               DeepSeekV41ExpertActivation::exact, nullptr, {});
        output = model.routedExperts(x, {}, w, block);
    });
    // Still empty if an assertion ended the body early; dereferencing it below would then be
    // undefined.
    ASSERT_TRUE(output);
    expectClose(doubles(*output), expected, 2e-3, "routed experts");
}

// A one-id pass hands every read of its experts over at once, in one fetch, before any arrives.
TEST(V41BlockPaths, AOneIdPassFetchesAllItsExpertsInOneSet) {
    const std::int64_t block = 2;
    const std::vector<float> xValues = drawn(static_cast<std::size_t>(H), 34, 1.0f);
    const array x(xValues.data(), {1, static_cast<int>(H)}, tensor::float32);
    withBlock(block, [&](const DeepSeekV41BlockWeights& w) {
        // The logger wraps the block's own source, so the tiles and results are the real ones and
        // only the calls are recorded.
        auto logging = std::make_shared<LoggingExperts>(w.experts);
        // The lent weights are const, so the logger is put into a copy.
        DeepSeekV41BlockWeights logged = w;
        logged.experts = logging;
        DeepSeekV41Model model(unitConfig(), shared().source, generatedEngramRows(unitConfig()), 16,
                               DeepSeekV41ExpertActivation::referenceFP8, nullptr, {});
        array out = model.routedExperts(x, {}, logged, block);
        // Forces any deferred work to run before the log is read.
        out.eval();
        const std::vector<std::string>& log = *logging->log;
        std::string all;
        for (const std::string& entry : log) all += entry + "; ";
        // The shortest valid log is the runs entry, one fetch and one arrival; the check also
        // guards the indexing below.
        ASSERT_GE(log.size(), 3u) << all;
        EXPECT_EQ(log[0], "runs") << all;
        ASSERT_EQ(log[1].rfind("fetch ", 0), 0u) << all;
        // The prefix with its space is six characters long, so an entry of fetch 3,7 leaves 3,7.
        const std::string ids = log[1].substr(6);
        const auto comma = ids.find(',');
        // Without a comma the split below would have no second id to parse.
        ASSERT_NE(comma, std::string::npos) << "two experts per token: " << all;
        // Compares the first two ids as numbers, 3 < 7 in the example; as text, 10 would sort
        // before 9.
        EXPECT_LT(std::stoll(ids.substr(0, comma)), std::stoll(ids.substr(comma + 1))) << "ascending";
        // The number of arrivals is left open, since tiles may land in several groups, but a
        // second fetch anywhere after the first fails here.
        for (std::size_t i = 2; i < log.size(); ++i) EXPECT_EQ(log[i].rfind("arrived", 0), 0u) << all;
    });
}

}  // namespace
}  // namespace corvane
