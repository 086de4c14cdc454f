// QSA selection functions, the sequential and batched passes against the float64 reference and
// against each other, their refusals and the score byte estimate.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4SparseAttentionPasses.hpp"
#include "qwen4/operators/Qwen4SparseAttentionSelection.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenAttentionReference.hpp"
#include "tensor/ops/Creation.hpp"

namespace corvane {
namespace qsapasstest {

using namespace qwen4opstest;
using Norm = Qwen4SparseAttentionNormConvention;
using Tie = Qwen4SparseAttentionTieRule;
namespace Sel = Qwen4SparseAttentionSelection;
namespace QSA = Qwen4SparseAttention;

constexpr std::int64_t hiddenSize = 64;

// G = 4, budget 2 groups: positions 0 to 10 are dense, 11 is the first sparse one.
Qwen4SparseAttentionGeometry smallGeometry(Norm norm, Tie tie) {
    // Position 11 is the first with three complete groups, (11 + 1) / 4 = 3, which exceeds the
    // budget of 8 / 4 = 2. Up to position 10 there are at most two, so nothing has to be left out.
    return Qwen4SparseAttentionGeometry(hiddenSize, 4, 2, 32, 16, 10000, 2, 32, 8, 4, 1e-6f, norm, tie);
}

// Holds one set of seeded weights in two forms: arrays for the passes and doubles for the float64
// reference. The seeds are fixed, so two layers with the same rules hold equal values. The weights
// sit in an optional because the constructor body fills them after building the matrices.
struct Layer {
    Qwen4SparseAttentionGeometry geometry;
    std::optional<Qwen4SparseAttentionWeights> weights;
    qwenreference::SparseAttentionLayer reference;

