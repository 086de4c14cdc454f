#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-v4/operators/DeepSeekV4CompressorPool.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace Pool = DeepSeekV4CompressorPool;

std::string poolRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

tensor::array rows(const tensor::array& a, int first, int end) {
    return tensor::slice(a, {first, 0}, {end, a.shape(1)});
}

struct PoolCase {
    const char* name;
    std::int64_t ratio;
    bool overlap;
    int sequence;
};

TEST(DeepSeekV4CompressorPoolTest, PrefillAndDecodeMatchTheReference) {
    const PoolCase cases[] = {
        {"ratio 4 overlap, 6 tokens", 4, true, 6},  {"ratio 4 overlap, 17 tokens", 4, true, 17},
        {"ratio 4 plain, 12 tokens", 4, false, 12}, {"ratio 128, 300 tokens", 128, false, 300},
        {"ratio 128, 127 tokens", 128, false, 127},
    };
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int P = 16;
        const auto values = v4test::seeded(11, {c.sequence + 9, P});
        const auto scores = v4test::seeded(12, {c.sequence + 9, P}, -3, 3);
        const auto bias = v4test::seeded(13, {static_cast<int>(c.ratio), P});
        const int total = c.sequence + 9;
        const auto ref = v4reference::compressorPool(values.matrix, scores.matrix, bias.matrix, c.ratio, c.overlap);

        const auto prefill = Pool::prefill(rows(values.array, 0, c.sequence), rows(scores.array, 0, c.sequence),
                                           bias.array, c.ratio, c.overlap);
        const int windows = static_cast<int>(c.sequence / c.ratio);
        ASSERT_EQ(prefill.compressed.shape(), (tensor::Shape{windows, c.overlap ? P / 2 : P}));
        if (windows > 0) {
            EXPECT_LE(v4test::relativeDifference(
                          v4test::hostDoubles(prefill.compressed),
                          std::vector<double>(ref.values.begin(), ref.values.begin() + windows * ref.cols)),
                      1e-5);
        }
        // Decoding the rest emits exactly the rows the whole-sequence definition gives.
        Pool::State state = prefill.state;
        int emitted = windows;
        for (int position = c.sequence; position < total; ++position) {
            const auto step =
                Pool::decode(rows(values.array, position, position + 1), rows(scores.array, position, position + 1),
                             bias.array, position, state, nullptr);
            EXPECT_EQ(step.compressed.has_value(), (position + 1) % c.ratio == 0) << position;
            if (step.compressed) {
                EXPECT_LE(v4test::relativeDifference(v4test::hostDoubles(*step.compressed), ref.row(emitted)), 1e-5)
                    << position;
                ++emitted;
            }
            state = step.state;
        }
        EXPECT_EQ(emitted, ref.rows);
    }
}

TEST(DeepSeekV4CompressorPoolTest, OverlapStateAfterSixTokens) {
    const auto values = v4test::seeded(21, {6, 8});
    const auto scores = v4test::seeded(22, {6, 8});
    const auto prefill = Pool::prefill(values.array, scores.array, tensor::zeros({4, 8}), 4, true);
    const auto stateScores = v4test::hostDoubles(prefill.state.scores);
    const auto stateValues = v4test::hostDoubles(prefill.state.values);
    ASSERT_EQ(prefill.state.values.shape(), (tensor::Shape{8, 8}));
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(stateValues[0 * 8 + c], values.matrix.at(0, c));
        EXPECT_EQ(stateValues[5 * 8 + c], values.matrix.at(5, c));
        EXPECT_EQ(stateValues[6 * 8 + c], 0.0);
        EXPECT_TRUE(std::isinf(stateScores[7 * 8 + c]) && stateScores[7 * 8 + c] < 0);
    }
}

