/*
 * Checks that jobs posted to the shared executor, from the event loop thread or from a worker,
 * wait for the Qt event loop and then run there in posting order.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "ui/chat/EventLoopMainExecutor.hpp"

namespace corvane {
namespace {

TEST(EventLoopMainExecutorRuns, WorkFromAnyThreadRunsInOrderOnTheEventLoopThread) {
    EventLoopMainExecutor& main = EventLoopMainExecutor::shared();
    EXPECT_TRUE(main.isCurrent());
    std::vector<int> order;
    std::vector<bool> onLoopThread;
    main.async([&] {
        order.push_back(1);
        onLoopThread.push_back(QThread::currentThread() == qApp->thread());
    });
    std::atomic<bool> workerSawCurrent{true};
    std::thread worker([&] {
        workerSawCurrent = main.isCurrent();
        main.async([&] {
            order.push_back(2);
            onLoopThread.push_back(QThread::currentThread() == qApp->thread());
        });
    });
    // Joining first guarantees that job 2 is queued before job 3 is posted; otherwise the order
    // could vary.
    worker.join();
    main.asyncAfter(std::chrono::milliseconds(0), [&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());
    // The round limit turns a lost job into a failure instead of an endless wait.
    for (int round = 0; round < 3 && order.size() < 3; ++round) QApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(onLoopThread, (std::vector<bool>{true, true}));
    EXPECT_FALSE(workerSawCurrent.load());
}

}  // namespace
}  // namespace corvane
