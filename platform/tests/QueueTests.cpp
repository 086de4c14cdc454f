/*
 * Checks ordering, timing, parallelism and value propagation of the executors. Work is handed over
 * with async, asyncAt or asyncAfter, and each test then blocks on something, such as an empty
 * sync, a future or the queue's destructor, before it reads what the closures wrote. Many closures
 * capture test locals by reference, so that blocking step also keeps the locals alive while work
 * still uses them. The task-local tests share two namespace-scope objects and rely on each binding
 * being undone when withValue returns. The timer-window cases need no queue: they pass fixed time
 * points to coalescedWakeTime and isDue.
 */
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/concurrency/SerialQueue.hpp"
#include "platform/concurrency/TaskLocal.hpp"
#include "platform/concurrency/ThreadRegistry.hpp"
#include "platform/concurrency/TimerCoalescing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInSubmissionOrderOnItsOwnThread) {
    SerialQueue queue("corvane.test.serial", QoSClass::utility);
    std::vector<int> order;
    std::vector<std::string> labels;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            // Only the first item records a label, so the one-element comparison below holds
            // however many items run.
            if (i == 0) labels.push_back(ThreadRegistry::shared().currentLabel().value_or("?"));
        });
    }
    // The empty sync queues behind the 100 items, so its return means they have all run. That is
    // what lets the test thread read the unlocked vectors.
    queue.sync([] {});
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(labels, std::vector<std::string>{"corvane.test.serial"});
    // The answer depends on the calling thread: false from the test thread, true inside a closure
    // the queue is running.
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, SyncReturnsValuesAndRethrows) {
    SerialQueue queue("corvane.test.sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    // The declared int return type tests the value-returning form of sync; a body that only throws
    // would be deduced as void.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // From its own worker, sync could never finish.
    EXPECT_TRUE(queue.sync([&] {
        // The outer closure already occupies the worker, so the inner call has to throw instead of
        // waiting. Catching the error here turns it into the result of the outer sync.
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            return true;
        }
        return false;
    }));
}

TEST(SerialQueue, DestructionRunsSubmittedWorkAndDropsFutureWork) {
    // Both flags are declared outside the block so that they outlive the queue, whose destructor
    // may still be running closures that refer to them.
    std::atomic<int> ran{0};
    std::atomic<bool> delayedRan{false};
    {
        SerialQueue queue("corvane.test.drain");
        // The sleep holds the worker back, so the 50 increments are likely to be still queued when
        // the destructor starts.
        queue.async([] { std::this_thread::sleep_for(2ms); });
        for (int i = 0; i < 50; ++i) queue.async([&] { ++ran; });
        // A destructor that waited for this deadline would hold the test for an hour.
        queue.asyncAfter(1h, [&] { delayedRan = true; });
    }
    EXPECT_EQ(ran.load(), 50);
    EXPECT_FALSE(delayedRan.load());
}

TEST(SerialQueue, DelayedWorkRunsInDeadlineOrderNotBeforeItsDeadline) {
    SerialQueue queue("corvane.test.delayed");
    std::mutex mutex;
    std::vector<int> order;
    std::vector<bool> early;
    std::promise<void> done;
    const auto start = Executor::Clock::now();
    // Sorting the delays 0, 10, 20, 30 gives the indices 3, 1, 2, 0, which is the expected order.
    // The 5 ms leeway is shorter than the 10 ms gaps, so the windows do not overlap and cannot
    // blur that order.
    const int delaysMs[] = {30, 10, 20, 0};
    for (int i = 0; i < 4; ++i) {
        const auto deadline = start + std::chrono::milliseconds(delaysMs[i]);
        // The index and deadline belong to one loop pass and are copied; the rest outlives the
        // wait on the promise and is taken by reference.
        queue.asyncAt(deadline, 5ms, [&, i, deadline] {
            std::lock_guard lock(mutex);
            early.push_back(Executor::Clock::now() < deadline);
            order.push_back(i);
            // Only the fourth item fulfils the promise, since setting it twice would throw.
            if (order.size() == 4) done.set_value();
        });
    }
    done.get_future().get();
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
    EXPECT_EQ(early, std::vector<bool>(4, false));
}

