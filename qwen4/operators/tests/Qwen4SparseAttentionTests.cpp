// QSA geometry checks and derived values, weight checks, rotary, norm and projections against
// the float64 reference.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4SparseAttention.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenOperatorReference.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using namespace qwen4opstest;
using Norm = Qwen4SparseAttentionNormConvention;
using Tie = Qwen4SparseAttentionTieRule;

// The defaults satisfy every rule, so a test that changes one field shows the rule for that field.
// The budget counts positions: 8 at ratio 4 is two groups.
struct GeometryFields {
    std::int64_t hidden = 64, heads = 4, kv = 2, d = 32, rotary = 16;
    double theta = 10000;
    std::int64_t ih = 2, id = 32, budget = 8, ratio = 4;
    float eps = 1e-6f;
    Qwen4SparseAttentionGeometry make(Norm norm = Norm::offsetOne) const {
        return Qwen4SparseAttentionGeometry(hidden, heads, kv, d, rotary, theta, ih, id, budget, ratio, eps, norm,
                                            Tie::lowerGroupIndex);
    }
};

// Builds the geometry only for its checks and discards it, so the returned text is the rule the
// constructor reported as broken, or "no error".
std::string geometryError(const GeometryFields& f) {
    try {
        f.make();
    } catch (const Qwen4SparseAttentionError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Qwen4SparseAttentionGeometry, ReferenceDerivedValues) {
    const auto g = Qwen4SparseAttentionGeometry::reference(Norm::folded, Tie::higherGroupIndex);
    // Budget 2048 over ratio 4 is 512 groups. Position 2051 closes the 513th group, (2051 + 1) / 4
    // = 513, the first count over the budget; at 2050 there are still 512.
    EXPECT_EQ(g.budgetGroups(), 512);
    EXPECT_EQ(g.firstSparsePosition(), 2051);
    EXPECT_FALSE(g.isSparse(2050));
    EXPECT_TRUE(g.isSparse(2051));
    // The scale is 1 / sqrt(256) = 0.0625, a power of two that float32 holds exactly, so an exact
    // comparison works.
    EXPECT_EQ(g.attentionScale(), 0.0625f);
    // The reference passes every check.
    EXPECT_EQ(Qwen4SparseAttentionGeometry(2048, 16, 2, 256, 64, 1e7, 4, 128, 2048, 4, 1e-6f, Norm::folded,
                                           Tie::higherGroupIndex),
              g);
    EXPECT_EQ(rawValue(Tie::lowerGroupIndex), "lower");
    EXPECT_EQ(qwen4SparseAttentionTieRule("higher"), Tie::higherGroupIndex);
    EXPECT_EQ(rawValue(Norm::offsetOne), "offset_one");
}

struct GeometryCase {
    const char* name;
    std::function<void(GeometryFields&)> change;
    std::string message;  // empty: accepted
};

class Qwen4SparseAttentionGeometryChecks : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Qwen4SparseAttentionGeometryChecks, FirstRuleBrokenNamesItself) {
    GeometryFields f;
    GetParam().change(f);
    const auto message = GetParam().message;
    EXPECT_EQ(geometryError(f), message.empty() ? "no error" : "Qwen4 sparse attention: " + message);
}

const std::string grouped = "hidden 64, 4 heads over 3 key-value heads of 32 do not describe grouped attention";

