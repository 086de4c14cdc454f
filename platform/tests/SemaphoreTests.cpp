/*
 * Checks a counting semaphore and a group that tracks unfinished work. Semaphore units are taken
 * by the wait calls and returned by signal, and a timed or cancelled wait gives up without a unit.
 * A group counts work in through async or enter, and its waits and notifications are released when
 * the count returns to zero.
 */
#include "platform/concurrency/DispatchGroup.hpp"
#include "platform/concurrency/Semaphore.hpp"
#include "platform/concurrency/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(Semaphore, CountsUnits) {
    Semaphore semaphore(2);
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_FALSE(semaphore.tryWait());
    // Both units are taken, so this wait can only run out; the single signal below then pays for
    // exactly one more.
    EXPECT_FALSE(semaphore.waitFor(std::chrono::milliseconds(1)));
    semaphore.signal();
    EXPECT_TRUE(semaphore.waitFor(std::chrono::milliseconds(1)));
    EXPECT_EQ(semaphore.value(), 0);
    EXPECT_THROW(Semaphore(-1), std::invalid_argument);
}

TEST(Semaphore, AlreadyCancelledTokenStillTakesAvailableUnit) {
    Semaphore semaphore(1);
    CancellationToken token;
    token.cancel();
    // A unit that is there is taken; cancellation only ends waiting.
    EXPECT_NO_THROW(semaphore.wait(token));
    // The call above took the only unit, so this one would have to wait, and the cancelled token
    // makes it throw instead.
    EXPECT_THROW(semaphore.wait(token), CancellationError);
}

TEST(Semaphore, HandsEveryUnitToExactlyOneWaiter) {
    Semaphore semaphore(0);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kThreads; ++t) {
        waiters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                semaphore.wait();
                ++taken;
            }
        });
    }
    // There are 4 * 200 = 800 signals for 800 waits. A lost unit would leave a thread blocked in
    // join, and a surplus would show in the final value.
    for (int i = 0; i < kThreads * kPerThread; ++i) semaphore.signal();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(taken.load(), kThreads * kPerThread);
    EXPECT_EQ(semaphore.value(), 0);
}

TEST(DispatchGroup, NotifiesOnceAllWorkLeft) {
    SerialQueue queue("corvane.test.group");
    DispatchGroup group;
    std::atomic<int> done{0};
    std::promise<int> notified;
    for (int i = 0; i < 10; ++i) group.async(queue, [&] { ++done; });
    // The notification is registered after all ten items have joined the group, so the count it
    // reads must be 10.
    group.notify(queue, [&] { notified.set_value(done.load()); });
    EXPECT_EQ(notified.get_future().get(), 10);
    group.wait();
    EXPECT_TRUE(group.waitFor(std::chrono::milliseconds(0)));
}

TEST(DispatchGroup, EmptyGroupNotifiesAtOnceAndTimedWaitExpires) {
    SerialQueue queue("corvane.test.group");
    DispatchGroup group;
    std::promise<void> notified;
    group.notify(queue, [&] { notified.set_value(); });
    notified.get_future().get();
    // An enter without its leave keeps the group busy, so the timed wait expires. The first leave
    // balances it and the next has nothing to match.
    group.enter();
    EXPECT_FALSE(group.waitFor(std::chrono::milliseconds(1)));
    group.leave();
    EXPECT_THROW(group.leave(), std::logic_error);
}

}  // namespace
}  // namespace corvane