TEST(TimerCoalescing, WakesAtEarliestWindowEndAndRunsEverythingDue) {
    using Clock = std::chrono::steady_clock;
    // A fixed origin keeps the table independent of the real clock.
    const Clock::time_point t0{};
    // The entries of dueAtWake match windows by index and say which timers run at the shared
    // wake-up.
    struct Case {
        const char* name;
        std::vector<TimerWindow> windows;
        Clock::time_point wake;
        std::vector<bool> dueAtWake;
    };
    // The wake-up is the smallest window end, and a timer is due once its start has been reached.
    // Windows 10 to 35 and 30 to 55 wake at 35, when both have started; windows 10 to 15 and 30 to
    // 35 wake at 15, when only the first has.
    const std::vector<Case> cases = {
        {"single, no leeway", {{t0 + 10ms, 0ms}}, t0 + 10ms, {true}},
        {"single with leeway waits to window end", {{t0 + 10ms, 5ms}}, t0 + 15ms, {true}},
        {"overlapping windows share a wake-up", {{t0 + 10ms, 25ms}, {t0 + 30ms, 25ms}}, t0 + 35ms, {true, true}},
        {"disjoint windows wake separately", {{t0 + 10ms, 5ms}, {t0 + 30ms, 5ms}}, t0 + 15ms, {true, false}},
        {"tight later window bounds the wake", {{t0 + 10ms, 100ms}, {t0 + 20ms, 0ms}}, t0 + 20ms, {true, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coalescedWakeTime(c.windows), c.wake) << c.name;
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            EXPECT_EQ(isDue(c.windows[i], c.wake), c.dueAtWake[i]) << c.name << " #" << i;
            // Nothing due at the wake-up runs after its window closes.
            if (c.dueAtWake[i]) {
                EXPECT_LE(c.wake, c.windows[i].latest()) << c.name;
            }
        }
    }
    // With no timers there is no time to wake at, so the result is empty.
    EXPECT_FALSE(coalescedWakeTime({}).has_value());
}

TEST(ConcurrentQueue, RunsWorkInParallelOnLabelledWorkers) {
    constexpr std::size_t kThreads = 4;
    ConcurrentQueue queue("corvane.test.pool", QoSClass::defaultClass, kThreads);
    EXPECT_EQ(queue.threadCount(), kThreads);
    // Each item waits for all the others: only a truly parallel pool gets through.
    std::barrier meet(kThreads);
    std::mutex mutex;
    std::vector<std::string> labels;
    std::vector<std::future<void>> finished;
    for (std::size_t i = 0; i < kThreads; ++i) {
        // The closure shares ownership of the promise because the local pointer goes away at the
        // end of each pass, possibly before the work has run.
        auto promise = std::make_shared<std::promise<void>>();
        finished.push_back(promise->get_future());
        queue.async([&, promise] {
            meet.arrive_and_wait();
            {
                std::lock_guard lock(mutex);
                labels.push_back(ThreadRegistry::shared().currentLabel().value_or("?"));
            }
            promise->set_value();
        });
    }
    // The barrier holds each worker until all four have arrived, so none can take two items and
    // the four labels must differ.
    for (auto& f : finished) f.get();
    // Workers reach the lock in any order, so the labels are sorted before they are compared.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"corvane.test.pool.0", "corvane.test.pool.1", "corvane.test.pool.2",
                                                "corvane.test.pool.3"}));
}

