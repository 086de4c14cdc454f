// Replayed stages whose element-wise runs are fused give the bits of an ordinary evaluation: every
// intermediate rounded to its own dtype, broadcast and strided operands read in the output's order,
// and values that something else reads kept out of a group.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tensor/step/ElementwiseFusion.hpp"
#include "tensor/step/StepPlan.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::float_bits;

// Values spread over a few octaves and both signs, so that a rounding skipped anywhere changes
// some outputs.
array filled(const Shape& shape, Dtype dtype, int seed) {
    size_t count = 1;
    for (const int64_t extent : shape) count *= static_cast<size_t>(extent);
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(i * 7 + static_cast<size_t>(seed) * 13);
        v[i] = std::sin(0.37f * x) * (1.0f + 0.01f * static_cast<float>(i % 97)) + 0.003f * static_cast<float>(seed);
    }
    array a = astype(array(v.data(), shape), dtype);
    a.eval();
    return a;
}

struct FusionCase {
    const char* name;
    std::function<std::vector<array>(const std::vector<array>&)> stage;
    std::function<std::vector<array>(int seed)> inputs;
    size_t fused;  // operations a replay runs inside another's pass
};

std::vector<FusionCase> fusionCases() {
    const Shape row{3, 1500};
    const auto three = [row](Dtype dtype) {
        return [row, dtype](int seed) {
            return std::vector<array>{filled(row, dtype, seed), filled(row, dtype, seed + 1),
                                      filled(row, dtype, seed + 2)};
        };
    };
    // (x + b) * c, then a gate and a residual add: four operations in one pass.
    const auto gateChain = [](const std::vector<array>& in) {
        const array mixed = multiply(add(in[0], in[1]), in[2]);
        return std::vector<array>{add(multiply(mixed, sigmoid(mixed)), in[0])};
    };
    return {
        {"float32 chain", gateChain, three(float32), 4},
        {"bfloat16 chain, each step rounded", gateChain, three(bfloat16), 4},
        {"float16 chain, each step rounded", gateChain, three(float16), 4},
        {"casts around a float32 product",
         [](const std::vector<array>& in) {
             const array wide = multiply(astype(in[0], float32), astype(in[1], float32));
             return std::vector<array>{add(astype(exp(wide), bfloat16), in[2])};
         },
         three(bfloat16), 5},
        {"broadcast row and scalar",
         [](const std::vector<array>& in) {
             const array shifted = add(in[0], in[1]);  // [3, 1500] + [1500]
             return std::vector<array>{divide(square(shifted), array(3.0f, float32))};
         },
         [row](int seed) {
             return std::vector<array>{filled(row, float32, seed), filled({1500}, float32, seed + 1)};
         },
         2},
        {"transposed and sliced operands",
         [](const std::vector<array>& in) {
             const array t = transpose(in[0]);                 // [1500, 3] of a [3, 1500]
             const array s = slice(in[1], {0, 1}, {1500, 4});  // [1500, 3] of a [1500, 5]
             return std::vector<array>{maximum(multiply(t, s), negative(s))};
         },
         [](int seed) {
             return std::vector<array>{filled({3, 1500}, bfloat16, seed), filled({1500, 5}, bfloat16, seed + 1)};
         },
         2},
        {"a middle value another node reads stays out of the group",
         [](const std::vector<array>& in) {
             const array mixed = add(in[0], in[1]);             // also summed below: stored
             const array gated = multiply(tanh(mixed), in[2]);  // tanh joins the multiply
             return std::vector<array>{add(gated, sum(mixed, -1, true))};
         },
         three(bfloat16), 2},
        {"a middle value that is a stage output stays out of the group",
         [](const std::vector<array>& in) {
             const array mixed = add(in[0], in[1]);
             return std::vector<array>{mixed, exp(multiply(mixed, in[2]))};
         },
         three(bfloat16), 1},
        {"large enough to split over the pool",
         [](const std::vector<array>& in) { return std::vector<array>{sigmoid(multiply(add(in[0], in[1]), in[0]))}; },
         [](int seed) {
             return std::vector<array>{filled({300000}, bfloat16, seed), filled({300000}, bfloat16, seed + 1)};
         },
         2},
    };
}

TEST(ElementwiseFusion, FusedReplaysGiveTheBitsOfAnOrdinaryEvaluation) {
    for (const FusionCase& c : fusionCases()) {
        SCOPED_TRACE(c.name);
        StepPlan plan(c.stage, c.inputs(0));
        StepArena arena;
        for (int run = 0; run < 3; ++run) {
            const std::vector<array> inputs = c.inputs(run);
            std::vector<array> expected = c.stage(inputs);
            eval(expected);
            const std::vector<array> replayed = plan.run(inputs, arena);
            ASSERT_EQ(replayed.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(replayed[i].dtype(), expected[i].dtype());
                EXPECT_EQ(float_bits(replayed[i]), float_bits(expected[i])) << "run " << run << " output " << i;
            }
        }
        EXPECT_EQ(plan.fusedOperationCount(), c.fused);
        EXPECT_EQ(plan.fallbackCount(), 0u);
    }
}

// An operand that only a group's first member reads must keep its place until the group's pass
// (at its last member), though in node order its last reader comes before a buffer of its size is
// laid out: that buffer must not take its place.
TEST(ElementwiseFusion, OperandsOfAGroupOutliveItsEarlierMembers) {
    const auto stage = [](const std::vector<array>& in) {
        const array early = softmax(in[0], -1, true);  // read by `first` only
        const array first = multiply(early, in[1]);
        const array other = softmax(in[1], -1, true);  // laid out after `first`, `early`'s size
        return std::vector<array>{add(first, other)};
    };
    const auto inputs = [](int seed) {
        return std::vector<array>{filled({4, 256}, float32, seed), filled({4, 256}, float32, seed + 5)};
    };
    StepPlan plan(stage, inputs(0));
    StepArena arena;
    for (int run = 0; run < 3; ++run) {
        std::vector<array> expected = stage(inputs(run));
        eval(expected);
        const std::vector<array> replayed = plan.run(inputs(run), arena);
        EXPECT_EQ(float_bits(replayed[0]), float_bits(expected[0])) << run;
    }
    EXPECT_EQ(plan.fusedOperationCount(), 1u);
}

}  // namespace
}  // namespace tensor
