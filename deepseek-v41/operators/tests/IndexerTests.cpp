/*
 * Tests the indexer, which scores compressed cache positions for each query and picks the best
 * ones. Queries and keys are projected, rotated and rounded, their products become bfloat16
 * scores, and the scores are copied to host rows where positions beyond a query's reachable count
 * read as minus infinity. Selection then works on those rows, with or without a candidate mask
 * built from blocks of positions. The integer and selection steps must match a reference exactly,
 * while the numeric steps are held to tolerances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41Indexer.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

using v41test::configurationRefusal;
using v41test::hostDoubles;
using v41test::relativeDifference;
namespace I = DeepSeekV41Indexer;
// Its negative is the score of a position that a query cannot reach.
constexpr float inf = std::numeric_limits<float>::infinity();

// Exact: reachable counts.
TEST(V41IndexerTest, ReachableCountsCoverOnlyCompleteGroups) {
    // A token at position p has seen p + 1 tokens and reaches (p + 1) / 4 complete groups, rounded
    // down, so position 3 is the first to reach one. In the next line, position 10 gives 11 / 4 =
    // 2.
    EXPECT_EQ(I::reachableCounts(4, 6, 0), (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(I::reachableCounts(4, 1, 10), (std::vector<std::int64_t>{2}));
    for (std::int64_t r : {1, 2, 4, 128})
        for (std::int64_t S : {0, 3, 130})
            EXPECT_EQ(I::reachableCounts(r, 9, S), v41reference::reachableCounts(r, 9, S));
    EXPECT_EQ(configurationRefusal([] { (void)I::reachableCounts(0, 2, 0); }),
              "reachable counts need a positive ratio and token count; got 0, 2, 0");
}

// Exact: selections and candidate masks on equal host scores.
TEST(V41IndexerTest, SelectionEdges) {
    // Each score row is one query with its own reachable count. Expected entries are positions
    // plus the offset 100, and -1 fills seats that no reachable position takes.
    struct Case {
        std::string name;
        I::ScoreRows rows;
        std::vector<std::int64_t> reachable;
        std::int64_t topK;
        I::Selection expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Positions rank by score, ties go to the lower position, and NaN ranks below minus infinity.
    // The winners are then listed in ascending position: in the second case 6, 5 and 4 win at
    // positions 7, 2 and 5 and come out as 2, 5, 7. A top-k beyond the row is cut to its width, so
    // asking for 5 of 3 gives three entries.
    const std::vector<Case> cases{
        {"nothing reachable", {{-inf, -inf, -inf}}, {0}, 2, {{-1, -1}}},
        {"ascending output", {{0, 0, 5, 0, 0, 4, 0, 6}}, {8}, 3, {{100 + 2, 100 + 5, 100 + 7}}},
        {"equal scores: lower position", {{1, 2, 2, 2}}, {4}, 2, {{101, 102}}},
        {"NaN loses to minus infinity", {{nan, -inf, 1}}, {3}, 2, {{101, 102}}},
        {"NaNs last, by the lower position", {{nan, 1, nan, nan, -inf, nan}}, {6}, 4, {{100, 101, 102, 104}}},
        {"NaNs among themselves", {{nan, nan, nan, nan}}, {4}, 2, {{100, 101}}},
        {"signed zeros tie", {{0.0f, -0.0f, -1, 0.0f}}, {4}, 2, {{100, 101}}},
        {"top-k zero", {{1, 2}, {3, 4}}, {2, 2}, 0, {{}, {}}},
        {"top-k past the row", {{1, -inf, 2}}, {1}, 5, {{100, -1, -1}}}};
    for (const auto& c : cases) {
        // Operator and reference are each compared with the written answer, so they cannot pass by
        // agreeing on a wrong one.
        EXPECT_EQ(I::select(c.rows, c.reachable, std::nullopt, c.topK, 100), c.expected) << c.name;
        EXPECT_EQ(v41reference::selectTopK(c.rows, c.reachable, std::nullopt, c.topK, 100), c.expected) << c.name;
    }
    EXPECT_TRUE(I::select({}, {}, std::nullopt, 3, 0).empty());
    EXPECT_EQ(configurationRefusal([] { (void)I::select({{1}}, {1}, std::nullopt, -1, 0); }),
              "index selection needs a nonnegative top-k and offset and one reachable count per query");
    // Position 0 plus the largest 64-bit offset still fits, but position 1 would overflow, so the
    // call is refused instead of wrapping to a negative index.
    EXPECT_EQ(configurationRefusal([] {
                  (void)I::select({{1, 2}}, {2}, std::nullopt, 2, std::numeric_limits<std::int64_t>::max());
              }),
              "compressed cache index overflows Int");
}

TEST(V41IndexerTest, CandidateMaskEdges) {
    // Blocks of four divide the ten positions into 4, 4 and 2. The mask marks the last, shorter
    // block 8..<10, which holds the last reachable position, although its scores are the lowest.
    std::vector<float> scores{9, 9, 9, 9, 8, 8, 8, 8, 1, 1};
    EXPECT_EQ(I::candidateMaskRow(scores, 10, 1, 4),
              (std::vector<bool>{false, false, false, false, false, false, false, false, true, true}));
    const std::vector<float> none(10, -inf);
    // With nothing reachable the result depends on the block width: width 4 marks the first block,
    // while width 1 marks no position at all.
    EXPECT_EQ(I::candidateMaskRow(none, 0, 1, 4),
              (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
    EXPECT_EQ(I::candidateMaskRow(none, 0, 1, 1), std::vector<bool>(10, false));
    EXPECT_TRUE(I::candidateMaskRow({}, 0, 1, 4).empty());
    EXPECT_EQ(configurationRefusal([] { (void)I::candidateMask({{1}}, {}, 1, 4); }),
              "candidate selection needs positive block parameters and one reachable count per query; got 1, 4, 1 rows "
              "and 0 counts");
    // Masks of the wrong shape are refused by select and maskRows alike.
    EXPECT_EQ(configurationRefusal([] {
                  (void)I::maskRows({{1, 2}}, I::CandidateMask{});
              }),
              "the candidate mask has 0 rows against 1 queries");
    // The row count is right here but the row is one entry short, so the width is checked
    // separately from the number of rows.
    EXPECT_EQ(configurationRefusal([] {
                  (void)I::select({{1, 2}}, {2}, I::CandidateMask{{true}}, 1, 0);
              }),
              "candidate mask row 0 is 1 wide against 2 positions");
}

// Compares operator and reference over 20 rounds with rows of 1 to 58 positions. The fixed engine
// seed makes a failure repeatable.
TEST(V41IndexerTest, ChoicesEqualTheReferenceOnSeededScoresWithTiesAndNaNs) {
    std::mt19937 engine(61);
    // Ten levels, one of them turned into NaN and the rest into steps of 0.5 from -1 to 3, make
    // equal scores frequent in longer rows.
    std::uniform_int_distribution<int> level(-3, 6);
    for (int round = 0; round < 20; ++round) {
        const std::int64_t N = 1 + round * 3;
        I::ScoreRows rows(5, std::vector<float>(static_cast<std::size_t>(N)));
        std::vector<std::int64_t> reachable;
        for (auto& row : rows) {
            for (float& v : row) {
                const int l = level(engine);
                v = l == -3 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(l) * 0.5f;  // ties
            }
            // The remainder by N + 1 ranges from 0 to N, so rows with nothing reachable and fully
            // reachable rows can both occur.
            reachable.push_back(static_cast<std::int64_t>(engine() % static_cast<unsigned>(N + 1)));
            // Hides the tail as hostScoreRows does. This also replaces any NaN drawn there, so NaN
            // remains only among reachable positions.
            for (std::size_t j = static_cast<std::size_t>(reachable.back()); j < row.size(); ++j) row[j] = -inf;
        }
        for (const std::int64_t B : {1, 2, 4})
            for (const std::int64_t K : {1, 3}) {
                // The same mask goes into both selections below, so a difference there comes from
                // the selection and not from the mask.
                const auto mask = I::candidateMask(rows, reachable, K, B);
                EXPECT_EQ(mask, v41reference::candidateMask(rows, reachable, K, B)) << N << " " << B << " " << K;
                for (const std::int64_t k : {0, 2, 7})
                    EXPECT_EQ(I::select(rows, reachable, mask, k, 9),
                              v41reference::selectTopK(rows, reachable, mask, k, 9))
                        << N << " " << B << " " << K << " " << k;
            }
        // The largest top-k, 100, exceeds the longest row of 58, so the cut to the row width is
        // covered in each round.
        for (const std::int64_t k : {1, 4, 100})
            EXPECT_EQ(I::select(rows, reachable, std::nullopt, k, 3),
                      v41reference::selectTopK(rows, reachable, std::nullopt, k, 3));
    }
}

TEST(V41IndexerTest, HostRowsHideUnreachableScores) {
    // Two queries over three positions. A count of 1 keeps only the first score of row 0, and a
    // count of 3 leaves row 1 whole.
    const tensor::array scores = v41test::floats({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(I::hostScoreRows(scores, {1, 3}, nullptr), (I::ScoreRows{{1, -inf, -inf}, {4, 5, 6}}));
    EXPECT_EQ(configurationRefusal([&] { (void)I::hostScoreRows(scores, {1}, nullptr); }),
              "index scores [2, 3] do not match 1 queries");
}

// The bfloat16 steps of the scores: within one bfloat16 step of the largest score, since float32 and
// float64 sums may round a hair apart at a bfloat16 midpoint.
TEST(V41IndexerTest, ScoresFollowTheBFloat16Steps) {
    // Three tokens with four heads of width 32 are scored against seven keys, and the head weights
    // come from hidden rows of width 48.
    const int T = 3, H = 4, Dh = 32, L = 7, D = 48;
    const auto hidden = v41test::seeded(62, {T, D});
    const auto queries = v41test::seeded(63, {T, H, Dh});
    const auto keys = v41test::seeded(64, {L, Dh});
    const auto projection = v41test::seeded(65, {H, D});
    const auto ours = I::score(hidden.array, queries.array, keys.array, projection.array, Dh);
    EXPECT_EQ(ours.index.dtype(), tensor::bfloat16);
    const auto ref = v41reference::indexScores(hidden.matrix, queries.matrix, H, keys.matrix, projection.matrix);
    // A bfloat16 has 8 significant bits, so neighbours just above 1 are 2^-7 apart. Head weights
    // and raw scores are held to half that step, and the final index scores to a full one.
    EXPECT_LE(relativeDifference(ours.headWeights, ref.headWeights), std::ldexp(1.0, -8));
    EXPECT_LE(relativeDifference(ours.raw, ref.raw), std::ldexp(1.0, -8));
    EXPECT_LE(relativeDifference(ours.index, ref.scores), std::ldexp(1.0, -7));
    // The head-weight scalar for Dh = 128 and H = 64.
    EXPECT_EQ(static_cast<float>(1.0 / std::sqrt(128.0)) * static_cast<float>(1.0 / std::sqrt(64.0)), 0.0110485433f);
    // A head dimension of 33 contradicts the 32 columns of both queries and keys.
    EXPECT_EQ(
        configurationRefusal(
            [&] { (void)I::score(hidden.array, queries.array, keys.array, projection.array, Dh + 1); }),
        "index scoring shapes do not agree: hidden [3, 48], queries [3, 4, 32], keys [7, 32], weights_proj [4, 48]");
}

// Keys and queries: ≤ 1e-5 of the largest magnitude (the FP4 round trip takes equal values but for
// float32 rounding, which these seeds keep clear of a rounding boundary).
TEST(V41IndexerTest, KeysAndQueriesMatchTheReferenceChain) {
    const auto table = DeepSeekV41RotaryTable::init(16, 64, 4096, false, 160000, 16, 32, 1);
    const int L = 5, C = 64, Dh = 32;
    const auto latents = v41test::seeded(66, {L, C});
    const auto wk = v41test::seeded(67, {Dh, C});
    const auto norm = v41test::seeded(68, {Dh}, 0.5, 1.5);
    // One position per latent, four apart; the reference rotation must be given the same list.
    const std::vector<std::int64_t> positions{0, 4, 8, 12, 16};
    const tensor::array keys = I::indexKeys(latents.array, wk.array, norm.array, positions, table, true, 1e-6f);
    // Repeats in double precision the chain that indexKeys runs in one call: projection, RMS norm,
    // rotation, then the FP4 round trip. The order matters, because rounding before the rotation
    // would give other values.
    auto ref =
        v41reference::rmsNorm(v41reference::multiplyTransposed(latents.matrix, wk.matrix), norm.matrix.values, 1e-6);
    ref =
        v41reference::fp4ReferenceRoundTrip(v41reference::rotateTrailing(ref, positions, 1, table.frequencies, false));
    EXPECT_LE(relativeDifference(keys, ref), 1e-5);

    // Queries use a planned weight matrix, so the head count and head width are read from the
    // configuration and the latent width from the matrix.
    const auto& wq = v41test::plannedMatrix("layers01", DeepSeekV41BlockMatrix::indexerQueryUp);
    const std::int64_t H = v41test::inferenceValue("index_n_heads");
    const std::int64_t QDh = v41test::inferenceValue("index_head_dim");
    const auto latent = v41test::seeded(69, {2, static_cast<int>(wq.cols)});
    const tensor::array queries =
        I::indexQueries(latent.array, v41test::weights(wq), H, QDh, {7, 8}, table, nullptr, true);
    ASSERT_EQ(queries.shape(), (tensor::Shape{2, static_cast<int>(H), static_cast<int>(QDh)}));
    // The query chain has no norm step: the product goes straight to rotation and rounding.
    auto q = v41reference::fp8Linear(latent.matrix, v41test::referenceWeights(wq));
    // Relabels the [2, H × QDh] product as one row per token and head without moving a value. The
    // rotation needs this layout, where the first H rows belong to position 7 and the next H to
    // position 8.
    q = v41reference::Matrix{2 * H, QDh, q.values};
    q = v41reference::fp4ReferenceRoundTrip(v41reference::rotateTrailing(q, {7, 8}, H, table.frequencies, false));
    EXPECT_LE(relativeDifference(queries, q), 1e-5);
}

TEST(V41IndexerTest, AQueryWeightOfAnotherWidthIsRefusedBeforeTheProduct) {
    const auto table = DeepSeekV41RotaryTable::init(16, 64, 0, true, 10000, 1, 32, 1);
    const auto& wq = v41test::plannedMatrix("layers01", DeepSeekV41BlockMatrix::indexerQueryUp);
    // Zeros are enough here, since the calls below are refused for their shapes or their scale
    // grid.
    const tensor::array latent = tensor::zeros({1, static_cast<int>(wq.cols)});
    const std::int64_t H = v41test::inferenceValue("index_n_heads");
    const std::int64_t Dh = v41test::inferenceValue("index_head_dim");
    // The weight has H × Dh rows, which cannot be split into H + 1 heads of width Dh.
    EXPECT_EQ(configurationRefusal(
                  [&] { (void)I::indexQueries(latent, v41test::weights(wq), H + 1, Dh, {0}, table, nullptr, false); }),
              "the index query weight has " + std::to_string(wq.rows) + " outputs, not " + std::to_string(H + 1) +
                  " heads x " + std::to_string(Dh) + " dimensions");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)I::indexQueries(tensor::zeros({2, 3}), v41test::weights(wq), H, Dh, {0}, table, nullptr, false);
              }),
              "index queries need [tokens, q_lora_rank] and one position per token; got [2, 3] and 1 positions");
    // Two latents come with a single position, so the second would have no angle to rotate by.
    EXPECT_EQ(configurationRefusal([&] {
                  (void)I::indexKeys(tensor::zeros({2, 3}), tensor::zeros({4, 3}), tensor::ones({4}), {0}, table, false,
                                     1e-6f);
              }),
              "index keys need [latents, headDimension] and one position per latent; got [2, 3] and 1 positions");
    // Same number of rows and columns as the planned weight, so the scale grid is the only thing
    // left to refuse. One scale covers 64 × 64 values, which makes (rows / 64) × (cols / 64)
    // scales; both sizes must be multiples of 64 for them to cover the matrix.
    const std::int64_t rows = H * Dh;
    const BlockFP8Weights coarse = BlockFP8Weights::copying(
        std::vector<std::uint8_t>(static_cast<std::size_t>(rows * wq.cols), 0x38),
        std::vector<std::uint8_t>(static_cast<std::size_t>((rows / 64) * (wq.cols / 64)), 127), rows, wq.cols, 64, 64);
    // This refusal is a DeepSeekV4Error of the unsupported-architecture kind, so it is checked by
    // type instead of through configurationRefusal.
    v41test::expectRefusal<DeepSeekV4Error, DeepSeekV4Error::UnsupportedArchitecture>(
        [&] { (void)I::indexQueries(latent, coarse, H, Dh, {0}, table, nullptr, false); },
        "block-FP8 linear weights must use a 32x32 scale grid; got 64x64", "64 grid");
}

}  // namespace
}  // namespace corvane
