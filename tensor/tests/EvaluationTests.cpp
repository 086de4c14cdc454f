/*
 * Exercises when and where lazy arrays are computed: eval and async_eval, several threads, several
 * streams, and kernels that fail. The tests build a graph first, then schedule or evaluate it, and
 * read values only after that. Work that could hang runs through a helper with a time limit. The
 * closing tests look at evaluation being refused during tracing or for placeholders, at the
 * structure of a built graph, and at random number ranges.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::values;

// A primitive whose kernel always fails.
class Failing : public UnaryPrimitive {
public:
    using UnaryPrimitive::UnaryPrimitive;
    const char* name() const override { return "Failing"; }
    void eval(const std::vector<array>&, array&) override { throw std::runtime_error("kernel failed"); }
};

TEST(Evaluation, KernelErrorReachesWaiterAndDependants) {
    // Builds the node directly from shape, dtype, primitive and inputs, because no public
    // operation uses the failing kernel.
    array bad(Shape{2}, float32, std::make_shared<Failing>(default_stream(default_device())), {zeros({2})});
    array dependant = bad * 2.0f;
    // The failure must not escape from scheduling; it is reported by the eval that waits for the
    // result.
    async_eval(dependant);
    try {
        eval(dependant);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kernel failed");
    }
    EXPECT_EQ(bad.status(), ArrayStatus::failed);
    // The failure stays with the array, so a later read throws again instead of returning
    // unwritten data.
    EXPECT_THROW(bad.item<float>(), std::runtime_error);
}

TEST(Evaluation, ConcurrentEvalOfSharedGraph) {
    array shared = zeros({256});
    // These 20 additions are left unevaluated, so the four threads below all meet the same pending
    // graph.
    for (int i = 0; i < 20; ++i) shared = shared + 1.0f;
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            array mine = shared * static_cast<float>(t);
            eval(mine);
            if (values(mine)[255] == 20.0 * t) correct.fetch_add(1);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(correct.load(), 4);
}

// Whether `work` finishes within a generous time (a stream left claimed or a lost wake-up
// shows as a hang, reported here as a failure instead).
template <typename Work>
bool finishesInTime(Work work) {
    // The task stores an exception from the work in its future; thrown directly on a plain thread
    // it would end the process.
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (finished) {
        runner.join();
        // Rethrows on the caller's thread whatever the work threw.
        done.get();
    } else {
        // A thread that hangs cannot be joined, and destroying it while still joinable would call
        // std::terminate.
        runner.detach();
    }
    return finished;
}

TEST(Evaluation, FailureOnTheEvaluatingThreadLeavesTheStreamUsable) {
    ASSERT_TRUE(finishesInTime([] {
        array bad(Shape{2}, float32, std::make_shared<Failing>(default_stream(default_device())), {zeros({2})});
        // Here eval comes with no async_eval before it, unlike the earlier failure test.
        EXPECT_THROW(eval(bad * 2.0f), std::runtime_error);
        array later = zeros({4}) + 1.0f;
        async_eval(later);  // runs on the stream's worker: the stream must not stay claimed
        eval(later * 3.0f);
        EXPECT_EQ(values(later * 3.0f), (std::vector<double>{3, 3, 3, 3}));
    }));
}

TEST(Evaluation, EvalAndAsyncEvalFromManyThreadsOnSharedStreams) {
    const Stream other = new_stream(Device{Device::cpu});
    ASSERT_TRUE(finishesInTime([&] {
        std::vector<std::thread> threads;
        std::atomic<int> correct{0};
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 50; ++round) {
                    // A chain on the other stream, scheduled but not awaited, feeding one on
                    // the default stream that the thread evaluates; then a purely local one.
                    array a = zeros({64});
                    for (int i = 0; i < 5; ++i) a = add(a, 1.0f, other);
                    // Even rounds schedule the chain ahead; odd rounds leave it for eval(b) to
                    // start, so both ways across the two streams are mixed.
                    if (round % 2 == 0) async_eval(a);
                    array b = multiply(a, static_cast<float>(t));
                    eval(b);
                    array c = full({8}, static_cast<float>(round), float32) + 1.0f;
                    if (round % 3 == 0) async_eval(c);
                    eval(c);
                    // The chain adds 1 five times, so b holds 5 * t and c holds round + 1.
                    // Counting in an atomic leaves one check after all threads have joined.
                    if (values(b)[63] == 5.0 * t && values(c)[7] == round + 1.0) correct.fetch_add(1);
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(correct.load(), 6 * 50);
    }));
}

TEST(Evaluation, AsyncEvalReturnsAndLaterUseWaits) {
    array x = random::uniform({512, 512});
    array y = matmul(x, x);
    async_eval(y);
    array z = sum(y) + 1.0f;  // built while y may still be running
    eval(z);
    // z depends on y, so once z has been evaluated y must be finished as well.
    EXPECT_TRUE(y.is_available());
    EXPECT_GT(z.item<float>(), 1.0f);
}

TEST(Evaluation, StreamsOrderAcrossEachOther) {
    const Stream other = new_stream(Device{Device::cpu});
    EXPECT_NE(other.index, default_stream(default_device()).index);
    array a = zeros({1000});
    for (int i = 0; i < 10; ++i) a = add(a, 1.0f, other);
    array b = multiply(a, 3.0f);  // default stream, waits for the other stream's result
    // a is scheduled after b was built on top of it, so eval(b) has to wait for work already
    // queued on the other stream.
    async_eval(a);
    eval(b);
    EXPECT_EQ(values(b)[999], 30.0);
    StreamContext scope(other);
    EXPECT_EQ(default_stream(default_device()), other);
}

TEST(Evaluation, EvalDuringTracingFails) {
    detail::TracingScope tracing;
    try {
        // The scope object above lives until the end of the test, so it is still active when eval
        // is called.
        eval(zeros({1}));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "[eval] Attempting to eval an array during function transformations like compile or vmap is not "
                     "allowed.");
    }
}

TEST(Evaluation, PlaceholdersCannotBeEvaluatedAndGraphIsWalkable) {
    // A null primitive with no inputs makes a placeholder: it has a shape and dtype but nothing
    // that could compute it.
    array input(Shape{2, 3}, float32, nullptr, {});
    EXPECT_TRUE(input.is_placeholder());
    array out = sum(input * 2.0f, 1);
    EXPECT_THROW(eval(out), std::invalid_argument);
    // Squeeze(Reduce(Multiply(input, Broadcast(constant))))
    ASSERT_TRUE(out.has_primitive());
    EXPECT_STREQ(out.primitive().name(), "Squeeze");
    const array& reduce = out.inputs()[0];
    EXPECT_STREQ(reduce.primitive().name(), "Reduce");
    EXPECT_EQ(reduce.primitive().description(), "Sum");
    // The integers are stored low byte first: four bytes, then eight, then four, 16 in total.
    const std::vector<uint8_t> params = reduce.primitive().parameter_bytes();
    // i32 kind 2, u64 count 1, i32 axis 1.
    EXPECT_EQ(params, (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    const array& product = reduce.inputs()[0];
    EXPECT_STREQ(product.primitive().name(), "Multiply");
    // Comparing ids shows that the graph refers to the very same input node.
    EXPECT_EQ(product.inputs()[0].id(), input.id());
    EXPECT_STREQ(product.inputs()[1].primitive().name(), "Broadcast");
}

TEST(Evaluation, RandomUniformRange) {
    array key = random::key(42);
    array u = random::uniform(array(-2.0f), array(3.0f), {10000}, float32, key);
    const std::vector<double> v = values(u);
    // The starting bounds lie far outside the range, so the first value replaces both.
    double lo = 1e9, hi = -1e9, total = 0;
    for (double x : v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        total += x;
    }
    EXPECT_GE(lo, -2.0);
    EXPECT_LT(hi, 3.0);
    // The middle of [-2, 3) is 0.5. The mean of 10000 draws has a standard error of about 0.014,
    // so 0.1 leaves wide room.
    EXPECT_NEAR(total / 10000.0, 0.5, 0.1);
    // Same key, same values; bfloat16 stays below its upper bound.
    EXPECT_EQ(values(random::uniform(array(-2.0f), array(3.0f), {10000}, float32, key)), v);
    // The largest bfloat16 below 1 is 0.99609375; a float32 draw closer to 1 than to that would
    // round up to the excluded bound.
    EXPECT_LT(values(max(random::uniform({4096}, bfloat16)))[0], 1.0);
}

}  // namespace
}  // namespace tensor