TEST(DeepSeekV4CompressorPoolTest, Refusals) {
    const std::string prefix = "invalid DeepSeek V4 compression input: ";
    const tensor::array v = tensor::zeros({3, 8});
    const tensor::array b4 = tensor::zeros({4, 8});
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"ratio 0", [&] { Pool::prefill(v, v, b4, 0, false); }, "compression ratio must be positive"},
        {"overlap ratio 2",
         [&] {
             Pool::prefill(v, v, tensor::zeros({2, 8}), 2, true);
         },
         "overlapping compression is defined only for ratio 4"},
        {"shape mismatch",
         [&] {
             Pool::prefill(v, tensor::zeros({3, 6}), b4, 4, false);
         },
         "values and scores must be matching nonempty [sequence, projectedDimension] arrays"},
        {"no rows",
         [&] {
             Pool::prefill(tensor::zeros({0, 8}), tensor::zeros({0, 8}), b4, 4, false);
         },
         "values and scores must be matching nonempty [sequence, projectedDimension] arrays"},
        {"odd overlap width",
         [&] {
             Pool::prefill(tensor::zeros({3, 7}), tensor::zeros({3, 7}), tensor::zeros({4, 7}), 4, true);
         },
         "overlap projection width must contain two equal halves"},
        {"bias shape",
         [&] {
             Pool::prefill(v, v, tensor::zeros({4, 6}), 4, false);
         },
         "positional bias must be [4, 8]"},
        {"zero width",
         [&] {
             Pool::prefill(tensor::zeros({3, 0}), tensor::zeros({3, 0}), tensor::zeros({4, 0}), 4, false);
         },
         "positional bias must be [4, 0]"},
        {"decode at 0",
         [&] {
             Pool::decode(tensor::zeros({1, 8}), tensor::zeros({1, 8}), b4, 0, Pool::prefill(v, v, b4, 4, false).state,
                          nullptr);
         },
         "decode start position must be positive; use prefill at position zero"},
        {"decode two rows",
         [&] {
             Pool::decode(tensor::zeros({2, 8}), tensor::zeros({2, 8}), b4, 3, Pool::prefill(v, v, b4, 4, false).state,
                          nullptr);
         },
         "decode accepts one row matching the compressor state"},
        {"position at the Int maximum",
         [&] {
             Pool::decode(tensor::zeros({1, 8}), tensor::zeros({1, 8}), b4, std::numeric_limits<std::int64_t>::max(),
                          Pool::prefill(v, v, b4, 4, false).state, nullptr);
         },
         "decode position overflows Int"},
        {"inconsistent state",
         [&] {
             auto state = Pool::prefill(v, v, b4, 4, false).state;
             state.scores = tensor::zeros({3, 8});
             Pool::decode(tensor::zeros({1, 8}), tensor::zeros({1, 8}), b4, 3, state, nullptr);
         },
         "compressor state geometry is inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(poolRefusal(c.call), prefix + c.message);
    }
}

TEST(DeepSeekV4SlidingWindowTest, SeedPlacesPositionPInSlotPModW) {
    // Row p holds the value p.
    std::vector<float> values;
    for (int p = 0; p < 7; ++p) values.push_back(static_cast<float>(p));
    const tensor::array rowsOf7(values.data(), {7, 1}, tensor::float32);
    EXPECT_EQ(v4test::hostDoubles(slidingWindowSeed(rowsOf7, 4)), (std::vector<double>{4, 5, 6, 3}));
    EXPECT_EQ(v4test::hostDoubles(slidingWindowSeed(rows(rowsOf7, 0, 4), 4)), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(v4test::hostDoubles(slidingWindowSeed(rows(rowsOf7, 0, 2), 4)), (std::vector<double>{0, 1, 0, 0}));
    EXPECT_EQ(v4test::hostDoubles(slidingWindowAppend(rowsOf7, 0, tensor::full({1, 1}, tensor::array(9.0f)))),
              (std::vector<double>{9, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(v4test::hostDoubles(slidingWindowAppend(rowsOf7, 6, tensor::full({1, 1}, tensor::array(9.0f)))),
              (std::vector<double>{0, 1, 2, 3, 4, 5, 9}));
}

}  // namespace
}  // namespace corvane