// The cases mark both sides of the limits. Rotary width 32 equals both head widths and passes, so
// that limit is inclusive. Theta must be finite and above 1; NaN fails every ordered comparison,
// so testing for theta <= 1 would let it through. Negative zero is refused as an epsilon, while
// the smallest subnormal passes. In the overflow case 2^62 heads over as many key-value heads
// divide evenly and get past the grouping rule, but times 32 they exceed 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Rules, Qwen4SparseAttentionGeometryChecks,
    ::testing::Values(
        GeometryCase{"headsNotMultiple", [](auto& f) { f.kv = 3; }, grouped},
        GeometryCase{"zeroHidden", [](auto& f) { f.hidden = 0; },
                     "hidden 0, 4 heads over 2 key-value heads of 32 do not describe grouped attention"},
        GeometryCase{"rotaryBothWidths", [](auto& f) { f.rotary = 32; }, ""},
        GeometryCase{"rotaryOdd", [](auto& f) { f.rotary = 15; },
                     "rotary dimension 15 must be even, positive and no wider than the head (32) or the indexer "
                     "head (32)"},
        GeometryCase{"rotaryWiderThanIndexer",
                     [](auto& f) {
                         // Raising the head width to 64 makes 48 fit there, so only the indexer
                         // width of 32 can refuse it.
                         f.d = 64;
                         f.rotary = 48;
                     },
                     "rotary dimension 48 must be even, positive and no wider than the head (64) or the indexer "
                     "head (32)"},
        GeometryCase{"thetaOne", [](auto& f) { f.theta = 1; }, "rope theta 1 is not > 1"},
        GeometryCase{"thetaNaN", [](auto& f) { f.theta = std::nan(""); }, "rope theta nan is not > 1"},
        GeometryCase{"thetaInfinite", [](auto& f) { f.theta = INFINITY; }, "rope theta inf is not > 1"},
        GeometryCase{"thetaJustAboveOne", [](auto& f) { f.theta = 1.0000001; }, ""},
        GeometryCase{"budgetOneGroup", [](auto& f) { f.budget = 4; }, ""},
        GeometryCase{"budgetBelowRatio", [](auto& f) { f.budget = 3; },
                     "indexer of 2 heads of 32, budget 3 and compress ratio 4: the budget must be a positive "
                     "multiple of the ratio"},
        GeometryCase{"budgetNotMultiple", [](auto& f) { f.budget = 10; },
                     "indexer of 2 heads of 32, budget 10 and compress ratio 4: the budget must be a positive "
                     "multiple of the ratio"},
        GeometryCase{"epsZero", [](auto& f) { f.eps = 0.0f; }, "norm epsilon 0"},
        GeometryCase{"epsNegativeZero", [](auto& f) { f.eps = -0.0f; }, "norm epsilon -0"},
        GeometryCase{"epsSubnormal", [](auto& f) { f.eps = std::numeric_limits<float>::denorm_min(); }, ""},
        GeometryCase{"headsOverflow", [](auto& f) { f.heads = f.kv = std::int64_t{1} << 62; },
                     "heads 4611686018427387904 of 32 and indexer heads 2 of 32 are too large to lay out"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps the weight values beside the arrays so the reference can repeat each projection. The
// values of the output matrix are not kept, because the projection test checks nothing that uses
// them.
struct QsaLayer {
    Qwen4SparseAttentionGeometry geometry;
    std::optional<Qwen4SparseAttentionWeights> weights;
    std::vector<double> qg, k, v, idx, qNorm, kNorm;

    explicit QsaLayer(Norm norm) : geometry(GeometryFields{}.make(norm)) {
        auto [qgW, qgR] = matrix(2 * 4 * 32, 64, 61, 0.3);
        auto [kW, kR] = matrix(2 * 32, 64, 62, 0.3);
        auto [vW, vR] = matrix(2 * 32, 64, 63, 0.3);
        auto [oW, oR] = matrix(64, 4 * 32, 64, 0.3);
        auto [iW, iR] = matrix(3 * 32, 64, 65, 0.3);
        qg = qgR, k = kR, v = vR, idx = iR;
        qNorm = heldValues(seededValues(32, 66, -0.5, 0.5), tensor::float32);
        kNorm = heldValues(seededValues(32, 67, -0.5, 0.5), tensor::float32);
        // The indexer norms are plain ones: the projection test compares index queries and raw
        // keys without a norm, so these weights do not affect its expected values.
        const auto ones = arrayOf(std::vector<double>(32, 1.0), {32});
        weights.emplace(
            Qwen4SparseAttentionWeights{qgW, kW, vW, oW, arrayOf(qNorm, {32}), arrayOf(kNorm, {32}), iW, ones, ones});
    }
};

// Columns [from, to) of each row of width `width`.
std::vector<double> columns(const std::vector<double>& m, std::int64_t width, std::int64_t from, std::int64_t to) {
    std::vector<double> out;
    // The row count comes from the size, so m must hold whole rows. With width 96, taking columns
    // 64 to 96 keeps the last 32 values of each row.
    for (size_t r = 0; r < m.size() / static_cast<size_t>(width); ++r) {
        out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(r * width + from),
                   m.begin() + static_cast<std::ptrdiff_t>(r * width + to));
    }
    return out;
}

class Qwen4SparseAttentionProjections : public ::testing::TestWithParam<Norm> {};

TEST_P(Qwen4SparseAttentionProjections, MatchTheReference) {
    const QsaLayer layer(GetParam());
    layer.weights->validate(layer.geometry);
    const std::vector<std::int64_t> positions{0, 5, 5, 131};
    const auto x = heldValues(seededValues(4 * 64, 68), tensor::float32);
    const Qwen4SparseAttentionRotary rotary(layer.geometry);
    const auto p =
        Qwen4SparseAttention::project(arrayOf(x, {4, 64}), positions, layer.geometry, *layer.weights, rotary);
    const bool offset = GetParam() == Norm::offsetOne;

    const auto qg = qwenreference::matmulTransposed(x, layer.qg, 64);  // [4, H * 2D]
    std::vector<double> query, gate;
    // Query and gate alternate by head: each of the 4 * 4 (token, head) pairs holds 64 values, the
    // first 32 the query and the last 32 the gate. Head 1 of token 0 therefore starts at 64.
    for (size_t row = 0; row < 4 * 4; ++row) {  // (token, head)
        query.insert(query.end(), qg.begin() + row * 64, qg.begin() + row * 64 + 32);
        gate.insert(gate.end(), qg.begin() + row * 64 + 32, qg.begin() + row * 64 + 64);
    }
    // The norm comes before the rotation, because its weights scale channels separately and the
    // reverse order would scale channels already mixed. Keys follow the same two steps, while the
    // gate and the values are compared straight from their projection.
    const auto queries = qwenreference::rotateHalves(
        qwenreference::rmsNorm(query, 32, layer.qNorm, offset, std::nullopt, 1e-6), positions, 32, 16, 10000);
    expectNear(valuesOf(p.queries), queries, 1e-4, 1e-5);
    EXPECT_EQ(p.queries.shape(), (tensor::Shape{4, 4, 32}));
    expectNear(valuesOf(p.gate), gate, 1e-5, 1e-6);
    const auto keys =
        qwenreference::rotateHalves(qwenreference::rmsNorm(qwenreference::matmulTransposed(x, layer.k, 64), 32,
                                                           layer.kNorm, offset, std::nullopt, 1e-6),
                                    positions, 32, 16, 10000);
    expectNear(valuesOf(p.keys), keys, 1e-4, 1e-5);
    expectNear(valuesOf(p.values), qwenreference::matmulTransposed(x, layer.v, 64), 1e-5, 1e-6);
    const auto idx = qwenreference::matmulTransposed(x, layer.idx, 64);
    // Each row of 96 holds two index query heads of 32, then one raw key of 32; both are expected
    // without norm or rotation.
    expectNear(valuesOf(p.indexQueries), columns(idx, 96, 0, 64), 1e-5, 1e-6);
    expectNear(valuesOf(p.rawKeys), columns(idx, 96, 64, 96), 1e-5, 1e-6);
    // Tokens 1 and 2 share a position: equal inputs there rotate alike, and position 0 is unrotated.
    const auto at0 = valuesOf(rotary.apply(arrayOf(x, {4, 64}), {0, 0, 0, 0}));
    EXPECT_EQ(at0, valuesOf(arrayOf(x, {4, 64})));
}

INSTANTIATE_TEST_SUITE_P(Conventions, Qwen4SparseAttentionProjections, ::testing::Values(Norm::offsetOne, Norm::folded),
                         [](const auto& info) {
                             return std::string(rawValue(info.param) == "folded" ? "folded" : "offsetOne");
                         });

TEST(Qwen4SparseAttention, ZeroNormWeightIsPlainUnderOffsetOneAndZeroFolded) {
    const auto x = seededValues(2 * 32, 70);
    const auto zero = arrayOf(std::vector<double>(32, 0.0), {32});
    // Offset-one adds 1 to the stored weight, so zero scales by 1 and matches the reference run
    // with folded ones. Folded uses the stored weight directly, so zero wipes the output, and the
    // zero tolerance below demands exact zeros.
    expectNear(valuesOf(Qwen4SparseAttention::normalize(arrayOf(x, {2, 32}), zero, GeometryFields{}.make())),
               qwenreference::rmsNorm(x, 32, std::vector<double>(32, 1.0), false, std::nullopt, 1e-6), 1e-6, 1e-7);
    expectNear(
        valuesOf(Qwen4SparseAttention::normalize(arrayOf(x, {2, 32}), zero, GeometryFields{}.make(Norm::folded))),
        std::vector<double>(64, 0.0), 0, 0);
}

TEST(Qwen4SparseAttentionWeights, RefuseTheFirstMisfit) {
    const QsaLayer layer(Norm::offsetOne);
    const auto message = [&](const Qwen4SparseAttentionWeights& w) {
        try {
            w.validate(layer.geometry);
        } catch (const Qwen4SparseAttentionError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    auto w = *layer.weights;
    w.key = w.value;  // same shape: passes
    EXPECT_EQ(message(w), "no error");
    w.key = w.output;
    EXPECT_EQ(message(w), "Qwen4 sparse attention: k_proj is [64, 128]; the geometry needs [64, 64]");
    w = *layer.weights;
    // Each slice of the stack has the right [64, 64] shape, so only the leading 8 is wrong and the
    // message has to name the stack. The weights must be rebuilt with the same 32 and 4 that were
    // used to quantize.
    const auto stacked = tensor::quantize(arrayOf(seededValues(8 * 64 * 64, 3), {8, 64, 64}), 32, 4);
    w.key = AffineWeights(stacked[0], stacked[1], stacked[2], 32, 4);
    EXPECT_EQ(message(w), "Qwen4 sparse attention: k_proj is [64, 64] in a stack of 8; the geometry needs [64, 64]");
    // Each misfit starts from a new copy; otherwise the earlier bad key would still be present and
    // could be reported instead of the norm.
    w = *layer.weights;
    // The shape is right here and the integer dtype alone is refused, so the message adds the
    // dtype.
    w.queryNorm = tensor::zeros({32}, tensor::int32);
    EXPECT_EQ(message(w), "Qwen4 sparse attention: q_norm is [32] int32; the geometry needs [32]");
}

}  // namespace
}  // namespace corvane
