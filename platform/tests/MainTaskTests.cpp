/*
 * Runs coroutine tasks whose bodies live on a hand-pumped main executor while their blocking calls
 * go to a worker queue, then checks the observation registrar and the virtual clock. A task test
 * builds the coroutine, starts it with the fixture's executors and pumps the main executor until
 * the handle says it is finished. The body reports through pointers to the test's locals, which
 * need no lock because the body runs on the pumping thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/concurrency/MainTask.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/concurrency/ObservationRegistrar.hpp"
#include "platform/concurrency/Semaphore.hpp"
#include "platform/concurrency/VirtualClock.hpp"

namespace corvane {
namespace {

// The executors handed out hold a plain pointer to `main`, so the fixture has to outlive the
// task's handle. The tests declare it first for that reason.
struct MainTaskFixture {
    ManualMainExecutor main;
    std::shared_ptr<Executor> workers =
        std::make_shared<ConcurrentQueue>("corvane.test.maintask", QoSClass::utility, 2);
    MainTaskExecutors executors() { return {&main, workers}; }
};

// The pointers are copied into the coroutine's frame but what they point at stays the test's, so
// it must live until the task has finished.
MainTask mainTaskRecordsThreads(ManualMainExecutor* main, std::vector<bool>* onMain, int* result) {
    onMain->push_back(main->isCurrent());
    // A call that wrongly ran on the main executor would give -1 and a result of 0. On a worker it
    // gives 41, and the body's step after the await makes that 42.
    const int value = co_await onWorker([main](const CancellationToken&) { return main->isCurrent() ? -1 : 41; });
    onMain->push_back(main->isCurrent());
    *result = value + 1;
}

TEST(MainTask, BodyRunsOnlyOnTheMainExecutorAndBlockingCallsOnWorkers) {
    MainTaskFixture fixture;
    std::vector<bool> onMain;
    int result = 0;
    auto handle = mainTaskRecordsThreads(&fixture.main, &onMain, &result).start(fixture.executors());
    EXPECT_TRUE(onMain.empty());  // nothing runs before the main executor is pumped
    // The body needs the pump twice, to begin and to go on after the await, so waiting for the
    // handle without pumping would never end.
    ASSERT_TRUE(fixture.main.pumpUntil([&] { return handle->isFinished(); }));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
    EXPECT_EQ(result, 42);
}

MainTask mainTaskWaitsForCancellation(std::string* outcome) {
    try {
        co_await onWorker([](const CancellationToken& token) {
            std::mutex lock;
            std::condition_variable_any never;
            std::unique_lock guard(lock);
            // The predicate is never true and nothing notifies the condition, so only the token
            // can end this wait. If the wait returns, the check after it throws the
            // CancellationError that the body catches.
            token.wait(never, guard, [] { return false; });
            token.checkCancellation();
        });
        *outcome = "returned";
    } catch (const CancellationError&) {
        *outcome = "cancelled";
    }
}

TEST(MainTask, CancelWakesTheBlockingCallWithTheTaskToken) {
    MainTaskFixture fixture;
    std::string outcome;
    auto handle = mainTaskWaitsForCancellation(&outcome).start(fixture.executors());
    // Draining first runs the body up to its await, so the cancel meets a call already handed to
    // the workers and not a task that has yet to begin.
    fixture.main.drain();
    handle->cancel();
    ASSERT_TRUE(fixture.main.pumpUntil([&] { return handle->isFinished(); }));
    EXPECT_EQ(outcome, "cancelled");
}

MainTask mainTaskRethrows(std::string* outcome) {
    try {
        // The lambda never returns, so its result type is spelled out to make this an await that
        // would yield a value.
        co_await onWorker([](const CancellationToken&) -> int { throw std::runtime_error("worker failed"); });
    } catch (const std::runtime_error& error) {
        *outcome = error.what();
    }
}

TEST(MainTask, AWorkerExceptionIsRethrownInTheBody) {
    MainTaskFixture fixture;
    std::string outcome;
    auto handle = mainTaskRethrows(&outcome).start(fixture.executors());
    ASSERT_TRUE(fixture.main.pumpUntil([&] { return handle->isFinished(); }));
    EXPECT_EQ(outcome, "worker failed");
}

MainTask mainTaskPassesValuesThroughAwaits(std::string* outcome) {
    std::string text = "kept";
    std::string result;
    try {
        // The lambda may hold `text` by reference because `text` lives in the coroutine's frame,
        // which stays suspended and in place while the worker reads it.
        result = co_await onWorker([&text](const CancellationToken&) { return text + " whole"; });
    } catch (...) {
        result = "failed";
    }
    *outcome = result + " and " + text;
}

TEST(MainTask, ValuesWithOwnedMemoryCrossAnAwaitIntact) {
    MainTaskFixture fixture;
    std::string outcome;
    auto handle = mainTaskPassesValuesThroughAwaits(&outcome).start(fixture.executors());
    ASSERT_TRUE(fixture.main.pumpUntil([&] { return handle->isFinished(); }));
    EXPECT_EQ(outcome, "kept whole and kept");
}

TEST(MainTask, AnUnstartedTaskFreesItsBody) {
    std::vector<bool> onMain;
    int result = 0;
    ManualMainExecutor main;
    { auto task = mainTaskRecordsThreads(&main, &onMain, &result); }
    // The task was destroyed without a start, so its body never recorded a thread. A frame that
    // was not freed would show under a leak checker, not here.
    EXPECT_TRUE(onMain.empty());
}

TEST(ObservationRegistrar, EqualValuesAreStoredSilentlyAndChangesNotifyOnce) {
    ObservationRegistrar registrar;
    int seen = 0;
    registrar.addObserver([&] { ++seen; });
    std::optional<int> field;
    // Empty assigned to empty is equal, so it returns false and notifies no one. Of the three
    // assignments to `field` only the change to 3 counts.
    EXPECT_FALSE(registrar.assign(field, std::optional<int>()));
    EXPECT_TRUE(registrar.assign(field, std::optional<int>(3)));
    EXPECT_FALSE(registrar.assign(field, std::optional<int>(3)));
    EXPECT_EQ(registrar.notificationCount(), 1u);
    EXPECT_EQ(seen, 1);

    auto first = std::make_shared<int>(1);
    auto twin = std::make_shared<int>(1);
    std::shared_ptr<int> handle = first;
    EXPECT_FALSE(registrar.assign(handle, first));
    EXPECT_TRUE(registrar.assign(handle, twin));  // handles compare by identity, not by value

    int counter = 0;
    // The value stays 0, yet this form notifies without comparing. The total of 3 is the change to
    // 3, the change to `twin` and this call.
    registrar.assignAlways(counter, 0);
    EXPECT_EQ(registrar.notificationCount(), 3u);
    EXPECT_EQ(seen, 3);
}

TEST(VirtualClock, DelayedMainWorkWaitsForTheClockInDueOrder) {
    ManualMainExecutor main;
    auto clock = std::make_shared<VirtualClock>();
    main.useVirtualClock(clock);
    std::vector<std::string> ran;
    main.asyncAfter(std::chrono::seconds(2), [&] { ran.push_back("two seconds"); });
    main.asyncAfter(std::chrono::seconds(1), [&] { ran.push_back("one second"); });
    // It is due at the same moment as the entry before it, so the order of queueing has to decide
    // between them.
    main.asyncAfter(std::chrono::seconds(1), [&] { ran.push_back("one second, later"); });
    main.async([&] { ran.push_back("now"); });
    main.drain();
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    // The return value counts the entries that came due. At 999 ms there are none; one more
    // millisecond reaches both one-second entries and leaves the two-second one pending.
    EXPECT_EQ(clock->advance(std::chrono::milliseconds(999)), 0u);
    EXPECT_EQ(clock->advance(std::chrono::milliseconds(1)), 2u);
    main.drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "one second", "one second, later"}));
    EXPECT_EQ(clock->pendingCount(), 1u);
    clock->advance(std::chrono::hours(1));
    main.drain();
    EXPECT_EQ(ran.back(), "two seconds");
    // The clock moves by the full step and does not stop at the last due time: 999 ms + 1 ms + 1
    // h.
    EXPECT_EQ(clock->elapsed(), std::chrono::hours(1) + std::chrono::seconds(1));
}

}  // namespace
}  // namespace corvane
