/*
 * Checks attention in which each token names the KV rows it may read, and the grouped projection
 * that follows attention. `attend` uses each KV row as both key and value, treats -1 in a list as
 * a gap, and adds a per-head sink to the softmax denominator that contributes no value. It is held
 * to a double-precision reference within a tolerance and to `arrayFormulation`, a plain
 * restatement of the algorithm, bit for bit. The grouped output tests take their shapes and `wo_b`
 * from generated weights gathered in `OutputWeights`. Both parts also check the exact text of
 * their refusals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41SparseAttention.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using v41test::configurationRefusal;
using v41test::hostDoubles;
using v41test::relativeDifference;
using Rows = std::vector<std::vector<std::int64_t>>;

// ≤ 1e-5 of the largest reference magnitude (bfloat16 value weights in the reference too).
TEST(V41SparseAttentionTest, MatchesTheReferenceOverChunksPaddingAndSinks) {
    const int T = 4, H = 3, D = 32, N = 150;
    const auto q = v41test::seeded(51, {T, H, D}, -2, 2);
    const auto kv = v41test::seeded(52, {N, D}, -2, 2);
    Rows rows(T);
    // Places 0 to 139 span the chunks 0-63, 64-127 and 128-139, and every seventh place from 3 on
    // is a gap.
    for (std::int64_t k = 0; k < 140; ++k) rows[0].push_back(k % 7 == 3 ? -1 : k);  // three chunks, gaps
    rows[1] = {-1, -1, -1};                                                         // nothing: zeros
    rows[2] = {149, 0, 75};
    // Chunks are cut by place in the list, not by the number of rows named. This token names five
    // rows, yet they fall in two chunks: places 60 to 63 in the first and place 64 in the second.
    for (std::int64_t k = 0; k < 64; ++k) rows[3].push_back(k < 60 ? -1 : k);  // one late chunk
    rows[3].push_back(100);                                                    // a second chunk
    const float scale = static_cast<float>(1.0 / std::sqrt(32.0));
    // An ordinary set, then one with minus infinity, where e^-inf = 0 removes the sink from the
    // first head, then one so large that the sink takes nearly all the weight.
    const std::vector<std::vector<float>> sinkSets{
        {0.5f, -1.0f, 2.0f}, {-std::numeric_limits<float>::infinity(), 0.0f, 0.0f}, {40.0f, 40.0f, 40.0f}};
    for (const auto& sinkValues : sinkSets) {
        const tensor::array sinks = v41test::floats(sinkValues, {H});
        const tensor::array ours = DeepSeekV41SparseAttention::attend(q.array, kv.array, sinks, rows, nullptr, scale);
        ASSERT_EQ(ours.shape(), (tensor::Shape{T, H, D}));
        const std::vector<double> sinkDoubles(sinkValues.begin(), sinkValues.end());
        const auto ref = v41reference::sparseAttention(q.matrix, H, kv.matrix, sinkDoubles, rows, scale);
        EXPECT_LE(relativeDifference(ours, ref), 1e-5) << sinkValues[0];
        const auto values = hostDoubles(ours);
        // Token 1 names no row, so its block, which starts at H * D = 96 in the flattened output,
        // must be exactly zero for every sink, including minus infinity.
        for (int i = 0; i < H * D; ++i) EXPECT_EQ(values[static_cast<std::size_t>(H * D + i)], 0.0);
        // A sink of 40 puts e^40, about 2.4e17, into the denominator, next to which the rows' own
        // weights all but vanish. This would catch a sink that was left out of the sum.
        if (sinkValues[0] == 40.0f) {
            double largest = 0;
            for (const double v : values) largest = std::max(largest, std::fabs(v));
            EXPECT_LT(largest, 1e-6);
        }
    }
}

// The online softmax written as array operations, token by token and chunk by chunk of 64 list
// places: what attend must equal bit for bit, whatever the chunking or the thread count.
tensor::array arrayFormulation(const tensor::array& queries, const tensor::array& keyValues, const tensor::array& sinks,
                               const Rows& rows, float scale) {
    using namespace tensor;
    const int H = queries.shape(1), D = queries.shape(2);
    // Shaped [H, 1] so that each head's sink broadcasts against that head's running maximum and
    // sum.
    const array sinkColumn = reshape(astype(sinks, float32), {H, 1});
    std::vector<array> outputs;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        std::vector<std::vector<std::int32_t>> chunks;
        // The largest size_t cannot equal any place / 64, so the first named row is sure to open a
        // chunk before `chunks.back()` is used.
        std::size_t run = ~std::size_t{0};
        for (std::size_t place = 0; place < rows[t].size(); ++place) {
            if (rows[t][place] < 0) continue;
            // A chunk is opened on meeting a named row in a new block of 64 places, so blocks made
            // wholly of gaps leave no empty chunk behind. Places 63 and 64 belong to different
            // chunks even when they are the only rows named.
            if (place / 64 != run) chunks.emplace_back();
            run = place / 64;
            chunks.back().push_back(static_cast<std::int32_t>(rows[t][place]));
        }
        // Needed as a separate case: with no rows the sums stay 0, and a sink of minus infinity
        // would make the final division 0 / 0, which is NaN.
        if (chunks.empty()) {
            outputs.push_back(zeros({H, D}, float32));
            continue;
        }
        const int i = static_cast<int>(t);
        const array q = astype(reshape(slice(queries, {i, 0, 0}, {i + 1, H, D}), {H, D}), float32);
        // After each chunk, `m` is the largest score so far, `l` the sum of exp(score - m), and
        // `acc` the same sum weighted by the KV rows. Starting `m` at -1e30 makes the first
        // `alpha` zero, so the initial values drop out.
        array m = full({H, 1}, array(-1e30f), float32);
        array l = zeros({H, 1}, float32);
        array acc = zeros({H, D}, float32);
        for (const auto& chunk : chunks) {
            const array kv =
                astype(take(keyValues, array(chunk.data(), {static_cast<int>(chunk.size())}, int32), 0), float32);
            // Broadcasting [1, n, D] against [H, 1, D] and summing the last axis gives one score
            // per head and row. The scale is applied after the sum; scaling the terms first could
            // round differently and break the bitwise comparison.
            const array scores = multiply(sum(multiply(expand_dims(kv, 0), expand_dims(q, 1)), -1), array(scale));
            const array next = maximum(m, max(scores, -1, true));
            // Rebases the earlier sums onto the new maximum. If `m` was 2 and this chunk reaches
            // 3, they shrink by e^-1, about 0.368; if the maximum does not move, `alpha` is 1.
            // Because `next` is at least every score so far, neither exponential can exceed 1.
            const array alpha = exp(subtract(m, next));
            const array p = exp(subtract(scores, next));
            l = add(multiply(l, alpha), sum(p, -1, true));
            // The weights are rounded to bfloat16 for the value sum, while `l` above adds them
            // unrounded. Using the same form in both places would change the result's bits.
            const array rounded = astype(astype(p, bfloat16), float32);
            acc = add(multiply(acc, alpha), sum(multiply(expand_dims(kv, 0), expand_dims(rounded, 2)), 1));
            m = next;
        }
        // The sink is rebased to the final maximum like the scores. For one row with score 2 and a
        // sink of 0, the weight is 1 / (1 + e^-2), about 0.88, the same as e^2 / (e^2 + e^0).
        outputs.push_back(divide(acc, add(l, exp(subtract(sinkColumn, m)))));
    }
    return stack(outputs, 0);
}

// Comparing bit patterns is stricter than comparing floats: +0 and -0 differ, and a NaN matches an
// identical NaN. The array is made contiguous and evaluated first because `data` exposes raw
// memory, which must be filled and in row order before the copy.
std::vector<std::uint32_t> bits(const tensor::array& a) {
    tensor::array f = tensor::contiguous(tensor::astype(a, tensor::float32));
    tensor::eval({f});
    std::vector<std::uint32_t> out(f.size());
    std::memcpy(out.data(), f.data<float>(), out.size() * sizeof(float));
    return out;
}

// Lists across the 64-place chunk edges, runs shorter and longer than the sums' eight partials, one
// row, none, widths that are not a multiple of eight, bfloat16 inputs, and a scale and sinks that
// push the weights to underflow: bit for bit the array formulation's result.
TEST(V41SparseAttentionTest, EqualsTheArrayFormulationBitForBit) {
    struct Case {
        std::string name;
        int H, D, N;
        tensor::Dtype dtype;
        float scale;
        std::vector<float> sinks;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Widths 20 and 9 leave 4 and 1 elements over after groups of eight. At scale 40, two dot
    // products that differ by 3 give e^-120, which is 0 in float32.
    const std::vector<Case> cases{{"float32, width 64", 4, 64, 300, tensor::float32, 0.125f, {0.5f, -1, 2, -inf}},
                                  {"bfloat16, width 20", 3, 20, 130, tensor::bfloat16, 0.3f, {-2, 0, 1}},
                                  {"one head, width 9, sharp", 1, 9, 90, tensor::float32, 40.0f, {-inf}},
                                  {"wide sinks", 2, 16, 70, tensor::bfloat16, 1.0f, {60, -60}}};
    for (const Case& c : cases) {
        // The seed depends on the case's own sizes, 64 * 131 + 300 = 8684 for the first, so its
        // lists do not change when other cases are added or reordered.
        std::mt19937 engine(static_cast<std::uint32_t>(c.D * 131 + c.N));
        std::uniform_int_distribution<std::int64_t> pick(0, c.N - 1);
        Rows rows;
        rows.push_back({});         // nothing
        rows.push_back({-1, -1});   // nothing named
        rows.push_back({c.N - 1});  // one row
        for (const std::size_t length : {7, 8, 9, 63, 64, 65, 128, 129}) {
            std::vector<std::int64_t> all(static_cast<std::size_t>(c.N));
            for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::int64_t>(k);
            // Taking the front of a shuffled 0..N-1 gives rows in random order without repeats,
            // which `attend` would refuse. Where N is below the wanted length, as with 90 or 70
            // rows against 128, the list is simply cut to N.
            std::shuffle(all.begin(), all.end(), engine);
            std::vector<std::int64_t> list(
                all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(length, all.size())));
            // Drops places 0, 5, 10 and so on, so the rows summed are fewer than the list's
            // length: a list of 7 names 5 rows, and one of 64 names 51.
            for (std::size_t k = 0; k < list.size(); k += 5) list[k] = -1;  // gaps inside the chunks
            rows.push_back(std::move(list));
        }
        std::vector<std::int64_t> late(64, -1);  // the first chunk empty, one row in the second
        late.push_back(pick(engine));
        rows.push_back(std::move(late));
        const int T = static_cast<int>(rows.size());
        const tensor::array q = tensor::astype(v41test::seeded(61, {T, c.H, c.D}, -3, 3).array, c.dtype);
        const tensor::array kv = tensor::astype(v41test::seeded(62, {c.N, c.D}, -3, 3).array, c.dtype);
        const tensor::array sinks = v41test::floats(c.sinks, {c.H});
        const tensor::array ours = DeepSeekV41SparseAttention::attend(q, kv, sinks, rows, nullptr, c.scale);
        // The output is float32 even when queries and KV rows are bfloat16. `bits` casts to
        // float32 itself, so a wrong type would go unnoticed without this check.
        ASSERT_EQ(ours.dtype(), tensor::float32) << c.name;
        ASSERT_EQ(ours.shape(), (tensor::Shape{T, c.H, c.D})) << c.name;
        EXPECT_EQ(bits(ours), bits(arrayFormulation(q, kv, sinks, rows, c.scale))) << c.name;
    }
}

TEST(V41SparseAttentionTest, BadRowsAndShapesAreRefused) {
    const auto q = v41test::seeded(53, {2, 2, 8});
    const auto kv = v41test::seeded(54, {5, 8});
    const tensor::array sinks = tensor::zeros({2});
    struct Case {
        std::string name;
        Rows rows;
        std::string message;
    };
    Rows twice{{0}, {}};
    // Row 3 stands at places 0 and 69 with gaps between, so the two mentions fall in different
    // chunks. Looking for repeats within one chunk at a time would miss it.
    for (int k = 0; k < 70; ++k) twice[1].push_back(k == 0 || k == 69 ? 3 : -1);
    // Five KV rows make 0 to 4 valid. Of the negative numbers, -1 is the gap marker, and -2 is
    // refused instead of being skipped like it.
    const std::vector<Case> cases{{"one past the end", {{0, 5}, {1}}, "token 0 names KV row 5, outside the cache"},
                                  {"minus two", {{0}, {-2}}, "token 1 names KV row -2, outside the cache"},
                                  {"twice in two runs", twice, "token 1 names KV row 3 more than once"}};
    for (const auto& c : cases)
        EXPECT_EQ(configurationRefusal([&] {
                      (void)DeepSeekV41SparseAttention::attend(q.array, kv.array, sinks, c.rows, nullptr, 1.0f);
                  }),
                  c.message)
            << c.name;
    // One list for two tokens. The shape, list count and scale checks share a single message that
    // prints all of them, so the NaN case below supplies two lists to leave the scale as its one
    // fault.
    EXPECT_EQ(configurationRefusal(
                  [&] { (void)DeepSeekV41SparseAttention::attend(q.array, kv.array, sinks, {{0}}, nullptr, 0.25f); }),
              "sparse attention queries [2, 2, 8], KV [5, 8], sinks [2], 1 index rows or scale 0.25 are invalid");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)DeepSeekV41SparseAttention::attend(q.array, kv.array, sinks, {{0}, {1}}, nullptr, NAN);
              }),
              "sparse attention queries [2, 2, 8], KV [5, 8], sinks [2], 2 index rows or scale nan are invalid");
}

// Members are initialised in declaration order, so `down` and `up` must stay above the values
// built from them. Both are references to matrices held elsewhere. `wo_a` is dequantized because
// `project` takes it as a plain array, while `wo_b` stays in block FP8.
struct OutputWeights {
    const v41generator::PlannedMatrix& down =
        v41test::plannedMatrix("layers00", DeepSeekV41BlockMatrix::attentionOutputDown);
    const v41generator::PlannedMatrix& up =
        v41test::plannedMatrix("layers00", DeepSeekV41BlockMatrix::attentionOutputUp);
    tensor::array downArray = DeepSeekV41FP8Linear::dequantize(v41test::weights(down));
    BlockFP8Weights upWeights = v41test::weights(up);
    std::int64_t H = v41test::inferenceValue("n_heads");
    std::int64_t D = v41test::inferenceValue("head_dim");
    std::int64_t G = v41test::inferenceValue("o_groups");
};

// Values on a coarse grid (so that the bfloat16 cast, the FP8 round trip and the wo_a sums are exact on
// both sides and the two round equal values), wo_b from the generated block: ≤ 1e-5 of the largest.
v41test::Seeded coarse(std::uint32_t seed, tensor::Shape shape, const std::vector<float>& grid) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<std::size_t> pick(0, grid.size() - 1);
    std::vector<float> values(tensor::shape_size(shape));
    for (float& v : values) v = grid[pick(engine)];
    // The reference matrix has two dimensions, so every leading dimension is folded into rows: an
    // input of [3, H, D] becomes 3 * H rows of D columns over the same values in the same order.
    const std::int64_t cols = shape.back();
    return v41test::Seeded{tensor::array(values.data(), shape, tensor::float32),
                           v41reference::Matrix{static_cast<std::int64_t>(values.size()) / cols, cols,
                                                std::vector<double>(values.begin(), values.end())}};
}

TEST(V41GroupedOutputTest, MatchesTheReferenceOnGeneratedWeights) {
    const OutputWeights w;
    const auto o = coarse(55, {3, static_cast<int>(w.H), static_cast<int>(w.D)}, {-3, -1.5, -0.5, 0, 0.5, 1, 2, 3});
    // These are multiples of 0.25 and the inputs above multiples of 0.5, so each product is a
    // multiple of 0.125 and their sums stay exact in float32.
    const auto down = coarse(56, {static_cast<int>(w.down.rows), static_cast<int>(w.down.cols)},
                             {-2, -1.25, -0.75, -0.25, 0, 0.25, 0.5, 1, 1.75});
    const tensor::array ours = DeepSeekV41GroupedOutput::project(o.array, down.array, w.upWeights, w.G);
    const auto ref = v41reference::groupedOutput(o.matrix, w.H, down.matrix, v41test::referenceWeights(w.up), w.G);
    ASSERT_EQ(ours.shape(), (tensor::Shape{3, static_cast<int>(w.up.rows)}));
    EXPECT_LE(relativeDifference(ours, ref), 1e-5);
    // With one group wo_a is an ordinary projection of every head.
    const auto single = coarse(57, {static_cast<int>(w.up.cols), static_cast<int>(w.H * w.D)}, {-1, -0.5, 0, 0.5, 1});
    // With one group, `wo_a` needs H * D columns, all heads side by side, and as many rows as
    // `wo_b` has inputs, which is why `single` has its own shape and cannot reuse `down`.
    const tensor::array one = DeepSeekV41GroupedOutput::project(o.array, single.array, w.upWeights, 1);
    EXPECT_LE(relativeDifference(
                  one, v41reference::groupedOutput(o.matrix, w.H, single.matrix, v41test::referenceWeights(w.up), 1)),
              1e-5);
}

TEST(V41GroupedOutputTest, ShapeAndGridRefusalsComeFirst) {
    const OutputWeights w;
    const int H = static_cast<int>(w.H), D = static_cast<int>(w.D);
    const tensor::array o = tensor::zeros({2, H, D});
    // The input width of one group: the heads are divided among the groups, and those of each
    // group are joined end to end.
    const std::string u = std::to_string((w.H / w.G) * w.D);
    EXPECT_EQ(
        configurationRefusal([&] { (void)DeepSeekV41GroupedOutput::project(o, w.downArray, w.upWeights, w.H + 1); }),
        "grouped output needs [tokens, heads, dimension] with heads divisible by " + std::to_string(w.H + 1) +
            "; got [2, " + std::to_string(H) + ", " + std::to_string(D) + "]");
    const tensor::array wider = tensor::zeros({static_cast<int>(w.down.rows), static_cast<int>(w.down.cols) + 1});
    EXPECT_EQ(configurationRefusal([&] { (void)DeepSeekV41GroupedOutput::project(o, wider, w.upWeights, w.G); }),
              "wo_a must be [groups * o_lora_rank, " + u + "]; got [" + std::to_string(w.down.rows) + ", " +
                  std::to_string(w.down.cols + 1) + "]");
    // One row per group is a valid `wo_a` of rank 1, so the check on `wo_a` passes and the refusal
    // comes from `wo_b`, whose input count no longer equals the number of rows.
    const tensor::array fewer = tensor::zeros({static_cast<int>(w.G), static_cast<int>(w.down.cols)});
    EXPECT_EQ(configurationRefusal([&] { (void)DeepSeekV41GroupedOutput::project(o, fewer, w.upWeights, w.G); }),
              "wo_b must take " + std::to_string(w.G) + " inputs; got " + std::to_string(w.up.cols));
    const std::int64_t in = w.up.cols;
    // A square matrix with as many inputs as the real `wo_b`, so the width check passes and the
    // scale grid is what gets refused: one scale covers the whole block instead of a 32x32 tile.
    const BlockFP8Weights coarseGrid =
        BlockFP8Weights::copying(std::vector<std::uint8_t>(static_cast<std::size_t>(in * in), 0x38),
                                 std::vector<std::uint8_t>(1, 127), in, in, in, in);
    // This refusal is expected as an unsupported architecture, a different error case from the
    // configuration refusals above, so it goes through its own helper.
    v41test::expectRefusal<DeepSeekV4Error, DeepSeekV4Error::UnsupportedArchitecture>(
        [&] { (void)DeepSeekV41GroupedOutput::project(o, w.downArray, coarseGrid, w.G); },
        "block-FP8 linear weights must use a 32x32 scale grid; got " + std::to_string(in) + "x" + std::to_string(in),
        "coarse grid");
}

}  // namespace
}  // namespace corvane
