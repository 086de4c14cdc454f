// A main executor that runs nothing on its own: the thread that pumps it runs the queued work (and
// the work that work queues) until none is left, so tests decide when main-executor work happens.
// Delayed work is queued at once, in submission order, unless a virtual clock holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/concurrency/MainExecutor.hpp"
#include "platform/concurrency/VirtualClock.hpp"

namespace corvane {

class ManualMainExecutor final : public MainExecutor {
public:
    // True on the thread that is pumping.
    bool isCurrent() const override;

    // Runs queued work until none is left; returns how many items ran.
    int drain();
    // Runs the oldest queued item, if any; true when one ran.
    bool runOne();
    // Runs queued work, and waits for work other threads queue, until `done` answers true (it is
    // asked after every item) or until `limit` passes; true when `done` was reached.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits, without running anything, until at least `count` items are queued or `limit` passes.
    bool waitForQueued(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::size_t queuedCount() const;
    // Delayed work waits on `clock` until the test advances it past the work's delay (the clock
    // must not release work after this executor is gone).
    void useVirtualClock(std::shared_ptr<VirtualClock> clock);

protected:
    void enqueue(Work work) override;
    void enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) override;

private:
    mutable std::mutex lock_;
    std::condition_variable queued_;
    std::deque<Work> queue_;
    std::thread::id pumpingThread_;
    std::shared_ptr<VirtualClock> clock_;
};

}  // namespace corvane
