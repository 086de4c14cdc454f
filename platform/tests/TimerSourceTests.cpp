#include "platform/concurrency/SerialQueue.hpp"
#include "platform/concurrency/TimerSource.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = TimerSource::Clock;

TEST(TimerSource, RepeatsOnItsQueueNeverBeforeEachDeadline) {
    SerialQueue queue("corvane.test.timer");
    TimerSource timer(queue);
    std::mutex mutex;
    std::vector<Clock::time_point> fired;
    std::promise<void> enough;
    std::atomic<bool> onQueue{true};
    timer.setEventHandler([&] {
        if (!queue.isCurrent()) onQueue = false;
        std::lock_guard lock(mutex);
        fired.push_back(Clock::now());
        if (fired.size() == 5) enough.set_value();
    });
    const auto start = Clock::now() + 2ms;
    timer.schedule(start, 3ms, 1ms);
    enough.get_future().get();
    timer.cancel();
    std::lock_guard lock(mutex);
    ASSERT_GE(fired.size(), 5u);
    // Each tick is due at start + k * interval; missed ticks are skipped, so tick k fires
    // no earlier than its own slot.
    for (std::size_t k = 0; k < fired.size(); ++k) {
        EXPECT_GE(fired[k], start + k * 3ms) << "tick " << k;
    }
    EXPECT_TRUE(onQueue.load());
}

TEST(TimerSource, OneShotFiresOnceAndCancelStopsForGood) {
    SerialQueue queue("corvane.test.timer");
    std::atomic<int> oneShotCount{0};
    {
        TimerSource oneShot(queue);
        std::promise<void> fired;
        oneShot.setEventHandler([&] {
            ++oneShotCount;
            fired.set_value();
        });
        oneShot.schedule(Clock::now(), std::nullopt);
        fired.get_future().get();
        queue.sync([] {});
    }
    EXPECT_EQ(oneShotCount.load(), 1);

    std::atomic<int> ticks{0};
    std::promise<void> cancelHandlerRan;
    TimerSource timer(queue);
    timer.setEventHandler([&] { ++ticks; });
    timer.setCancelHandler([&] { cancelHandlerRan.set_value(); });
    timer.schedule(Clock::now(), 1ms);
    while (ticks.load() < 2) std::this_thread::sleep_for(1ms);
    timer.cancel();
    const int atCancel = ticks.load();
    cancelHandlerRan.get_future().get();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ticks.load(), atCancel) << "no tick after cancel returned";
    EXPECT_TRUE(timer.isCancelled());
}

TEST(TimerSource, RescheduleReplacesThePendingDeadline) {
    SerialQueue queue("corvane.test.timer");
    TimerSource timer(queue);
    std::atomic<int> fired{0};
    std::promise<void> done;
    timer.setEventHandler([&] {
        if (++fired == 1) done.set_value();
    });
    timer.schedule(Clock::now() + 1h, std::nullopt);
    timer.schedule(Clock::now(), std::nullopt);
    done.get_future().get();
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 1);
}

TEST(TimerSource, HandlerMayCancelItsOwnTimer) {
    SerialQueue queue("corvane.test.timer");
    auto timer = std::make_unique<TimerSource>(queue);
    std::promise<void> done;
    timer->setEventHandler([&] {
        timer->cancel();  // must not wait for itself
        done.set_value();
    });
    timer->schedule(Clock::now(), 1ms);
    done.get_future().get();
    queue.sync([] {});
    EXPECT_TRUE(timer->isCancelled());
}

}  // namespace
}  // namespace corvane
