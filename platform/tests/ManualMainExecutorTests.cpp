// The main executor tests pump: nothing runs until the test drains or pumps it, on the test's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/concurrency/ManualMainExecutor.hpp"

namespace corvane {
namespace {

TEST(ManualMainExecutor, RunsNothingUntilDrainedThenEverythingInOrder) {
    ManualMainExecutor main;
    std::vector<int> ran;
    main.async([&] {
        ran.push_back(1);
        EXPECT_TRUE(main.isCurrent());
        // Queued from inside a running closure, this goes behind the two already waiting, so it
        // runs third. The drain goes on until the queue is empty and therefore counts 3.
        main.async([&] { ran.push_back(3); });
    });
    // With no virtual clock attached the delay is not waited for: the closure is queued at once
    // and counts in the 2 below.
    main.asyncAfter(std::chrono::hours(1), [&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(main.queuedCount(), 2u);
    EXPECT_FALSE(main.isCurrent());
    EXPECT_EQ(main.drain(), 3);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(main.isCurrent());
    EXPECT_FALSE(main.runOne());
}

TEST(ManualMainExecutor, PumpsWorkOtherThreadsQueueUntilDone) {
    ManualMainExecutor main;
    std::atomic<int> delivered{0};
    // A plain int is enough, since the closures that raise it run on the thread that pumps and
    // reads it.
    int applied = 0;
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) {
            main.async([&] { ++applied; });
            ++delivered;
        }
    });
    EXPECT_TRUE(main.pumpUntil([&] { return applied == 50; }));
    // The producer raises `delivered` after queueing, so the pump can end before the last
    // increment. The join makes the count final.
    producer.join();
    EXPECT_EQ(delivered, 50);
    EXPECT_FALSE(main.pumpUntil([] { return false; }, std::chrono::milliseconds(10)));
}

TEST(ManualMainExecutor, SyncFromAnotherThreadWaitsForThePump) {
    ManualMainExecutor main;
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        // The call blocks until the closure has run on the pumping thread, so it needs a thread of
        // its own.
        EXPECT_EQ(main.sync([] { return 42; }), 42);
        answered = true;
    });
    EXPECT_TRUE(main.waitForQueued(1));
    EXPECT_TRUE(main.pumpUntil([&] { return answered.load(); }));
    caller.join();
}

}  // namespace
}  // namespace corvane
