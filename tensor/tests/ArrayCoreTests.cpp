/*
 * Checks that operations stay unevaluated until a value is read or evaluation is requested, and
 * that wrapped caller memory is released once. The wrapping test compares the allocator's active
 * byte count and depends on a worker thread, so it synchronizes first and polls afterwards. The
 * other tests need no such order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::values;

TEST(ArrayCore, LazyAddBroadcastsAndEvaluates) {
    array a({1.0f, 2.0f, 3.0f});
    array b(std::initializer_list<float>{10.0f, 20.0f, 30.0f, 40.0f, 50.0f, 60.0f}, Shape{2, 3});
    array c = a + b;
    EXPECT_EQ(c.shape(), (Shape{2, 3}));
    EXPECT_EQ(c.dtype(), float32);
    EXPECT_FALSE(c.is_available());
    // `a` is repeated for both rows: 1+10=11 starts the first, 1+40=41 the second.
    EXPECT_EQ(values(c), (std::vector<double>{11, 22, 33, 41, 52, 63}));
}

TEST(ArrayCore, ItemEvaluatesAndConverts) {
    array x = array(3) * array(4.5f);
    EXPECT_EQ(x.dtype(), float32);
    EXPECT_FLOAT_EQ(x.item<float>(), 13.5f);
}

TEST(ArrayCore, ReadingUnevaluatedDataFails) {
    array x = array({1.0f}) + 1.0f;
    // `data` does not evaluate by itself, unlike `item` in the test above.
    EXPECT_THROW(x.data<float>(), std::logic_error);
}

TEST(ArrayCore, WrappedMemoryReleasedOnceAfterLastUseOnWorker) {
    std::vector<float> storage = {1, 2, 3, 4};
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> releasingThread{};
    synchronize();  // earlier tests' buffers may still be on their way out
    const size_t activeBefore = get_active_memory();
    std::optional<array> y;
    {
        array x(storage.data(), Shape{4}, float32, [&](void* p) {
            EXPECT_EQ(p, storage.data());
            // Stored before the count rises, so the thread id is set once the polling loop sees 1.
            releasingThread = std::this_thread::get_id();
            calls.fetch_add(1);
        });
        EXPECT_EQ(get_active_memory(), activeBefore + 16);
        y = x * 2.0f;
    }
    EXPECT_EQ(calls.load(), 0);  // the graph still refers to x
    eval(*y);
    // The node detached its inputs on the stream's worker after running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // `eval` may return before the worker drops `x`; the deadline turns a missing release into a
    // failure, not a hang.
    while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(releasingThread.load(), std::this_thread::get_id());
    EXPECT_EQ(values(*y), (std::vector<double>{2, 4, 6, 8}));
}

TEST(ArrayCore, WrapRefusalStillReleasesOnce) {
    int calls = 0;
    float storage[2] = {0, 0};
    // The constructor throws, yet the releaser must already have run, since no array exists to
    // call it later.
    EXPECT_THROW(array(storage, Shape{-1}, float32, [&](void*) { ++calls; }), std::invalid_argument);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(array(storage, Shape{2}, float64, [&](void*) { ++calls; }), std::invalid_argument);
    EXPECT_EQ(calls, 2);
}

TEST(ArrayCore, AsyncEvalThenEvalOrdersLaterUse) {
    array x = zeros({1024}, float32);
    for (int i = 0; i < 50; ++i) x = x + 1.0f;
    async_eval(x);
    array y = x * 2.0f;
    eval(y);
    EXPECT_TRUE(x.is_available());
    // Fifty additions to 0 give 50, doubled to 100.
    EXPECT_EQ(values(y)[1023], 100.0);
}

}  // namespace
}  // namespace tensor
