#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41SparseAttention.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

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
    for (std::int64_t k = 0; k < 140; ++k) rows[0].push_back(k % 7 == 3 ? -1 : k);  // three chunks, gaps
    rows[1] = {-1, -1, -1};                                                         // nothing: zeros
    rows[2] = {149, 0, 75};
    for (std::int64_t k = 0; k < 64; ++k) rows[3].push_back(k < 60 ? -1 : k);  // one late chunk
    rows[3].push_back(100);                                                    // a second chunk
    const float scale = static_cast<float>(1.0 / std::sqrt(32.0));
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
        for (int i = 0; i < H * D; ++i) EXPECT_EQ(values[static_cast<std::size_t>(H * D + i)], 0.0);
        if (sinkValues[0] == 40.0f) {
            double largest = 0;
            for (const double v : values) largest = std::max(largest, std::fabs(v));
            EXPECT_LT(largest, 1e-6);
        }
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
    for (int k = 0; k < 70; ++k) twice[1].push_back(k == 0 || k == 69 ? 3 : -1);
    const std::vector<Case> cases{{"one past the end", {{0, 5}, {1}}, "token 0 names KV row 5, outside the cache"},
                                  {"minus two", {{0}, {-2}}, "token 1 names KV row -2, outside the cache"},
                                  {"twice in two runs", twice, "token 1 names KV row 3 more than once"}};
    for (const auto& c : cases)
        EXPECT_EQ(configurationRefusal([&] {
                      (void)DeepSeekV41SparseAttention::attend(q.array, kv.array, sinks, c.rows, nullptr, 1.0f);
                  }),
                  c.message)
            << c.name;
    EXPECT_EQ(configurationRefusal(
                  [&] { (void)DeepSeekV41SparseAttention::attend(q.array, kv.array, sinks, {{0}}, nullptr, 0.25f); }),
              "sparse attention queries [2, 2, 8], KV [5, 8], sinks [2], 1 index rows or scale 0.25 are invalid");
    EXPECT_EQ(configurationRefusal([&] {
                  (void)DeepSeekV41SparseAttention::attend(q.array, kv.array, sinks, {{0}, {1}}, nullptr, NAN);
              }),
              "sparse attention queries [2, 2, 8], KV [5, 8], sinks [2], 2 index rows or scale nan are invalid");
}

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
    const std::int64_t cols = shape.back();
    return v41test::Seeded{tensor::array(values.data(), shape, tensor::float32),
                           v41reference::Matrix{static_cast<std::int64_t>(values.size()) / cols, cols,
                                                std::vector<double>(values.begin(), values.end())}};
}

TEST(V41GroupedOutputTest, MatchesTheReferenceOnGeneratedWeights) {
    const OutputWeights w;
    const auto o = coarse(55, {3, static_cast<int>(w.H), static_cast<int>(w.D)}, {-3, -1.5, -0.5, 0, 0.5, 1, 2, 3});
    const auto down = coarse(56, {static_cast<int>(w.down.rows), static_cast<int>(w.down.cols)},
                             {-2, -1.25, -0.75, -0.25, 0, 0.25, 0.5, 1, 1.75});
    const tensor::array ours = DeepSeekV41GroupedOutput::project(o.array, down.array, w.upWeights, w.G);
    const auto ref = v41reference::groupedOutput(o.matrix, w.H, down.matrix, v41test::referenceWeights(w.up), w.G);
    ASSERT_EQ(ours.shape(), (tensor::Shape{3, static_cast<int>(w.up.rows)}));
    EXPECT_LE(relativeDifference(ours, ref), 1e-5);
    // With one group wo_a is an ordinary projection of every head.
    const auto single = coarse(57, {static_cast<int>(w.up.cols), static_cast<int>(w.H * w.D)}, {-1, -0.5, 0, 0.5, 1});
    const tensor::array one = DeepSeekV41GroupedOutput::project(o.array, single.array, w.upWeights, 1);
    EXPECT_LE(relativeDifference(
                  one, v41reference::groupedOutput(o.matrix, w.H, single.matrix, v41test::referenceWeights(w.up), 1)),
              1e-5);
}

TEST(V41GroupedOutputTest, ShapeAndGridRefusalsComeFirst) {
    const OutputWeights w;
    const int H = static_cast<int>(w.H), D = static_cast<int>(w.D);
    const tensor::array o = tensor::zeros({2, H, D});
    const std::string u = std::to_string((w.H / w.G) * w.D);
    EXPECT_EQ(
        configurationRefusal([&] { (void)DeepSeekV41GroupedOutput::project(o, w.downArray, w.upWeights, w.H + 1); }),
        "grouped output needs [tokens, heads, dimension] with heads divisible by " + std::to_string(w.H + 1) +
            "; got [2, " + std::to_string(H) + ", " + std::to_string(D) + "]");
    const tensor::array wider = tensor::zeros({static_cast<int>(w.down.rows), static_cast<int>(w.down.cols) + 1});
    EXPECT_EQ(configurationRefusal([&] { (void)DeepSeekV41GroupedOutput::project(o, wider, w.upWeights, w.G); }),
              "wo_a must be [groups * o_lora_rank, " + u + "]; got [" + std::to_string(w.down.rows) + ", " +
                  std::to_string(w.down.cols + 1) + "]");
    const tensor::array fewer = tensor::zeros({static_cast<int>(w.G), static_cast<int>(w.down.cols)});
    EXPECT_EQ(configurationRefusal([&] { (void)DeepSeekV41GroupedOutput::project(o, fewer, w.upWeights, w.G); }),
              "wo_b must take " + std::to_string(w.G) + " inputs; got " + std::to_string(w.up.cols));
    const std::int64_t in = w.up.cols;
    const BlockFP8Weights coarseGrid =
        BlockFP8Weights::copying(std::vector<std::uint8_t>(static_cast<std::size_t>(in * in), 0x38),
                                 std::vector<std::uint8_t>(1, 127), in, in, in, in);
    v41test::expectRefusal<DeepSeekV4Error, DeepSeekV4Error::UnsupportedArchitecture>(
        [&] { (void)DeepSeekV41GroupedOutput::project(o, w.downArray, coarseGrid, w.G); },
        "block-FP8 linear weights must use a 32x32 scale grid; got " + std::to_string(in) + "x" + std::to_string(in),
        "coarse grid");
}

}  // namespace
}  // namespace corvane