    Layer(Norm norm, Tie tie) : geometry(smallGeometry(norm, tie)) {
        // Each of the 4 heads takes 64 outputs here, a 32-wide query and a 32-wide gate, hence 2 *
        // 4 * 32 rows. The indexer matrix below has 3 * 32: two query heads and one raw key.
        auto [qgW, qgR] = matrix(2 * 4 * 32, 64, 161, 0.3);
        auto [kW, kR] = matrix(2 * 32, 64, 162, 0.3);
        auto [vW, vR] = matrix(2 * 32, 64, 163, 0.3);
        auto [oW, oR] = matrix(64, 4 * 32, 164, 0.3);
        auto [iW, iR] = matrix(3 * 32, 64, 165, 0.5);
        // Folded weights are the offset ones plus one, so both conventions scale alike.
        const double shift = norm == Norm::folded ? 1.0 : 0.0;
        const auto norms = [shift](std::uint32_t seed) {
            return heldValues(seededValues(32, seed, shift - 0.5, shift + 0.5), tensor::float32);
        };
        const auto qn = norms(166), kn = norms(167), iqn = norms(168), ikn = norms(169);
        weights.emplace(Qwen4SparseAttentionWeights{qgW, kW, vW, oW, arrayOf(qn, {32}), arrayOf(kn, {32}), iW,
                                                    arrayOf(iqn, {32}), arrayOf(ikn, {32})});
        // The fields are positional, so their order must follow the reference struct. It takes the
        // budget in groups (2) where the geometry takes positions (8). The attention scale 1 /
        // sqrt(32) is passed in, and the two rules become booleans: true for offset-one norms and
        // true for the lower-index tie rule.
        reference = qwenreference::SparseAttentionLayer{64,
                                                        4,
                                                        2,
                                                        32,
                                                        16,
                                                        10000,
                                                        2,
                                                        32,
                                                        2,
                                                        4,
                                                        1e-6,
                                                        1.0 / std::sqrt(32.0),
                                                        norm == Norm::offsetOne,
                                                        tie == Tie::lowerGroupIndex,
                                                        qgR,
                                                        kR,
                                                        vR,
                                                        oR,
                                                        iR,
                                                        qn,
                                                        kn,
                                                        iqn,
                                                        ikn};
    }
    Qwen4SparseAttentionCache cache() const { return Qwen4SparseAttentionCache(geometry, 8, 8); }
};

std::vector<double> hiddenValues(std::int64_t tokens, std::uint32_t seed) {
    return heldValues(seededValues(static_cast<size_t>(tokens * hiddenSize), seed), tensor::float32);
}

tensor::array rowsOf(const std::vector<double>& x, std::int64_t from, std::int64_t to,
                     tensor::Dtype dtype = tensor::float32) {
    return arrayOf(std::vector<double>(x.begin() + from * hiddenSize, x.begin() + to * hiddenSize),
                   {static_cast<int>(to - from), static_cast<int>(hiddenSize)}, dtype);
}

TEST(Qwen4SparseAttentionSelection, OrderIsTotalWithNaNLastAndTiesByRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> s{1.0f, nan, 1.0f, 2.0f, nan};
    // Index 3 wins on score, 2.0 against 1.0. Indices 0 and 2 tie at 1.0, so the rule decides and
    // the answer flips with it. A number goes before NaN, whereas the two NaNs, at 1 and 4, count
    // as a tie.
    EXPECT_TRUE(Sel::precedes(3, 0, s, Tie::lowerGroupIndex));
    EXPECT_TRUE(Sel::precedes(0, 2, s, Tie::lowerGroupIndex));
    EXPECT_TRUE(Sel::precedes(2, 0, s, Tie::higherGroupIndex));
    EXPECT_TRUE(Sel::precedes(0, 1, s, Tie::higherGroupIndex));
    EXPECT_FALSE(Sel::precedes(1, 0, s, Tie::lowerGroupIndex));
    EXPECT_TRUE(Sel::precedes(1, 4, s, Tie::lowerGroupIndex));
    EXPECT_TRUE(Sel::precedes(4, 1, s, Tie::higherGroupIndex));
    // No index may precede itself, since the standard sorting algorithms need a strict order.
    for (std::int64_t i = 0; i < 5; ++i) EXPECT_FALSE(Sel::precedes(i, i, s, Tie::lowerGroupIndex));
    // NaN is never chosen ahead of a number, whatever the budget short of all.
    EXPECT_EQ(Sel::topGroups(s, 3, Tie::lowerGroupIndex), (std::vector<std::int64_t>{0, 2, 3}));
    // Results come back in ascending index order, not by score. With budget 4 all three numbers
    // fit and one NaN must fill the last place; the higher-index rule picks 4 over 1.
    EXPECT_EQ(Sel::topGroups(s, 4, Tie::higherGroupIndex), (std::vector<std::int64_t>{0, 2, 3, 4}));
    EXPECT_EQ(Sel::topGroups(s, 5, Tie::higherGroupIndex), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

// The gap is empty when there is no boundary, either because nothing was selected or because
// nothing was left out.
struct GapCase {
    const char* name;
    std::vector<float> scores;
    std::vector<std::int64_t> selected;
    std::optional<std::int64_t> gap;
};

class Qwen4SparseAttentionGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(Qwen4SparseAttentionGap, CountsFloat32Steps) {
    EXPECT_EQ(Sel::boundaryGapULPs(GetParam().scores, GetParam().selected), GetParam().gap);
}

// The gap is the distance in float32 steps between the lowest selected and the highest unselected
// score, as a magnitude. Selecting 5 and 3 from {5, 3, 4, 2} compares 3.0 with 4.0: [2, 4) holds
// 2^23 floats, and its upper half gives 2^22 = 4194304 steps. Both zeros share one place, so one
// step above and one step below zero are 2 apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4SparseAttentionGap,
    ::testing::Values(GapCase{"oneStep", {1.0f, std::nextafter(1.0f, 0.0f)}, {0}, 1},
                      GapCase{"signedZeros", {0.0f, -0.0f}, {0}, 0},
                      GapCase{"throughZero", {std::nextafter(0.0f, 1.0f), std::nextafter(0.0f, -1.0f)}, {0}, 2},
                      GapCase{"lowestSelectedHighestLeft", {5.0f, 3.0f, 4.0f, 2.0f}, {0, 1}, 4194304},
                      GapCase{"nothingLeftOut", {1.0f, 2.0f}, {0, 1}, std::nullopt},
                      GapCase{"nothingSelected", {1.0f, 2.0f}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4SparseAttentionSelection, AllEqualScoresFollowTheTieRule) {
    const std::vector<float> s(6, 0.5f);
    EXPECT_EQ(Sel::topGroups(s, 2, Tie::lowerGroupIndex), (std::vector<std::int64_t>{0, 1}));
    // The higher-index rule takes 4 and 5, still returned in ascending order. Equal scores on both
    // sides of the cut give a gap of 0, the sign that the tie rule made the choice.
    EXPECT_EQ(Sel::topGroups(s, 2, Tie::higherGroupIndex), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(Sel::boundaryGapULPs(s, {4, 5}), 0);
}

TEST(Qwen4SparseAttentionSelection, ReferenceGeometryFirstSparsePositions) {
    const auto g = Qwen4SparseAttentionGeometry::reference(Norm::offsetOne, Tie::lowerGroupIndex);
    std::vector<std::int64_t> groups(512);
    for (std::int64_t i = 0; i < 512; ++i) groups[static_cast<size_t>(i)] = i + 1;  // group 0 left out
    // Groups 1 to 512 cover positions 4 to 2051, and 2051 closes group 512, so there is no open
    // group to add: 512 * 4 = 2048 positions, ending at 2051.
    const auto at2051 = Sel::attendedPositions(2051, groups, 4);
    EXPECT_EQ(at2051.size(), 2048u);
    EXPECT_EQ(at2051.back(), 2051);
    const auto without512 = Sel::attendedPositions(2051, std::vector<std::int64_t>(groups.begin(), groups.end()), 4);
    std::vector<std::int64_t> low(512);
    for (std::int64_t i = 0; i < 512; ++i) low[static_cast<size_t>(i)] = i;
    EXPECT_EQ(Sel::attendedPositions(2051, low, 4).back(), 2047);  // does not see itself
    // Position 2052 opens group 513, which is attended without being selected, so the count is
    // 2048 + 1 and the position sees itself. Its complete groups are (2052 + 1) / 4 = 513 by
    // integer division.
    const auto at2052 = Sel::attendedPositions(2052, low, 4);
    EXPECT_EQ(at2052.size(), 2049u);
    EXPECT_EQ(at2052.back(), 2052);
    EXPECT_EQ(g.completeGroups(2052), 513);
}

class Qwen4SparseAttentionPasses : public ::testing::TestWithParam<std::tuple<Norm, Tie>> {};

// The lowest boundary gap the inputs must keep so no selection hinges on rounding.
constexpr std::int64_t clearGap = 64;

TEST_P(Qwen4SparseAttentionPasses, SequentialMatchesTheReference) {
    const auto [norm, tie] = GetParam();
    const Layer layer(norm, tie);
    const auto x = hiddenValues(24, 170);
    auto cache = layer.cache();
    const auto result = QSA::step(rowsOf(x, 0, 24), layer.geometry, *layer.weights, cache);
    const auto expected = qwenreference::sparseAttention(layer.reference, x);
    expectNear(valuesOf(result.output), expected.output, 2e-3, 2e-4);
    ASSERT_EQ(result.rows.size(), 24u);
    EXPECT_EQ(result.selectedRowCount(), 13);
    for (size_t t = 0; t < 24; ++t) {
        EXPECT_EQ(result.rows[t].position, static_cast<std::int64_t>(t));
        EXPECT_EQ(result.rows[t].selectedGroups, expected.rows[t].selectedGroups) << "at " << t;
        if (result.rows[t].selectedGroups) {
            ASSERT_TRUE(result.rows[t].boundaryGapULPs.has_value());
            // This checks the inputs more than the passes: after a change of seed, a failure here
            // means two scores lie so close that rounding could swap them, and equal selections
            // would then prove little.
            EXPECT_GT(*result.rows[t].boundaryGapULPs, clearGap) << "at " << t;
        } else {
            EXPECT_FALSE(result.rows[t].boundaryGapULPs.has_value());
        }
    }
    EXPECT_EQ(cache.length(), 24);
    EXPECT_EQ(cache.groupCount(), 6);
}

TEST_P(Qwen4SparseAttentionPasses, BFloat16MatchesTheReferenceWithEqualSelections) {
    const auto [norm, tie] = GetParam();
    const Layer layer(norm, tie);
    // The input is first held as bfloat16, so the reference starts from the same numbers as the
    // array, while the weights stay float32. Selections must still match exactly; only the output
    // tolerance is wider.
    const auto x = heldValues(hiddenValues(24, 170), tensor::bfloat16);
    auto cache = layer.cache();
    const auto result = QSA::extend(rowsOf(x, 0, 24, tensor::bfloat16), layer.geometry, *layer.weights, cache);
    const auto expected = qwenreference::sparseAttention(layer.reference, x);
    EXPECT_EQ(result.output.dtype(), tensor::bfloat16);
    expectNear(valuesOf(result.output), expected.output, 5e-2, 1e-2);
    for (size_t t = 0; t < 24; ++t) {
        EXPECT_EQ(result.rows[t].selectedGroups, expected.rows[t].selectedGroups) << "at " << t;
    }
}

TEST_P(Qwen4SparseAttentionPasses, BatchedEqualsSequentialAcrossPasses) {
    const auto [norm, tie] = GetParam();
    const Layer layer(norm, tie);
    const auto x = hiddenValues(24, 170);
    auto sequential = layer.cache();
    std::vector<QSA::Row> sequentialRows;
    std::vector<double> sequentialOut;
    // One decode call per token gives the baseline. Each call relies on the cache left by the one
    // before, so the tokens must go in order.
    for (std::int64_t t = 0; t < 24; ++t) {
        const auto r = QSA::decode(rowsOf(x, t, t + 1), layer.geometry, *layer.weights, sequential);
        sequentialRows.push_back(r.rows.front());
        const auto v = valuesOf(r.output);
        sequentialOut.insert(sequentialOut.end(), v.begin(), v.end());
    }
    // Passes of 6, 11 and 7 tokens: group 1 (positions 4 to 7) and group 4 (16 to 19) are
    // completed by a pass that did not see their first positions.
    for (const std::int64_t bound : {std::int64_t{1}, QSA::defaultAttentionScoreBytes}) {
        // Each bound starts from a fresh cache. A bound of 1 byte brings the chunks down to one
        // row and the default allows larger ones; neither the selections nor the outputs may
        // depend on that.
        auto batched = layer.cache();
        std::vector<QSA::Row> rows;
        std::vector<double> out;
        for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{0, 6}, {6, 17}, {17, 24}}) {
            const auto r = QSA::extend(rowsOf(x, from, to), layer.geometry, *layer.weights, batched, bound);
            rows.insert(rows.end(), r.rows.begin(), r.rows.end());
            const auto v = valuesOf(r.output);
            out.insert(out.end(), v.begin(), v.end());
        }
        EXPECT_EQ(rows, sequentialRows) << "bound " << bound;
        expectNear(out, sequentialOut, 1e-4, 1e-5);
        // Group 1 gets positions 4 and 5 from the first pass and 6 and 7 from the second, so its
        // key depends on the raw keys the cache carried over.
        expectNear(valuesOf(*batched.allGroupKeys()), valuesOf(*sequential.allGroupKeys()), 1e-5, 1e-6);
    }
}

TEST_P(Qwen4SparseAttentionPasses, BFloat16BatchedEqualsSequential) {
    const auto [norm, tie] = GetParam();
    const Layer layer(norm, tie);
    const auto x = hiddenValues(16, 171);
    auto sequential = layer.cache();
    auto batched = layer.cache();
    const auto s = QSA::step(rowsOf(x, 0, 16, tensor::bfloat16), layer.geometry, *layer.weights, sequential);
    const auto b = QSA::extend(rowsOf(x, 0, 16, tensor::bfloat16), layer.geometry, *layer.weights, batched);
    EXPECT_EQ(b.output.dtype(), tensor::bfloat16);
    EXPECT_EQ(b.rows, s.rows);
    expectNear(valuesOf(b.output), valuesOf(s.output), 2e-2, 2e-2);
}

INSTANTIATE_TEST_SUITE_P(Conventions, Qwen4SparseAttentionPasses,
                         ::testing::Combine(::testing::Values(Norm::offsetOne, Norm::folded),
                                            ::testing::Values(Tie::lowerGroupIndex, Tie::higherGroupIndex)),
                         [](const auto& info) {
                             return std::string(rawValue(std::get<0>(info.param)) == "folded" ? "folded"
                                                                                              : "offsetOne") +
                                    (std::get<1>(info.param) == Tie::lowerGroupIndex ? "Lower" : "Higher");
                         });

TEST(Qwen4SparseAttentionPasses, DensePassOnlyHasNoSelections) {
    const Layer layer(Norm::offsetOne, Tie::lowerGroupIndex);
    auto cache = layer.cache();
    const auto r = QSA::extend(rowsOf(hiddenValues(11, 172), 0, 11), layer.geometry, *layer.weights, cache);
    EXPECT_EQ(r.selectedRowCount(), 0);
    EXPECT_EQ(r.output.shape(), (tensor::Shape{11, 64}));
}

struct RefusalCase {
    const char* name;
    std::function<void(const Layer&, Qwen4SparseAttentionCache&)> call;
    std::string message;
};

class Qwen4SparseAttentionPassRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Qwen4SparseAttentionPassRefusals, NameTheRuleAndLeaveTheCache) {
    const Layer layer(Norm::offsetOne, Tie::lowerGroupIndex);
    auto cache = layer.cache();
    // Five tokens make one complete group and one open one, so an append made before the refusal
    // would show in the length, the group count or both.
    QSA::step(rowsOf(hiddenValues(5, 173), 0, 5), layer.geometry, *layer.weights, cache);
    std::string message = "no error";
    try {
        GetParam().call(layer, cache);
    } catch (const Qwen4SparseAttentionError& e) {
        // message() gives the rule text without the "Qwen4 sparse attention: " prefix that what()
        // carries, so the expected strings here are bare.
        message = e.message();
    }
    EXPECT_EQ(message, GetParam().message);
    EXPECT_EQ(cache.length(), 5);
    EXPECT_EQ(cache.groupCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen4SparseAttentionPassRefusals,
    ::testing::Values(
        RefusalCase{"decodeTwoTokens",
                    [](const Layer& l, auto& c) {
                        // This input breaks two rules, and the token count has to be reported
                        // before the width. The next case sends the same shape through extend,
                        // which takes two tokens and so reports the width.
                        QSA::decode(tensor::zeros({2, 63}), l.geometry, *l.weights, c);  // wrong width too
                    },
                    "decode takes exactly one token, got [2, 63]"},
        RefusalCase{"widthWrong",
                    [](const Layer& l, auto& c) {
                        QSA::extend(tensor::zeros({2, 63}), l.geometry, *l.weights, c);
                    },
                    "hidden states must be [tokens, 64] floating point; got [2, 63] float32"},
        RefusalCase{"integerHidden",
                    [](const Layer& l, auto& c) {
                        QSA::step(tensor::zeros({1, 64}, tensor::int32), l.geometry, *l.weights, c);
                    },
                    "hidden states must be [tokens, 64] floating point; got [1, 64] int32"},
        RefusalCase{"noTokens",
                    [](const Layer& l, auto& c) {
                        // Zero tokens are refused with the shape message although the width is
                        // right, so a pass covers at least one token.
                        QSA::step(tensor::zeros({0, 64}), l.geometry, *l.weights, c);
                    },
                    "hidden states must be [tokens, 64] floating point; got [0, 64] float32"},
        RefusalCase{"otherTieRule",
                    [](const Layer& l, auto& c) {
                        // Only the tie rule differs and every size agrees, so a cache is bound to
                        // the selection rule as well as to the dimensions. The next case shows the
                        // same for the norm convention.
                        QSA::extend(tensor::zeros({1, 64}), smallGeometry(Norm::offsetOne, Tie::higherGroupIndex),
                                    *l.weights, c);
                    },
                    "the cache was made for a different geometry"},
        RefusalCase{
            "otherNorm",
            [](const Layer& l, auto& c) {
                QSA::decode(tensor::zeros({1, 64}), smallGeometry(Norm::folded, Tie::lowerGroupIndex), *l.weights, c);
            },
            "the cache was made for a different geometry"},
        RefusalCase{"weightsMisfit",
                    [](const Layer& l, auto& c) {
                        auto w = *l.weights;
                        // The output projection is [64, 128], which does not fit the key's [64,
                        // 64]; step has to notice this before it appends.
                        w.key = w.output;
                        QSA::step(tensor::zeros({1, 64}), l.geometry, w, c);
                    },
                    "k_proj is [64, 128]; the geometry needs [64, 64]"},
        RefusalCase{"boundZero",
                    [](const Layer& l, auto& c) {
                        QSA::extend(tensor::zeros({1, 64}), l.geometry, *l.weights, c, 0);
                    },
                    "attention score bound 0 is not positive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4SparseAttentionPasses, ChunksKeepScoresWithinTheBound) {
    // With the default bound 256 rows of 16 * 4096 scores fit in a chunk, and a smaller request
    // such as 100 is returned whole. A bound too small for one row still gives 1, so a pass can
    // advance. In the last case 16 times the maximum would overflow 64 bits, and the answer must
    // again be 1.
    EXPECT_EQ(QSA::chunkRows(16, 4096, 4096, QSA::defaultAttentionScoreBytes), 256);
    EXPECT_EQ(QSA::chunkRows(16, 4096, 100, QSA::defaultAttentionScoreBytes), 100);
    EXPECT_EQ(QSA::chunkRows(16, 4096, 4096, 1), 1);
    EXPECT_EQ(QSA::chunkRows(16, std::numeric_limits<std::int64_t>::max(), 8, QSA::defaultAttentionScoreBytes), 1);
}

}  // namespace qsapasstest
}  // namespace corvane
