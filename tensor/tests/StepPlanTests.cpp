/*
 * Checks that a stage, a function from input arrays to output arrays, gives the same results when
 * replayed from a recorded plan as when evaluated normally. Some tests go through StepPlans, which
 * keeps plans under a name and picks one for the inputs it gets; others drive one StepPlan with a
 * StepArena to control which run records, lays out or replays. Results are often compared as bit
 * patterns. Because equal results cannot show which path produced them, the tests also read
 * counters for plans, fallbacks, allocations and replayed operations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tensor/compile/Compile.hpp"
#include "tensor/core/Activity.hpp"
#include "tensor/fast/FastOps.hpp"
#include "tensor/parallel/PoolWalk.hpp"
#include "tensor/parallel/ThreadPool.hpp"
#include "tensor/step/StepPlans.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::float_bits;
using testing::values;

// A layer-like stage: norms, products, views (reshape, transpose, slice), a reduction, a softmax
// and a concatenation, over a row, a weight and a carried state.
std::vector<array> layerStage(const std::vector<array>& in) {
    const array& x = in[0];      // [1, 16]
    const array& w = in[1];      // [32, 16]
    const array& state = in[2];  // [4, 8]
    const array x32 = astype(x, float32);
    // The mean keeps its axis, so inverse has shape [1, 1] and broadcasts over the 16 columns. The
    // small constant keeps an all-zero row from dividing by zero.
    const array inverse = rsqrt(add(mean(multiply(x32, x32), -1, true), array(1e-5f, float32)));
    const array normed = multiply(x32, inverse);
    const array projected = matmul(normed, transpose(w));                                      // [1, 32]
    const array heads = transpose(reshape(projected, {4, 8}), {1, 0});                         // [8, 4]
    // Both factors are [8, 4], so summing over axis 0 leaves one score for each of the 4 state
    // rows.
    const array scores = softmax(sum(multiply(heads, transpose(state)), 0, false), -1, true);  // [4]
    // expand_dims turns the scores into [4, 1], adding one score to a whole row of the [4, 8]
    // state.
    const array updated = add(multiply(state, array(0.5f, float32)), expand_dims(scores, 1));
    const array tail = slice(projected, {0, 16}, {1, 32});
    // The slice supplies 16 columns and the reshaped state 32, so joined is [1, 48]. The updated
    // state is both an output and an input of this join, so its buffer is still needed after the
    // stage ends.
    const array joined = concatenate({tail, reshape(updated, {1, 32})}, 1);
    return {joined, updated, sigmoid(tail)};
}

// Shapes and dtypes are the same for every seed and only values change, so runs with different
// seeds can share a plan. The weight is returned as an unevaluated cast to bfloat16; a test that
// counts work must evaluate the inputs beforehand. The weight uses seed + 1 because a factor of 0
// would make all its elements cos(0) = 1.
std::vector<array> stageInputs(int seed) {
    std::vector<float> x(16), w(32 * 16), s(32);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3f * static_cast<float>(i + seed));
    for (size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.07f * static_cast<float>(i * (seed + 1)));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.1f * static_cast<float>((i * 7 + seed) % 11);
    return {array(x.data(), {1, 16}), astype(array(w.data(), {32, 16}), bfloat16), array(s.data(), {4, 8})};
}

TEST(StepPlan, ReplaysGiveTheBitsOfAnOrdinaryEvaluation) {
    StepPlans plans;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        const std::vector<array> inputs = stageInputs(run);
        // The reference is computed from the same input arrays in each run, so a plan that kept
        // values from an earlier run would differ from it.
        std::vector<array> expected = layerStage(inputs);
        eval(expected);
        const std::vector<array> replayed = plans.run("layer", layerStage, inputs);
        ASSERT_EQ(replayed.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(replayed[i].shape(), expected[i].shape());
            EXPECT_EQ(float_bits(replayed[i]), float_bits(expected[i])) << "output " << i;
        }
    }
    // One plan for four runs and no fallback show that the later runs really used the recorded
    // plan. Without these counts the test would also pass if each run were evaluated the ordinary
    // way.
    EXPECT_EQ(plans.planCount(), 1u);
    EXPECT_EQ(plans.fallbackCount(), 0u);
    EXPECT_GT(plans.arenaBytes(), 0u);
}

// A stage whose products are split over the pool replays on a walk of the pool's threads (from its
// second replay on) and still gives the bits of an ordinary evaluation.
TEST(StepPlan, ReplaysOnAWalkOfThePoolGiveTheSameBits) {
    const auto stage = [](const std::vector<array>& in) {
        const array h = matmul(in[0], transpose(in[1]));         // [1, 2048]: rows split over the pool
        const array g = matmul(multiply(h, sigmoid(h)), in[2]);  // [1, 512]
        return std::vector<array>{add(g, array(1.0f, float32))};
    };
    const auto inputs = [](int seed) {
        std::vector<float> x(512), w(2048 * 512), v(2048 * 512);
        for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.11f * static_cast<float>(i + seed));
        for (size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.003f * static_cast<float>(i % 9973 + seed));
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.01f * std::sin(0.007f * static_cast<float>(i % 7919));
        std::vector<array> in{array(x.data(), {1, 512}), astype(array(w.data(), {2048, 512}), bfloat16),
                              array(v.data(), {2048, 512})};
        eval(in);
        return in;
    };
    StepPlans plans;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        const std::vector<array> in = inputs(run);
        std::vector<array> expected = stage(in);
        eval(expected);
        // Read after the ordinary evaluation, which may post loops of its own, so that the
        // increase below belongs to plans.run() alone.
        const uint64_t loopsBefore = detail::parallel_loops_posted();
        const std::vector<array> replayed = plans.run("walked", stage, in);
        // Run 0 is left out because it is the recording run, and with a single thread there is
        // nobody to share a loop with.
        if (run > 0 && parallel_thread_count() > 1) {
            EXPECT_GT(detail::parallel_loops_posted(), loopsBefore);
        }
        EXPECT_EQ(float_bits(replayed[0]), float_bits(expected[0]));
    }
    EXPECT_EQ(plans.fallbackCount(), 0u);
}

TEST(StepPlan, AReplayAllocatesOnlyTheStagesOutputs) {
    // Constructing the plan does not lay it out by itself here: the first run below comes before
    // laidOut() is checked, and the second makes the arena. Only the third run is measured.
    StepPlan plan(layerStage, stageInputs(0));
    StepArena arena;
    (void)plan.run(stageInputs(0), arena);
    ASSERT_TRUE(plan.laidOut());
    EXPECT_GT(plan.placedBufferCount(), 3u);
    const std::vector<array> inputs = stageInputs(1);
    // Evaluating first keeps the weight's cast out of the counts taken below.
    eval(inputs);
    (void)plan.run(inputs, arena);  // the arena is made here
    const ActivityCounts before = activity_counts();
    const std::vector<array> outputs = plan.run(inputs, arena);
    const ActivityCounts spent = activity_counts().since(before);
    // Intermediate results live in the arena, so only buffers that have no place there are
    // allocated, at most one for each output.
    EXPECT_EQ(spent.bufferAllocations, plan.unplacedBufferCount());
    EXPECT_LE(spent.bufferAllocations, outputs.size());
    EXPECT_EQ(spent.replays, 1u);
    // Replayed work has its own counters; the ordinary operation and evaluation counts must stay
    // at zero, or part of the stage was evaluated outside the replay.
    EXPECT_EQ(spent.replayedOperations, plan.operationCount());
    EXPECT_EQ(spent.operations, 0u);
    EXPECT_EQ(spent.evaluations, 0u);
}

TEST(StepPlan, OutputsOutliveLaterReplays) {
    StepPlans plans;
    const std::vector<array> first = plans.run("layer", layerStage, stageInputs(1));
    // The bits are copied out before the later runs. If an output lay in memory that replays
    // reuse, one of the three following runs, which have other inputs, would overwrite it.
    const std::vector<uint32_t> kept = float_bits(first[0]);
    for (int run = 2; run < 5; ++run) (void)plans.run("layer", layerStage, stageInputs(run));
    EXPECT_EQ(float_bits(first[0]), kept);
}

TEST(StepPlan, BuffersThatAreNeverAliveTogetherShareTheirPlace) {
    // A chain of 40 same-sized steps: only a few buffers are alive at once.
    const auto chain = [](const std::vector<array>& in) {
        array x = in[0];
        // Each round makes two results, so the chain has 80, and each is needed only by the step
        // after it.
        for (int i = 0; i < 40; ++i) x = add(multiply(x, array(1.0001f, float32)), array(0.5f, float32));
        return std::vector<array>{x};
    };
    const array input = ones({256});
    StepPlan plan(chain, {input});
    StepArena arena;
    const std::vector<array> expected = plan.run({input}, arena);
    const std::vector<array> replayed = plan.run({input}, arena);
    EXPECT_EQ(float_bits(replayed[0]), float_bits(expected[0]));
    // Seventy buffers with places of their own would take 70 * 256 * 4 = 71680 bytes. The limit
    // below is four buffers, or 4096 bytes, so places must be reused as soon as their contents are
    // dead.
    EXPECT_GE(plan.placedBufferCount(), 70u);
    EXPECT_LE(plan.arenaBytes(), 4 * 256 * sizeof(float));
}

TEST(StepPlan, AStageMayReturnItsInputsAndViewsOfThem) {
    const auto passing = [](const std::vector<array>& in) {
        // The outputs are the input itself, a view of it and a newly computed array. The first two
        // must refer to the current run's input and not to the one present at recording.
        return std::vector<array>{in[0], reshape(in[0], {4, 2}), add(in[0], in[0])};
    };
    StepPlans plans;
    for (int run = 0; run < 3; ++run) {
        // The last element carries the run number, so an output left over from an earlier run
        // shows up: the doubled value must be 0, 2, then 4.
        const array x = array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, static_cast<float>(run)});
        const std::vector<array> out = plans.run("pass", passing, {x});
        EXPECT_EQ(values(out[0]), values(x));
        EXPECT_EQ(out[1].shape(), (Shape{4, 2}));
        EXPECT_EQ(values(out[1]), values(x));
        EXPECT_EQ(values(out[2])[7], 2.0 * run);
    }
}

TEST(StepPlan, InputsOfOtherLayoutsGetAPlanOfTheirOwn) {
    const auto stage = [](const std::vector<array>& in) {
        return std::vector<array>{add(contiguous(in[0]), array(1.0f, float32))};
    };
    StepPlans plans;
    const array dense = reshape(arange(0.0, 12.0, 1.0, float32), {3, 4});
    // Same shape and dtype as dense, but with strides (1,3) instead of (4,1), so only the layout
    // tells the two inputs apart.
    const array transposed = transpose(reshape(arange(0.0, 12.0, 1.0, float32), {4, 3}));
    eval({dense, transposed});
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(values(plans.run("stage", stage, {dense})[0])[5], 6.0);
        // Element 1 of the transposed array is row 1, column 0 of the (4,3) source, which is 3, so
        // the stage returns 4. Reading in storage order would give 2.
        EXPECT_EQ(values(plans.run("stage", stage, {transposed})[0])[1], 4.0);
    }
    // The runs alternate between both layouts, so a count of 2 also shows that switching back does
    // not record again.
    EXPECT_EQ(plans.planCount(), 2u);
    EXPECT_EQ(plans.fallbackCount(), 0u);
}

TEST(StepPlan, AKernelThatStoresAnOutputOtherwiseFallsBackToAnOrdinaryEvaluation) {
    // Recorded with a dense input (contiguous() is a view of it), replayed with a transposed one of
    // the same shape (contiguous() copies): the layout no longer holds, so the run is evaluated
    // the ordinary way and the next run lays the plan out again.
    const auto stage = [](const std::vector<array>& in) {
        return std::vector<array>{multiply(contiguous(in[0]), array(2.0f, float32))};
    };
    const array dense = reshape(arange(0.0, 12.0, 1.0, float32), {3, 4});
    const array transposed = transpose(reshape(arange(0.0, 12.0, 1.0, float32), {4, 3}));
    eval({dense, transposed});
    StepPlan plan(stage, {dense});
    StepArena arena;
    (void)plan.run({dense}, arena);
    // Logical elements 1 and 4 of the transposed input are 3 and 1, so doubling gives 6 and 2. In
    // storage order they would be 2 and 8.
    EXPECT_EQ(values(plan.run({transposed}, arena)[0])[1], 6.0);
    EXPECT_EQ(plan.fallbackCount(), 1u);
    EXPECT_EQ(values(plan.run({transposed}, arena)[0])[4], 2.0);
    EXPECT_EQ(values(plan.run({transposed}, arena)[0])[4], 2.0);
    // The count is still 1 after two more runs, so the new layout was accepted after a single
    // fallback.
    EXPECT_EQ(plan.fallbackCount(), 1u);
}

// A replay sets the outputs of view nodes (reshape, transpose, slices, splits, broadcasts, axis
// changes) directly, as the first run made them: each view must start where its input lies in
// this run (here a different row of one matrix each time, same strides), chains of views must
// compose, and a view may be a stage output.
TEST(StepPlan, ViewsFollowWhereTheirInputsLieAtEachReplay) {
    const auto stage = [](const std::vector<array>& in) {
        // Element (i, j) of square is input element 4 * j + i, so corner, which begins at (1, 1),
        // starts 5 floats into the row.
        const array square = transpose(reshape(in[0], {4, 4}), {1, 0});         // [4, 4], strided
        const array corner = slice(square, {1, 1}, {3, 4});                     // [2, 3]
        const std::vector<array> halves = split(reshape(in[0], {2, 8}), 2, 1);  // two [2, 4]
        // The slice is [1, 3], gains a leading axis to become [1, 1, 3], and is spread over two
        // blocks with stride 0; squeezing axis 1 later gives [2, 3] to match corner.
        const array spread = broadcast_to(expand_dims(slice(in[0], {0, 2}, {1, 5}), 0), {2, 1, 3});
        const array mixed = add(multiply(corner, squeeze(spread, {1})), in[1]);
        return std::vector<array>{mixed, corner, multiply(halves[1], halves[0]), spread};
    };
    std::vector<float> rows(8 * 16);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.37f * static_cast<float>(i)) + 1.5f;
    const array matrix(rows.data(), {8, 16});
    const array bias = array({0.25f, -1.0f, 2.0f});
    StepPlans plans;
    for (int row : {0, 5, 2, 7, 3}) {
        SCOPED_TRACE(row);
        // Row r begins 16 * r floats into the matrix, so for row 5 corner starts at float 80 + 5 =
        // 85. An offset repeated from the first run, row 0, would read the wrong row.
        const array input = slice(matrix, {row, 0}, {row + 1, 16});
        eval({input});
        std::vector<array> expected = stage({input, bias});
        eval(expected);
        const std::vector<array> replayed = plans.run("views", stage, {input, bias});
        ASSERT_EQ(replayed.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(replayed[i].shape(), expected[i].shape()) << "output " << i;
            EXPECT_EQ(float_bits(replayed[i]), float_bits(expected[i])) << "output " << i;
        }
    }
    EXPECT_EQ(plans.planCount(), 1u);
    EXPECT_EQ(plans.fallbackCount(), 0u);
}

// A plan run directly with an input of another layout than it was recorded with: a reshape that
// was a view of the dense input must copy the transposed one, so its kernel runs (a view set as
// recorded would read the values in storage order).
TEST(StepPlan, AViewRecordedOverOneLayoutRunsItsKernelForAnother) {
    const auto stage = [](const std::vector<array>& in) {
        return std::vector<array>{multiply(reshape(in[0], {12}), array(2.0f, float32))};
    };
    const array dense = reshape(arange(0.0, 12.0, 1.0, float32), {3, 4});
    const array transposed = transpose(reshape(arange(0.0, 12.0, 1.0, float32), {4, 3}));
    eval({dense, transposed});
    StepPlan plan(stage, {dense});
    StepArena arena;
    (void)plan.run({dense}, arena);
    EXPECT_EQ(values(plan.run({dense}, arena)[0])[1], 2.0);
    // Two runs with the changed layout cover both the switch and the run after it. The dense call
    // after the loop checks that the plan can go back.
    for (int run = 0; run < 2; ++run) {
        const std::vector<double> doubled = values(plan.run({transposed}, arena)[0]);
        EXPECT_EQ(doubled[1], 6.0);
        EXPECT_EQ(doubled[4], 2.0);
    }
    EXPECT_EQ(values(plan.run({dense}, arena)[0])[1], 2.0);
}

TEST(StepPlan, WrappedInputsAreReleasedWhenTheCallerDropsThem) {
    StepPlans plans;
    for (int run = 0; run < 3; ++run) {
        auto* memory = new float[16];
        std::iota(memory, memory + 16, 0.0f);
        // Declared outside the inner block, because the deleter writes to it while that block's
        // arrays are being destroyed.
        int released = 0;
        {
            const array wrapped(memory, {1, 16}, float32, [&released](void* p) {
                delete[] static_cast<float*>(p);
                ++released;
            });
            std::vector<array> inputs = stageInputs(run);
            // Only the first input wraps caller memory; the other two come from stageInputs() as
            // usual.
            inputs[0] = wrapped;
            (void)plans.run("layer", layerStage, inputs);
            EXPECT_EQ(released, 0);
        }
        // Closing the block drops the last references the caller holds. A reference kept by the
        // plan for its next replay would leave the count at 0, and a second release would make it
        // 2.
        EXPECT_EQ(released, 1) << "run " << run;
    }
}

TEST(StepPlan, AKernelErrorLeavesThePlanUsable) {
    // The indices are data and not part of the shape, so a bad index is found only when the kernel
    // runs.
    const auto stage = [](const std::vector<array>& in) { return std::vector<array>{take(in[0], in[1], 0)}; };
    const array table = array({10.0f, 20.0f, 30.0f});
    StepPlan plan(stage, {table, array({0, 2})});
    StepArena arena;
    EXPECT_EQ(values(plan.run({table, array({0, 2})}, arena)[0]), (std::vector<double>{10.0, 30.0}));
    EXPECT_EQ(values(plan.run({table, array({2, 1})}, arena)[0]), (std::vector<double>{30.0, 20.0}));
    // Index 7 lies outside the three-element table and fails in the middle of a replay. The next
    // call uses the same plan and arena and must give correct values again.
    EXPECT_THROW((void)plan.run({table, array({0, 7})}, arena), std::exception);
    EXPECT_EQ(values(plan.run({table, array({1, 1})}, arena)[0]), (std::vector<double>{20.0, 20.0}));
}

}  // namespace
}  // namespace tensor