TEST(ConcurrentQueue, ConcurrentPerformCoversEveryIndexOnce) {
    ConcurrentQueue queue("corvane.test.perform", QoSClass::defaultClass, 3);
    // The sizes cover no work, fewer iterations than the three workers, and far more.
    for (std::size_t iterations : {0u, 1u, 2u, 64u, 1000u}) {
        std::vector<std::atomic<int>> hits(iterations);
        // The call must block until every iteration is done, because the counters are read
        // straight afterwards. A count of exactly 1 rules out both skipped and repeated indices.
        queue.concurrentPerform(iterations, [&](std::size_t i) { ++hits[i]; });
        for (std::size_t i = 0; i < iterations; ++i) {
            EXPECT_EQ(hits[i].load(), 1) << iterations << " #" << i;
        }
    }
}

TEST(ConcurrentQueue, ConcurrentPerformRethrowsAndWorksFromAWorker) {
    ConcurrentQueue queue("corvane.test.perform", QoSClass::defaultClass, 2);
    EXPECT_THROW(queue.concurrentPerform(100,
                                         [](std::size_t i) {
                                             if (i == 7) throw std::runtime_error("seven");
                                         }),
                 std::runtime_error);
    // Every worker busy inside concurrentPerform: the callers finish the loops themselves.
    std::atomic<int> total{0};
    queue.concurrentPerform(2, [&](std::size_t) { queue.concurrentPerform(10, [&](std::size_t) { ++total; }); });
    EXPECT_EQ(total.load(), 20);
}

TaskLocal<std::string> requestName;
TaskLocal<int> depth;

TEST(TaskLocal, BindsForTheScopeAndNests) {
    EXPECT_FALSE(requestName.get().has_value());
    requestName.withValue("outer", [&] {
        EXPECT_EQ(requestName.get(), "outer");
        // Binding a second object leaves the first one's value alone, and each scope restores what
        // its own object held before.
        depth.withValue(1, [&] {
            requestName.withValue("inner", [&] {
                EXPECT_EQ(requestName.get(), "inner");
                EXPECT_EQ(depth.get(), 1);
            });
            EXPECT_EQ(requestName.get(), "outer");
        });
        EXPECT_FALSE(depth.get().has_value());
    });
    EXPECT_FALSE(requestName.get().has_value());
    // withValue passes on the closure's result, here 3 * 2.
    EXPECT_EQ(depth.withValue(3, [] { return *depth.get() * 2; }), 6);
}

// Values bound at submission reach the worker, whatever is bound there when it runs, and
// never leak into later work.
TEST(TaskLocal, CarriedToQueueWorkers) {
    SerialQueue serial("corvane.test.locals");
    ConcurrentQueue pool("corvane.test.locals", QoSClass::defaultClass, 2);
    // Both queues are driven through the Executor interface, so the same expectations apply to
    // each.
    Executor* executors[] = {&serial, &pool};
    for (Executor* executor : executors) {
        std::promise<std::optional<std::string>> seen;
        std::promise<std::optional<std::string>> nested;
        requestName.withValue("submitted", [&] {
            // withValue may return before this closure runs, so the value has to be captured at
            // submission. The two waits below keep the promises alive until both closures have set
            // them.
            executor->async([&] {
                seen.set_value(requestName.get());
                // Work submitted from the worker carries the value onwards.
                executor->async([&] { nested.set_value(requestName.get()); });
            });
        });
        EXPECT_EQ(seen.get_future().get(), "submitted");
        EXPECT_EQ(nested.get_future().get(), "submitted");
        // Nothing is bound at this call, so a value left behind on the worker by the earlier items
        // would show up here.
        EXPECT_EQ(executor->sync([] { return requestName.get(); }), std::nullopt);
        std::promise<std::optional<std::string>> delayed;
        requestName.withValue("later",
                              [&] { executor->asyncAfter(1ms, [&] { delayed.set_value(requestName.get()); }); });
        EXPECT_EQ(delayed.get_future().get(), "later");
    }
}

}  // namespace
}  // namespace corvane
